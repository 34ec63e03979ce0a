#include "packages/client/pkg/proxy/round_trip.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "packages/client/coro/nothrow.hpp"
#include "packages/client/http/ascii.hpp"
#include "packages/client/logging/logging.hpp"
#include "packages/client/pkg/proxy/header_rules.hpp"
#include "packages/client/pkg/proxy/reverse_proxy.hpp"

namespace vantorel::proxy::forwarding {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using server::BodyMode;
using namespace asio::experimental::awaitable_operators;

using coro::kNothrow;
constexpr std::chrono::seconds kContinueWait{1};
// The longest field value the answer's field storage holds (its sizes are 16 bits wide, counting
// two bytes of separators); a longer one makes it throw.
constexpr std::size_t kFieldValueLimit = std::numeric_limits<std::uint16_t>::max() - 2;

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string describe(const error_code& ec) {
  if (ec == asio::error::eof || ec == http::error::end_of_stream ||
      ec == http::error::partial_message) {
    return "EOF";
  }
  return ec.message();
}

// A request body the client framed wrongly (as opposed to one cut off by the
// client going away): the client's fault, not the backend's.
bool clientFramingError(const error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_chunk).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

RoundTrip::RoundTrip(Exchange& exchange, const OutgoingRequest& request, Lease& lease,
                     bool mayRetry, Exchanging& exchanging)
    : exchange_(exchange),
      request_(request),
      lease_(lease),
      mayRetry_(mayRetry),
      exchanging_(exchanging),
      backend_(backend::Exchange::Open(*lease)) {
  exchanging_.exchange = backend_.get();
}

asio::awaitable<RoundTrip::Outcome> RoundTrip::Run() {
  backend::Exchange& backend = *backend_;
  bool sendBody = request_.hasBody;
  if (request_.hasBody && request_.expectContinue) {
    // Send the head alone and give the backend a moment to refuse the body.
    if (auto ec = co_await backend.WriteHead(request_.head, /*flush=*/true)) {
      co_return co_await failBeforeAnswer(ec, /*nothingWritten=*/true);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, kContinueWait);
    auto first = co_await (backend.ReadHead() || timer.async_wait(kNothrow));
    if (first.index() == 0) {
      if (auto rec = std::get<0>(first)) co_return co_await failBeforeAnswer(rec, false);
      unsigned status = backend.Head().result_int();
      if (status >= 200 || status == 101) {
        // A final answer before the body: the body stays unsent.
        sendBody = false;
        haveHead_ = true;
      } else if (auto wec = co_await exchange_.WriteInterim(status, backend.Head())) {
        co_return Outcome::kDone;
      }
    }
    if (sendBody) {
      if (auto ec2 = co_await writeBody(/*headPending=*/false)) co_return co_await bodyFailed(ec2);
    }
  } else if (sendBody) {
    if (auto ec = co_await writeBody(/*headPending=*/true)) co_return co_await bodyFailed(ec);
  } else if (auto ec = co_await backend.WriteHead(request_.head, /*flush=*/true)) {
    co_return co_await failBeforeAnswer(ec, !backend.Sent());
  }

  if (!haveHead_) {
    if (auto outcome = co_await readFinalHead()) co_return *outcome;
  }
  co_return co_await relay();
}

asio::awaitable<std::optional<RoundTrip::Outcome>> RoundTrip::readFinalHead() {
  for (;;) {
    if (auto ec = co_await backend_->ReadHead()) co_return co_await failBeforeAnswer(ec, false);
    unsigned status = backend_->Head().result_int();
    if (status >= 200 || status == 101) co_return std::nullopt;
    if (co_await exchange_.WriteInterim(status, backend_->Head())) co_return Outcome::kDone;
  }
}

asio::awaitable<error_code> RoundTrip::writeBody(bool headPending) {
  std::size_t size = kPiece;
  if (request_.length && *request_.length < size) size = static_cast<std::size_t>(*request_.length);
  auto buffer = std::make_unique_for_overwrite<char[]>(size);
  for (;;) {
    auto [rec, n] = co_await exchange_.ReadBody(asio::buffer(buffer.get(), size));
    if (rec) {
      clientBodyFailed_ = true;
      co_return rec;
    }
    if (headPending) {
      headPending = false;
      if (auto ec = co_await backend_->WriteHead(request_.head, /*flush=*/false)) co_return ec;
    }
    if (n == 0) break;
    if (auto ec = co_await backend_->WriteBody(asio::buffer(buffer.get(), n))) co_return ec;
  }
  buffer.reset();
  if (!request_.chunked) co_return co_await backend_->FinishBody(nullptr);
  // The client's trailers but those that may not stand in a trailer section (framing,
  // routing, hop-by-hop).
  http::fields trailers;
  HopByHop hopByHop(exchange_.Request());
  for (const auto& field : exchange_.RequestTrailers()) {
    if (LeftOutOfTrailers(hopByHop, field.name(), field.name_string())) continue;
    trailers.insert(field.name_string(), field.value());
  }
  co_return co_await backend_->FinishBody(&trailers);
}

asio::awaitable<RoundTrip::Outcome> RoundTrip::bodyFailed(error_code ec) {
  if (clientBodyFailed_) {
    if (clientFramingError(ec) && !exchange_.HeadWritten()) {
      // The rest of the connection cannot be read as requests either.
      exchange_.ResponseHeaders().set(http::field::connection, "close");
      co_await AnswerBadRequest(exchange_, "malformed request body");
      co_return Outcome::kDone;
    }
    BAD_GATEWAY(exchange_, describe(ec));
    co_return Outcome::kDone;
  }
  auto rec = co_await backend_->ReadHead();
  if (rec || backend_->Head().result_int() < 200) {
    BAD_GATEWAY(exchange_, describe(ec));
    co_return Outcome::kDone;
  }
  co_return co_await relay();
}

asio::awaitable<RoundTrip::Outcome> RoundTrip::failBeforeAnswer(error_code ec,
                                                                bool nothingWritten) {
  if (mayRetry_ && backend_->Retryable() && !exchanging_.clientGone &&
      (nothingWritten || request_.replayable)) {
    co_return Outcome::kRetry;
  }
  BAD_GATEWAY(exchange_, exchanging_.clientGone ? "context canceled" : describe(ec));
  co_return Outcome::kDone;
}

asio::awaitable<RoundTrip::Outcome> RoundTrip::relay() {
  backend::Exchange& backend = *backend_;
  const auto& answer = backend.Head();
  unsigned status = answer.result_int();
  const http::fields& backendFields = answer;
  if (status == 101) co_return co_await switchProtocols();

  std::vector<std::string> trailerNames;
  {
    auto range = backendFields.equal_range(http::field::trailer);
    for (auto it = range.first; it != range.second; ++it) {
      ForEachToken(it->value(), [&](std::string_view name) { trailerNames.emplace_back(name); });
    }
  }
  bool bodyExpected = !request_.isHead && status != 204 && status != 304;
  bool decode =
      request_.head.acceptGzip && bodyExpected &&
      vantorel::http::EqualsIgnoreCase(backendFields[http::field::content_encoding], "gzip");
  http::fields& out = exchange_.ResponseHeaders();
  CopyEndToEnd(backendFields, out);
  if (decode) {
    out.erase(http::field::content_encoding);
    out.erase(http::field::content_length);
  }
  if (!trailerNames.empty()) {
    // One field holds them all, and a field has a size limit: the names past it are left out.
    // The announcement is advisory; the trailers themselves follow all the same.
    std::string declared;
    for (const std::string& name : trailerNames) {
      std::size_t separator = declared.empty() ? 0 : 2;
      if (declared.size() + separator + name.size() > kFieldValueLimit) continue;
      if (separator != 0) declared += ", ";
      declared += name;
    }
    if (!declared.empty()) out.insert(http::field::trailer, declared);
  }

  BodyMode mode = BodyMode::kUnknown;
  std::uint64_t length = 0;
  if (!bodyExpected) {
    mode = BodyMode::kNone;
  } else if (auto declared = backend.BodyLength(); !decode && declared) {
    mode = BodyMode::kLength;
    length = *declared;
  }
  if (co_await exchange_.WriteHead(status, mode, length)) co_return Outcome::kDone;

  std::optional<backend::GzipDecoder> decoder;
  std::string decoded;
  if (decode) decoder.emplace();
  for (;;) {
    auto [ec, piece] = co_await backend.ReadBody();
    if (ec) {
      if (!exchanging_.clientGone) {
        logging::Print("http: reverse proxy read error during body copy: " + describe(ec));
      }
      exchange_.Abort();
      co_return Outcome::kDone;
    }
    if (piece.size() == 0) break;
    // The last piece is in hand: the connection is free before the client has it, so that a
    // request waiting for one takes it at once.
    if (backend.AnswerComplete()) lease_.Release(backend.Reusable());
    if (decoder) {
      // Inflated a piece of bounded size at a time, each one passed on before the next is made: a
      // few KiB of a compression bomb would otherwise become MiB in one go. The backend's piece
      // stays valid until the next read.
      decoder->Take(std::string_view(static_cast<const char*>(piece.data()), piece.size()));
      for (;;) {
        decoded.clear();
        if (auto derr = decoder->Next(decoded, kPiece)) {
          logging::Print("http: reverse proxy read error during body copy: " + derr.Message());
          exchange_.Abort();
          co_return Outcome::kDone;
        }
        if (decoded.empty()) break;
        if (co_await exchange_.WriteBody(asio::buffer(decoded))) {
          exchange_.Abort();
          co_return Outcome::kDone;
        }
      }
      continue;
    }
    if (co_await exchange_.WriteBody(piece)) {
      exchange_.Abort();
      co_return Outcome::kDone;
    }
  }
  if (decoder) {
    if (auto derr = decoder->Finish()) {
      logging::Print("http: reverse proxy read error during body copy: " + derr.Message());
      exchange_.Abort();
      co_return Outcome::kDone;
    }
  }
  const http::fields& trailers = backend.Trailers();
  if (co_await exchange_.Finish(trailers.begin() == trailers.end() ? nullptr : &trailers)) {
    co_return Outcome::kDone;
  }
  lease_.Release(backend.Reusable());
  co_return Outcome::kDone;
}

asio::awaitable<RoundTrip::Outcome> RoundTrip::switchProtocols() {
  const http::fields& fields = backend_->Head();
  std::string answered = UpgradeType(fields);
  if (!IsPrintableAscii(answered)) {
    BAD_GATEWAY(exchange_, "backend tried to switch to invalid protocol " + quoted(answered));
    co_return Outcome::kDone;
  }
  if (!EqualFold(answered, request_.upgradeType)) {
    BAD_GATEWAY(exchange_, "backend tried to switch protocol " + quoted(answered) + " when " +
                               quoted(request_.upgradeType) + " was requested");
    co_return Outcome::kDone;
  }
  if (!exchange_.CanUpgrade()) {
    BAD_GATEWAY(exchange_, "client connection cannot switch protocols");
    co_return Outcome::kDone;
  }
  http::fields& out = exchange_.ResponseHeaders();
  for (const auto& field : fields) out.insert(field.name_string(), field.value());
  if (co_await exchange_.WriteHead(101, BodyMode::kNone)) co_return Outcome::kDone;
  co_return Outcome::kUpgraded;
}

}  // namespace vantorel::proxy::forwarding
