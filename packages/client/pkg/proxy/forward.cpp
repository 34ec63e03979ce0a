#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packages/client/backend/exchange.hpp"
#include "packages/client/coro/spawn.hpp"
#include "packages/client/errors/url_mask.hpp"
#include "packages/client/http/ascii.hpp"
#include "packages/client/logging/logging.hpp"
#include "packages/client/pkg/proxy/header_rules.hpp"
#include "packages/client/pkg/proxy/reverse_proxy.hpp"

namespace vantorel::proxy {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using server::BodyMode;
using server::Exchange;
using namespace asio::experimental::awaitable_operators;

constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);
// Bodies move through a buffer of this size per direction.
constexpr std::size_t kPiece = 32 * 1024;
constexpr std::chrono::seconds kContinueWait{1};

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

// Logs the failure and tells whether a 502 can still be sent (else the
// answer is cut off).
bool logBadGateway(Exchange& exchange, const std::string& cause) {
  // A URL in the cause keeps its password out of the log.
  logging::Print("http: proxy error: " + errors::MaskUrlPasswords(cause));
  if (!exchange.HeadWritten()) return true;
  exchange.Abort();
  return false;
}

// Answers 502 with an empty body (or cuts the answer off when its head is
// out). Written in place: a helper coroutine for it is miscompiled here.
#define BAD_GATEWAY(exchange, cause)                                                       \
  if (logBadGateway(exchange, cause)) {                                                    \
    error_code badGatewayError = co_await (exchange).WriteHead(502, BodyMode::kLength, 0); \
    if (!badGatewayError) co_await (exchange).Finish();                                    \
  }

// A request body the client framed wrongly (as opposed to one cut off by the
// client going away): the client's fault, not the backend's.
bool clientFramingError(const error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_chunk).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Fields a trailer section does not carry on the way on: hop-by-hop ones,
// framing and routing.
bool leftOutOfTrailers(const HopByHop& hopByHop, http::field field, std::string_view name) {
  return hopByHop(field, name) || field == http::field::content_length ||
         field == http::field::host;
}

bool idempotent(const http::request_header<>& request) {
  switch (request.method()) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::trace:
      return true;
    default:
      return request.count("Idempotency-Key") > 0 || request.count("X-Idempotency-Key") > 0;
  }
}

// The backend connection and exchange in use, visible to the task watching the client.
struct Exchanging {
  backend::Connection* connection = nullptr;
  backend::Exchange* exchange = nullptr;
  bool clientGone = false;
};

// Hands the connection back to the transport when the exchange is over.
class Lease {
 public:
  Lease(backend::Transport& transport, std::unique_ptr<backend::Connection> connection,
        Exchanging& exchanging)
      : transport_(transport), connection_(std::move(connection)), exchanging_(exchanging) {
    exchanging_.connection = connection_.get();
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Release(false); }

  backend::Connection& operator*() { return *connection_; }
  backend::Connection* operator->() { return connection_.get(); }
  std::unique_ptr<backend::Connection> Take() {
    exchanging_.connection = nullptr;
    exchanging_.exchange = nullptr;
    return std::move(connection_);
  }
  void Release(bool reusable) {
    if (!connection_) return;
    exchanging_.connection = nullptr;
    exchanging_.exchange = nullptr;
    transport_.Release(std::move(connection_), reusable);
  }

 private:
  backend::Transport& transport_;
  std::unique_ptr<backend::Connection> connection_;
  Exchanging& exchanging_;
};

struct OutgoingRequest {
  backend::RequestHead head;
  TargetForm form = TargetForm::kOrigin;
  bool hasBody = false;
  bool chunked = false;
  bool expectContinue = false;
  bool isHead = false;
  bool replayable = false;
  std::optional<std::uint64_t> length;
  std::string upgradeType;
};

// One attempt at the exchange with the backend over `lease`, from writing the
// request to the end of the answer. Tells whether it failed in a way that may
// be tried again on a new connection.
class RoundTrip {
 public:
  RoundTrip(Exchange& exchange, const OutgoingRequest& request, Lease& lease, bool mayRetry,
            Exchanging& exchanging)
      : exchange_(exchange),
        request_(request),
        lease_(lease),
        mayRetry_(mayRetry),
        exchanging_(exchanging),
        backend_(backend::Exchange::Open(*lease)) {
    exchanging_.exchange = backend_.get();
  }
  ~RoundTrip() { exchanging_.exchange = nullptr; }
  RoundTrip(const RoundTrip&) = delete;
  RoundTrip& operator=(const RoundTrip&) = delete;

  enum class Outcome { kDone, kRetry, kUpgraded };

  asio::awaitable<Outcome> Run() {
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
        if (auto ec2 = co_await writeBody(/*headPending=*/false))
          co_return co_await bodyFailed(ec2);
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

  // After kUpgraded: bytes of the backend that followed its 101 head stay in
  // the connection's buffer.

 private:
  // Reads heads until the final one, relaying interim answers.
  asio::awaitable<std::optional<Outcome>> readFinalHead() {
    for (;;) {
      if (auto ec = co_await backend_->ReadHead()) co_return co_await failBeforeAnswer(ec, false);
      unsigned status = backend_->Head().result_int();
      if (status >= 200 || status == 101) co_return std::nullopt;
      if (co_await exchange_.WriteInterim(status, backend_->Head())) co_return Outcome::kDone;
    }
  }

  // Streams the client's body to the backend, each piece as the client side hands it over, after
  // the head when it is still pending (it goes with the first piece). The buffer is held only
  // while the body moves, and is no larger than a body of declared length.
  asio::awaitable<error_code> writeBody(bool headPending) {
    std::size_t size = kPiece;
    if (request_.length && *request_.length < size)
      size = static_cast<std::size_t>(*request_.length);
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
      if (leftOutOfTrailers(hopByHop, field.name(), field.name_string())) continue;
      trailers.insert(field.name_string(), field.value());
    }
    co_return co_await backend_->FinishBody(&trailers);
  }

  // The body could not be moved: a broken client body ends the exchange; a
  // backend that stopped reading may still have answered.
  asio::awaitable<Outcome> bodyFailed(error_code ec) {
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

  asio::awaitable<Outcome> failBeforeAnswer(error_code ec, bool nothingWritten) {
    if (mayRetry_ && backend_->Retryable() && !exchanging_.clientGone &&
        (nothingWritten || request_.replayable)) {
      co_return Outcome::kRetry;
    }
    BAD_GATEWAY(exchange_, exchanging_.clientGone ? "context canceled" : describe(ec));
    co_return Outcome::kDone;
  }

  asio::awaitable<Outcome> relay() {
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
      std::string declared;
      for (const std::string& name : trailerNames) {
        if (!declared.empty()) declared += ", ";
        declared += name;
      }
      out.insert(http::field::trailer, declared);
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
        decoded.clear();
        if (auto derr = decoder->Feed(
                std::string_view(static_cast<const char*>(piece.data()), piece.size()), decoded)) {
          logging::Print("http: reverse proxy read error during body copy: " + derr.Message());
          exchange_.Abort();
          co_return Outcome::kDone;
        }
        piece = asio::buffer(decoded);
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

  asio::awaitable<Outcome> switchProtocols() {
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

  Exchange& exchange_;
  const OutgoingRequest& request_;
  Lease& lease_;
  bool mayRetry_;
  Exchanging& exchanging_;
  std::shared_ptr<backend::Exchange> backend_;
  bool haveHead_ = false;
  bool clientBodyFailed_ = false;
};

// Copies bytes both ways between the client and the backend until either
// side ends.
asio::awaitable<void> copyToBackend(server::TunnelStream* from, backend::Connection* to) {
  auto buffer = std::make_unique_for_overwrite<std::array<char, kPiece>>();
  for (;;) {
    auto [ec, n] = co_await from->ReadSome(asio::buffer(*buffer));
    if (ec || n == 0) co_return;
    auto [wec, written] =
        co_await asio::async_write(to->stream(), asio::buffer(buffer->data(), n), kNothrow);
    if (wec) co_return;
  }
}

asio::awaitable<void> copyToClient(backend::Connection* from, server::TunnelStream* to) {
  auto& early = from->buffer();
  if (early.size() > 0) {
    if (co_await to->Write(early.data())) co_return;
    early.consume(early.size());
  }
  auto buffer = std::make_unique_for_overwrite<std::array<char, kPiece>>();
  for (;;) {
    auto [ec, n] = co_await from->stream().async_read_some(asio::buffer(*buffer), kNothrow);
    if (ec || n == 0) co_return;
    if (co_await to->Write(asio::buffer(buffer->data(), n))) co_return;
  }
}

// Copies bytes both ways between the client and the backend until either
// side ends. One direction runs alongside; when either ends, closing both
// sockets ends the other, and the spawned one is waited for before the
// frame goes away.
asio::awaitable<void> tunnel(server::TunnelStream& client, backend::Connection& backend) {
  auto closeBoth = [&] {
    client.Close();
    backend.stream().Close();
  };
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer spawnedDone(executor, asio::steady_timer::time_point::max());
  bool spawnedFinished = false;
  coro::Spawn(executor, copyToClient(&backend, &client), [&](const char* fault) {
    if (fault != nullptr) logging::Print(std::string("http: panic in tunnel: ") + fault);
    spawnedFinished = true;
    closeBoth();
    spawnedDone.cancel();
  });
  co_await copyToBackend(&client, &backend);
  closeBoth();
  if (!spawnedFinished) co_await spawnedDone.async_wait(kNothrow);
}

// What the attempts at one exchange share.
struct ForwardState {
  Exchange& exchange;
  backend::Transport& transport;
  const backend::Target& target;
  const OutgoingRequest& request;
  Exchanging exchanging;
  std::unique_ptr<backend::Connection> tunnelConnection;
};

asio::awaitable<RoundTrip::Outcome> attempt(ForwardState* state, bool mayRetry) {
  // A protocol switch or a CONNECT needs an HTTP/1.1 connection of its own; anything else may
  // share an HTTP/2 connection with other requests.
  bool connect = state->request.form == TargetForm::kAuthority;
  auto acquired = co_await state->transport.Acquire(state->target,
                                                    connect || !state->request.upgradeType.empty());
  if (!acquired.ok()) {
    std::string cause =
        state->exchanging.clientGone ? "context canceled" : acquired.error().Message();
    BAD_GATEWAY(state->exchange, cause);
    co_return RoundTrip::Outcome::kDone;
  }
  Lease lease(state->transport, std::move(acquired.value()), state->exchanging);
  if (connect && lease->ViaHttpProxy()) {
    // The HTTP proxy would take the authority for where to open a tunnel to.
    BAD_GATEWAY(state->exchange, "CONNECT cannot be forwarded through an HTTP proxy");
    co_return RoundTrip::Outcome::kDone;
  }
  RoundTrip trip(state->exchange, state->request, lease, mayRetry, state->exchanging);
  auto outcome = co_await trip.Run();
  // An upgraded connection leaves the pool for good: it becomes the tunnel.
  if (outcome == RoundTrip::Outcome::kUpgraded) state->tunnelConnection = lease.Take();
  co_return outcome;
}

}  // namespace

asio::awaitable<void> ReverseProxy::Forward(Exchange& exchange, const RequestTarget& requestTarget,
                                            backend::Transport& transport) const {
  if (unusable_) {
    BAD_GATEWAY(exchange, unusable_.Message());
    co_return;
  }
  const auto& in = exchange.Request();

  OutgoingRequest request;
  request.form = requestTarget.form;
  request.upgradeType = UpgradeType(in);
  if (!IsProtocolList(request.upgradeType)) {
    co_await AnswerBadRequest(exchange, "invalid Upgrade header");
    co_return;
  }
  bool teTrailers = HasToken(in, "Te", "trailers");
  // The outgoing head is written straight from the client's fields: the end-to-end ones travel
  // in their order, except Host, Content-Length and X-Forwarded-For, which are written anew.
  HopByHop hopByHop(in);
  auto isForwardedFor = [](const http::fields::value_type& field) {
    return field.name() == http::field::unknown &&
           vantorel::http::EqualsIgnoreCase(field.name_string(), "X-Forwarded-For");
  };
  auto travels = [&](const http::fields::value_type& field) {
    return field.name() != http::field::host && field.name() != http::field::content_length &&
           !isForwardedFor(field) && !hopByHop(field);
  };

  request.isHead = in.method() == http::verb::head;
  request.hasBody = exchange.RequestHasBody();
  request.length = exchange.RequestContentLength();
  request.chunked = request.hasBody && !request.length;
  request.expectContinue =
      vantorel::http::EqualsIgnoreCase(in[http::field::expect], "100-continue");

  // One pass over the client's fields: earlier "X-Forwarded-For" values folded into one,
  // ", "-joined, the client's address last; the trailers it announces; and whether it chose an
  // encoding or a range.
  std::string forwardedFor;
  std::string declaredTrailers;
  bool encodingOrRange = false;
  for (const auto& field : in) {
    if (hopByHop(field)) {
      // The client's Trailer field ends here, but a chunked body that goes on carries the
      // client's trailers in a trailer section of the proxy's own: it announces those of the
      // names that the section can hold.
      if (request.chunked && field.name() == http::field::trailer) {
        ForEachToken(field.value(), [&](std::string_view name) {
          if (leftOutOfTrailers(hopByHop, http::string_to_field(name), name)) return;
          if (!declaredTrailers.empty()) declaredTrailers += ", ";
          declaredTrailers.append(name);
        });
      }
    } else if (isForwardedFor(field)) {
      forwardedFor.append(field.value());
      forwardedFor += ", ";
    } else if (field.name() == http::field::accept_encoding || field.name() == http::field::range) {
      encodingOrRange = true;
    }
  }
  forwardedFor += exchange.RemoteIp();
  request.replayable = !request.hasBody && idempotent(in);

  // The head the backend receives, made once for every attempt: Host, the end-to-end fields in
  // their order, then the proxy's own; the exchange adds the framing (and, through an HTTP proxy,
  // the absolute form and the proxy's credentials).
  std::string target = OutgoingTarget(requestTarget);
  backend::RequestHead& head = request.head;
  head.method = in.method_string();
  head.target = target;
  head.scheme = target_.scheme();
  head.authority = host_;
  head.fields.reserve(static_cast<std::size_t>(std::distance(in.begin(), in.end())) + 4);
  for (const auto& f : in) {
    if (travels(f)) head.fields.emplace_back(f.name_string(), f.value());
  }
  if (teTrailers) head.fields.emplace_back(http::to_string(http::field::te), "trailers");
  if (!request.upgradeType.empty()) {
    head.fields.emplace_back(http::to_string(http::field::connection), "Upgrade");
    head.fields.emplace_back(http::to_string(http::field::upgrade), request.upgradeType);
  }
  head.fields.emplace_back("X-Forwarded-For", forwardedFor);
  if (request.hasBody && request.length) {
    head.body = backend::RequestBody::kLength;
    head.length = *request.length;
  } else if (request.chunked) {
    head.body = backend::RequestBody::kChunked;
    head.trailerNames = declaredTrailers;
  } else if (in.method() == http::verb::post || in.method() == http::verb::put ||
             in.method() == http::verb::patch) {
    head.body = backend::RequestBody::kLength;  // "Content-Length: 0"
  }
  head.acceptGzip = !encodingOrRange && !request.isHead;

  ForwardState state{exchange, transport, backend_, request, {}, {}};
  exchange.WatchClient([&state] {
    // Ends the exchange waiting on the backend.
    state.exchanging.clientGone = true;
    if (state.exchanging.exchange != nullptr) {
      state.exchanging.exchange->Cancel();
    } else if (state.exchanging.connection != nullptr) {
      state.exchanging.connection->stream().Close();
    }
  });
  // A reused connection the backend had already closed gets one retry.
  if (co_await attempt(&state, true) == RoundTrip::Outcome::kRetry) {
    co_await attempt(&state, false);
  }
  co_await exchange.StopWatching();
  if (state.tunnelConnection) {
    if (server::TunnelStream* client = exchange.Tunnel()) {
      co_await tunnel(*client, *state.tunnelConnection);
    }
    transport.Release(std::move(state.tunnelConnection), false);
  }
}

}  // namespace vantorel::proxy
