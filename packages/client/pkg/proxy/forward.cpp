#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packages/client/backend/answer_parser.hpp"
#include "packages/client/errors/url_mask.hpp"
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
constexpr std::size_t kResponseHeaderLimit = 1 << 20;
constexpr std::chrono::seconds kContinueWait{1};

// A field too large to store fails the read (502) rather than throwing.
using ResponseParser = backend::AnswerParser<http::buffer_body>;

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

// The backend connection in use, visible to the task watching the client.
struct Exchanging {
  backend::Connection* connection = nullptr;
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
    return std::move(connection_);
  }
  void Release(bool reusable) {
    if (!connection_) return;
    exchanging_.connection = nullptr;
    transport_.Release(std::move(connection_), reusable);
  }

 private:
  backend::Transport& transport_;
  std::unique_ptr<backend::Connection> connection_;
  Exchanging& exchanging_;
};

struct OutgoingRequest {
  std::string head;  // request line and header, without the line ending the header
  TargetForm form = TargetForm::kOrigin;
  bool hasBody = false;
  bool chunked = false;
  bool expectContinue = false;
  bool isHead = false;
  bool askedGzip = false;
  bool replayable = false;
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
        exchanging_(exchanging) {}

  enum class Outcome { kDone, kRetry, kUpgraded };

  asio::awaitable<Outcome> Run() {
    auto& stream = lease_->stream();
    bool sendBody = request_.hasBody;
    if (request_.hasBody && request_.expectContinue) {
      // Send the head alone and give the backend a moment to refuse the body.
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(request_.head), kNothrow);
      if (ec) co_return co_await failBeforeAnswer(ec, /*nothingWritten=*/true);
      newParser();
      asio::steady_timer timer(stream.get_executor(), kContinueWait);
      auto first =
          co_await (http::async_read_header(stream, lease_->buffer(), *parser_, kNothrow) ||
                    timer.async_wait(kNothrow));
      if (first.index() == 0) {
        auto [rec, bytes] = std::get<0>(first);
        if (rec) co_return co_await failBeforeAnswer(rec, false);
        unsigned status = parser_->get().result_int();
        if (status >= 200 || status == 101) {
          // A final answer before the body: the body stays unsent.
          sendBody = false;
          bodyUnsent_ = true;
          haveHead_ = true;
        } else if (auto wec = co_await exchange_.WriteInterim(status, parser_->get())) {
          co_return Outcome::kDone;
        }
      }
      if (sendBody) {
        if (auto ec2 = co_await writeBody(/*headPending=*/false))
          co_return co_await bodyFailed(ec2);
      }
    } else if (sendBody) {
      if (auto ec = co_await writeBody(/*headPending=*/true)) co_return co_await bodyFailed(ec);
    } else {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(request_.head), kNothrow);
      if (ec) co_return co_await failBeforeAnswer(ec, n == 0);
    }

    if (!haveHead_) {
      if (auto outcome = co_await readFinalHead()) co_return *outcome;
    }
    co_return co_await relay();
  }

  // After kUpgraded: bytes of the backend that followed its 101 head stay in
  // the connection's buffer.

 private:
  void newParser() {
    parser_.emplace();
    parser_->body_limit(boost::none);
    parser_->header_limit(kResponseHeaderLimit);
    if (request_.isHead) parser_->skip(true);
  }

  // Reads heads until the final one, relaying interim answers.
  asio::awaitable<std::optional<Outcome>> readFinalHead() {
    for (;;) {
      newParser();
      auto [ec, n] =
          co_await http::async_read_header(lease_->stream(), lease_->buffer(), *parser_, kNothrow);
      if (ec) co_return co_await failBeforeAnswer(ec, false);
      unsigned status = parser_->get().result_int();
      if (status >= 200 || status == 101) co_return std::nullopt;
      if (co_await exchange_.WriteInterim(status, parser_->get())) co_return Outcome::kDone;
    }
  }

  // Streams the client's body to the backend, after the head when it is
  // still pending.
  asio::awaitable<error_code> writeBody(bool headPending) {
    auto buffer = std::make_unique_for_overwrite<std::array<char, kPiece>>();
    std::string_view head = headPending ? std::string_view(request_.head) : std::string_view();
    for (;;) {
      auto [rec, n] = co_await exchange_.ReadBody(asio::buffer(*buffer));
      if (rec) {
        clientBodyFailed_ = true;
        co_return rec;
      }
      char chunkHeader[24];
      std::size_t chunkHeaderSize = 0;
      std::string_view chunkEnd;
      std::string lastChunk;
      if (request_.chunked) {
        if (n > 0) {
          chunkHeaderSize = std::snprintf(chunkHeader, sizeof(chunkHeader), "%zx\r\n", n);
          chunkEnd = "\r\n";
        } else {
          lastChunk = lastChunkWithTrailers();
          chunkEnd = lastChunk;
        }
      }
      std::array<asio::const_buffer, 4> pieces{
          asio::buffer(head), asio::buffer(chunkHeader, chunkHeaderSize),
          asio::buffer(buffer->data(), n), asio::buffer(chunkEnd)};
      if (asio::buffer_size(pieces) > 0) {
        auto [wec, written] = co_await asio::async_write(lease_->stream(), pieces, kNothrow);
        if (wec) co_return wec;
      }
      head = {};
      if (n == 0) co_return error_code{};
    }
  }

  // The chunk that ends a chunked body, with the client's trailers but those that may not
  // stand in a trailer section (framing, routing, hop-by-hop).
  std::string lastChunkWithTrailers() {
    std::string out = "0\r\n";
    HopByHop hopByHop(exchange_.Request());
    for (const auto& field : exchange_.RequestTrailers()) {
      if (leftOutOfTrailers(hopByHop, field.name(), field.name_string())) continue;
      out += field.name_string();
      out += ": ";
      out += field.value();
      out += "\r\n";
    }
    out += "\r\n";
    return out;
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
    bodyUnsent_ = true;
    newParser();
    auto [rec, n] =
        co_await http::async_read_header(lease_->stream(), lease_->buffer(), *parser_, kNothrow);
    if (rec || parser_->get().result_int() < 200) {
      BAD_GATEWAY(exchange_, describe(ec));
      co_return Outcome::kDone;
    }
    co_return co_await relay();
  }

  asio::awaitable<Outcome> failBeforeAnswer(error_code ec, bool nothingWritten) {
    bool answered = (parser_ && parser_->got_some()) || lease_->buffer().size() > 0;
    if (mayRetry_ && lease_->Reused() && !answered && !exchanging_.clientGone &&
        (nothingWritten || request_.replayable)) {
      co_return Outcome::kRetry;
    }
    BAD_GATEWAY(exchange_, exchanging_.clientGone ? "context canceled" : describe(ec));
    co_return Outcome::kDone;
  }

  asio::awaitable<Outcome> relay() {
    auto& answer = parser_->get();
    unsigned status = answer.result_int();
    const http::fields& backendFields = answer;
    if (status == 101) co_return co_await switchProtocols();

    std::vector<std::string> trailerNames;
    {
      auto range = backendFields.equal_range(http::field::trailer);
      for (auto it = range.first; it != range.second; ++it) {
        std::string_view value = it->value();
        while (!value.empty()) {
          std::size_t comma = value.find(',');
          std::string_view name = value.substr(0, comma);
          while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
            name.remove_prefix(1);
          while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.remove_suffix(1);
          if (!name.empty()) trailerNames.emplace_back(name);
          if (comma == std::string_view::npos) break;
          value.remove_prefix(comma + 1);
        }
      }
    }
    std::size_t headFieldCount = std::distance(backendFields.begin(), backendFields.end());
    bool bodyExpected = !request_.isHead && status != 204 && status != 304;
    bool decode = request_.askedGzip && bodyExpected &&
                  boost::beast::iequals(backendFields[http::field::content_encoding], "gzip");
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
    } else if (!decode && parser_->content_length()) {
      mode = BodyMode::kLength;
      length = *parser_->content_length();
    }
    if (co_await exchange_.WriteHead(status, mode, length)) co_return Outcome::kDone;
    if (mode == BodyMode::kLength) co_return co_await relayLength(length);

    std::optional<backend::GzipDecoder> decoder;
    std::string decoded;
    if (decode) decoder.emplace();
    auto buffer = std::make_unique_for_overwrite<std::array<char, kPiece>>();
    auto& body = parser_->get().body();
    while (!parser_->is_done()) {
      body.data = buffer->data();
      body.size = buffer->size();
      // One read at a time, so each piece reaches the client as it comes.
      auto [ec, unused] =
          co_await http::async_read_some(lease_->stream(), lease_->buffer(), *parser_, kNothrow);
      std::size_t got = buffer->size() - body.size;
      body.data = nullptr;
      if (ec == http::error::need_buffer) ec = {};
      if (got > 0) {
        asio::const_buffer piece(buffer->data(), got);
        if (decoder) {
          decoded.clear();
          if (auto derr = decoder->Feed(std::string_view(buffer->data(), got), decoded)) {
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
      if (ec) {
        if (!exchanging_.clientGone) {
          logging::Print("http: reverse proxy read error during body copy: " + describe(ec));
        }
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
    // Fields that arrived after the head are the trailers.
    http::fields trailers;
    std::size_t index = 0;
    for (const auto& field : answer) {
      if (index++ >= headFieldCount) trailers.insert(field.name_string(), field.value());
    }
    if (co_await exchange_.Finish(trailers.begin() == trailers.end() ? nullptr : &trailers)) {
      co_return Outcome::kDone;
    }
    lease_.Release(!bodyUnsent_ && answer.keep_alive() && !parser_->need_eof());
    co_return Outcome::kDone;
  }

  // A body of declared length, copied without the parser: first the bytes that came with the head
  // (for a small answer, usually all of it), then reads straight into one buffer of at most a
  // piece.
  asio::awaitable<Outcome> relayLength(std::uint64_t length) {
    boost::beast::flat_buffer& ahead = lease_->buffer();
    std::uint64_t remaining = length;
    if (ahead.size() >= remaining) {
      // The whole body came with the head. The connection is free before the client has the
      // body, so that a request waiting for one takes it at once; the body leaves with the
      // buffer that holds it.
      boost::beast::flat_buffer body;
      if (remaining > 0) {
        std::swap(body, ahead);
        ahead.reserve(body.capacity());
      }
      lease_.Release(!bodyUnsent_ && parser_->get().keep_alive() && body.size() == remaining);
      if (remaining > 0 &&
          co_await exchange_.WriteBody(asio::buffer(body.data().data(), remaining))) {
        exchange_.Abort();
        co_return Outcome::kDone;
      }
      co_await exchange_.Finish(nullptr);
      co_return Outcome::kDone;
    }
    if (ahead.size() > 0 && remaining > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(ahead.size(), remaining));
      if (co_await exchange_.WriteBody(asio::buffer(ahead.data().data(), n))) {
        exchange_.Abort();
        co_return Outcome::kDone;
      }
      ahead.consume(n);
      remaining -= n;
    }
    if (remaining > 0) {
      std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kPiece));
      auto buffer = std::make_unique_for_overwrite<char[]>(size);
      while (remaining > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, size));
        auto [ec, got] =
            co_await lease_->stream().async_read_some(asio::buffer(buffer.get(), want), kNothrow);
        if (got > 0) {
          remaining -= got;
          if (co_await exchange_.WriteBody(asio::buffer(buffer.get(), got))) {
            exchange_.Abort();
            co_return Outcome::kDone;
          }
        }
        if (ec && remaining > 0) {
          if (!exchanging_.clientGone) {
            logging::Print("http: reverse proxy read error during body copy: " + describe(ec));
          }
          exchange_.Abort();
          co_return Outcome::kDone;
        }
      }
    }
    if (co_await exchange_.Finish(nullptr)) co_return Outcome::kDone;
    // The parser did not see the body, so the connection's state is judged here: the whole body
    // read, nothing after it, and the backend willing to keep the connection.
    lease_.Release(!bodyUnsent_ && parser_->get().keep_alive() && ahead.size() == 0);
    co_return Outcome::kDone;
  }

  asio::awaitable<Outcome> switchProtocols() {
    const http::fields& fields = parser_->get();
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
  std::optional<ResponseParser> parser_;
  bool haveHead_ = false;
  bool bodyUnsent_ = false;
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
  asio::co_spawn(executor, copyToClient(&backend, &client), [&](std::exception_ptr) {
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
  OutgoingRequest& request;
  const std::function<std::string(const backend::Connection&)>& headFor;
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
    BAD_GATEWAY(state->exchange, std::move(cause));
    co_return RoundTrip::Outcome::kDone;
  }
  Lease lease(state->transport, std::move(acquired.value()), state->exchanging);
  if (connect && lease->ViaHttpProxy()) {
    // The HTTP proxy would take the authority for where to open a tunnel to.
    BAD_GATEWAY(state->exchange, "CONNECT cannot be forwarded through an HTTP proxy");
    co_return RoundTrip::Outcome::kDone;
  }
  state->request.head = state->headFor(*lease);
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
           boost::beast::iequals(field.name_string(), "X-Forwarded-For");
  };
  auto travels = [&](const http::fields::value_type& field) {
    return field.name() != http::field::host && field.name() != http::field::content_length &&
           !isForwardedFor(field) && !hopByHop(field);
  };

  request.isHead = in.method() == http::verb::head;
  request.hasBody = exchange.RequestHasBody();
  auto length = exchange.RequestContentLength();
  request.chunked = request.hasBody && !length;
  request.expectContinue = boost::beast::iequals(in[http::field::expect], "100-continue");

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
  request.askedGzip = !encodingOrRange && !request.isHead;
  request.replayable = !request.hasBody && idempotent(in);

  std::string target = OutgoingTarget(requestTarget);
  std::function<std::string(const backend::Connection&)> headFor =
      [&](const backend::Connection& connection) {
        std::string head;
        head.reserve(512);
        head.append(in.method_string());
        head += ' ';
        if (connection.ViaHttpProxy()) {
          // The absolute form; without a path it stands for "*".
          head.append(target_.scheme());
          head += "://";
          head += host_;
          if (request.form != TargetForm::kAsterisk) head += target;
        } else {
          head += target;
        }
        head += " HTTP/1.1\r\nHost: ";
        head += host_;
        head += "\r\n";
        auto field = [&head](std::string_view name, std::string_view value) {
          head += name;
          head += ": ";
          head += value;
          head += "\r\n";
        };
        for (const auto& f : in) {
          if (travels(f)) field(f.name_string(), f.value());
        }
        if (teTrailers) field(http::to_string(http::field::te), "trailers");
        if (!request.upgradeType.empty()) {
          field(http::to_string(http::field::connection), "Upgrade");
          field(http::to_string(http::field::upgrade), request.upgradeType);
        }
        field("X-Forwarded-For", forwardedFor);
        if (request.hasBody && length) {
          field("Content-Length", std::to_string(*length));
        } else if (request.chunked) {
          field("Transfer-Encoding", "chunked");
          if (!declaredTrailers.empty()) field("Trailer", declaredTrailers);
        } else if (in.method() == http::verb::post || in.method() == http::verb::put ||
                   in.method() == http::verb::patch) {
          field("Content-Length", "0");
        }
        if (connection.ViaHttpProxy() && !connection.ProxyAuthorization().empty()) {
          field("Proxy-Authorization", connection.ProxyAuthorization());
        }
        if (request.askedGzip) field("Accept-Encoding", "gzip");
        head += "\r\n";
        return head;
      };

  ForwardState state{exchange, transport, backend_, request, headFor, {}, {}};
  exchange.WatchClient([&state] {
    // Ends the exchange waiting on the backend.
    state.exchanging.clientGone = true;
    if (state.exchanging.connection != nullptr) state.exchanging.connection->stream().Close();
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
