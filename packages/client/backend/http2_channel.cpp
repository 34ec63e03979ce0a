#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>
#include <limits>

#include "packages/client/backend/http2.hpp"
#include "packages/client/backend/http2_error.hpp"
#include "packages/client/coro/nothrow.hpp"
#include "packages/client/http/ascii.hpp"
#include "packages/client/http/header_sets.hpp"

// One stream of a shared HTTP/2 connection to a backend, as an Exchange; and the HTTP/2 side of
// Stream and Connection.
namespace vantorel::backend {
namespace {

namespace http = beast::http;
using coro::kNothrow;

nghttp2_nv makeNv(const std::string& name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

Http2Channel::Http2Channel(std::shared_ptr<Http2Session> session, bool reusedSession)
    : session_(std::move(session)), reusedSession_(reusedSession) {}

Http2Channel::~Http2Channel() {
  releaseUnread();
  completeWaiter(asio::error::operation_aborted);
  session_->channelGone();
}

asio::awaitable<beast::error_code> Http2Channel::wait() {
  auto [ec] = co_await asio::async_initiate<decltype(kNothrow), void(beast::error_code)>(
      [this](auto handler) {
        if (waiter_) {
          // One task uses the exchange at a time.
          auto executor = asio::get_associated_executor(handler, session_->executor());
          asio::post(executor, asio::append(std::move(handler),
                                            beast::error_code(asio::error::already_started)));
          return;
        }
        waiter_.emplace(std::move(handler));
        auto slot = asio::get_associated_cancellation_slot(*waiter_);
        if (slot.is_connected()) {
          slot.assign(
              [this](asio::cancellation_type) { completeWaiter(asio::error::operation_aborted); });
        }
      },
      kNothrow);
  co_return ec;
}

void Http2Channel::notify() { completeWaiter({}); }

void Http2Channel::completeWaiter(beast::error_code ec) {
  if (!waiter_) return;
  Waiter handler = std::move(*waiter_);
  waiter_.reset();
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.clear();
  // Never inline: the caller may be inside nghttp2.
  asio::post(session_->executor(), [handler = std::move(handler), ec]() mutable {
    asio::dispatch(asio::append(std::move(handler), ec));
  });
}

asio::awaitable<beast::error_code> Http2Channel::WriteHead(const RequestHead& head, bool) {
  isHead_ = head.method == "HEAD";
  requestEnded_ =
      head.body == RequestBody::kNone || (head.body == RequestBody::kLength && head.length == 0);
  if (cancelled_) co_return asio::error::operation_aborted;
  if (error_) co_return error_;
  if (session_->dead_) {
    refused_ = true;  // never sent
    error_ = MakeHttp2Error(Http2Error::kConnectionClosed);
    co_return error_;
  }
  // Names go out in lower case; they are kept in one string, which is not reallocated.
  std::size_t nameBytes = 32;
  for (const auto& [name, value] : head.fields) nameBytes += name.size();
  std::string names;
  names.reserve(nameBytes);
  std::vector<nghttp2_nv> nv;
  nv.reserve(head.fields.size() + 8);
  auto add = [&nv](std::string_view name, std::string_view value) {
    nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                  value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  add(":method", head.method);
  add(":scheme", "https");
  add(":authority", head.authority);
  add(":path", head.target);
  for (const auto& [name, value] : head.fields) {
    std::size_t start = names.size();
    for (char c : name) names += vantorel::http::AsciiLower(c);
    std::string_view lower(names.data() + start, name.size());
    if (vantorel::http::IsLeftOutOfHttp2Request(lower)) continue;
    // HTTP/2 carries "te" only as "trailers".
    if (lower == "te" && !vantorel::http::EqualsIgnoreCase(value, "trailers")) continue;
    add(lower, value);
  }
  std::string length;
  if (head.body == RequestBody::kLength) {
    length = std::to_string(head.length);
    add("content-length", length);
  } else if (head.body == RequestBody::kChunked && !head.trailerNames.empty()) {
    add("trailer", head.trailerNames);
  }
  if (head.acceptGzip) add("accept-encoding", "gzip");
  nghttp2_data_provider provider{};
  provider.source.ptr = this;
  provider.read_callback = Http2Session::BodyReader();
  std::int32_t id = nghttp2_submit_request(session_->session_.get(), nullptr, nv.data(), nv.size(),
                                           requestEnded_ ? nullptr : &provider, nullptr);
  if (id < 0) {
    error_ = MakeHttp2Error(Http2Error::kSubmit, -id);
    co_return error_;
  }
  id_ = id;
  submitted_ = true;
  session_->streams_[id] = shared_from_this();
  session_->wakeWriter();
  co_return beast::error_code{};
}

beast::error_code Http2Channel::sendError() const {
  if (cancelled_) return asio::error::operation_aborted;
  if (error_) return error_;
  // The stream ended, or the answer is complete and the backend takes no more of the body.
  if (closed_ || responseEnded_ || !submitted_) return asio::error::broken_pipe;
  return {};
}

asio::awaitable<beast::error_code> Http2Channel::WriteBody(asio::const_buffer piece) {
  if (piece.size() == 0) co_return beast::error_code{};
  if (auto ec = sendError()) co_return ec;
  sendPiece_ = piece;
  sendOffset_ = 0;
  nghttp2_session_resume_data(session_->session_.get(), id_);
  session_->wakeWriter();
  beast::error_code ec;
  while (sendOffset_ < sendPiece_.size()) {
    if ((ec = sendError())) break;
    if ((ec = co_await wait())) break;
  }
  sendPiece_ = {};
  sendOffset_ = 0;
  co_return ec;
}

asio::awaitable<beast::error_code> Http2Channel::FinishBody(const beast::http::fields* trailers) {
  if (requestEnded_) co_return beast::error_code{};
  if (auto ec = sendError()) co_return ec;
  if (trailers != nullptr) {
    for (const auto& field : *trailers) {
      std::string name = vantorel::http::ToLower(field.name_string());
      if (vantorel::http::IsLeftOutOfHttp2Request(name)) continue;
      requestTrailers_.emplace_back(std::move(name), field.value());
    }
  }
  requestEnded_ = true;
  nghttp2_session_resume_data(session_->session_.get(), id_);
  session_->wakeWriter();
  co_return beast::error_code{};
}

std::ptrdiff_t Http2Channel::fillData(std::uint8_t* buffer, std::size_t length,
                                      std::uint32_t* flags) {
  std::size_t available = sendPiece_.size() - sendOffset_;
  if (available > 0) {
    std::size_t n = std::min(available, length);
    std::memcpy(buffer, static_cast<const char*>(sendPiece_.data()) + sendOffset_, n);
    sendOffset_ += n;
    if (sendOffset_ == sendPiece_.size()) notify();
    return static_cast<std::ptrdiff_t>(n);
  }
  if (requestEnded_) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!requestTrailers_.empty()) {
      std::vector<nghttp2_nv> nv;
      nv.reserve(requestTrailers_.size());
      for (const auto& [name, value] : requestTrailers_) nv.push_back(makeNv(name, value));
      if (nghttp2_submit_trailer(session_->session_.get(), id_, nv.data(), nv.size()) == 0) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
      requestTrailers_.clear();
    }
    return 0;
  }
  return NGHTTP2_ERR_DEFERRED;
}

asio::awaitable<beast::error_code> Http2Channel::ReadHead() {
  for (;;) {
    if (cancelled_) co_return asio::error::operation_aborted;
    if (!heads_.empty()) {
      head_ = std::move(heads_.front());
      heads_.erase(heads_.begin());
      co_return beast::error_code{};
    }
    if (error_) co_return error_;
    if (responseEnded_ || closed_) co_return MakeHttp2Error(Http2Error::kClosedEarly);
    if (auto ec = co_await wait()) co_return ec;
  }
}

asio::awaitable<Exchange::Piece> Http2Channel::ReadBody() {
  // The piece handed out last is used: the backend may send that much more.
  session_->consume(id_, std::exchange(handedCredit_, 0));
  handed_.clear();
  for (;;) {
    if (cancelled_) co_return Piece{asio::error::operation_aborted, {}};
    if (!body_.empty()) {
      std::swap(handed_, body_);
      handedCredit_ = std::exchange(unconsumed_, 0);
      co_return Piece{{}, asio::buffer(handed_)};
    }
    if (responseEnded_) {
      // Nothing more comes: the buffers go.
      std::string().swap(body_);
      std::string().swap(handed_);
      co_return Piece{};
    }
    if (error_) co_return Piece{error_, {}};
    if (closed_) co_return Piece{MakeHttp2Error(Http2Error::kClosedEarly), {}};
    if (auto ec = co_await wait()) co_return Piece{ec, {}};
  }
}

void Http2Channel::onHeader(std::string_view name, std::string_view value) {
  if (name == ":status") {
    status_ = 0;
    std::from_chars(value.data(), value.data() + value.size(), status_);
  } else if (!name.empty() && name[0] != ':') {
    incoming_.insert(name, value);
  }
}

void Http2Channel::onHeadersEnd(bool endStream) {
  headerBytes_ = 0;
  if (cancelled_) {
    incoming_ = {};
    if (endStream) onRemoteEnd();
    return;
  }
  if (!finalSeen_ && status_ < 100) {
    // Three digits below 100 make neither an interim answer nor a final one: the stream fails.
    incoming_ = {};
    if (!error_) error_ = beast::http::error::bad_status;
    resetStream(NGHTTP2_PROTOCOL_ERROR);
    notify();
    return;
  }
  if (!finalSeen_) {
    bool interim = status_ < 200;
    finalSeen_ = !interim;
    incoming_.result(status_ <= 999 ? status_ : 0);
    if (!interim) {
      bool bodyless = isHead_ || status_ == 204 || status_ == 304;
      auto length = incoming_.find(beast::http::field::content_length);
      bool announcesTrailers = incoming_.count(beast::http::field::trailer) > 0;
      // Trailers come with a body of unknown length, which excludes a length.
      keepsTrailers_ = !bodyless && (length == incoming_.end() || announcesTrailers);
      if (keepsTrailers_) {
        incoming_.erase(beast::http::field::content_length);
      } else if (length != incoming_.end()) {
        std::uint64_t value = 0;
        auto text = length->value();
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size()) bodyLength_ = value;
      }
    }
    heads_.push_back(std::move(incoming_));
    status_ = 0;
  } else if (keepsTrailers_) {
    for (const auto& field : incoming_) trailers_.insert(field.name_string(), field.value());
  }
  incoming_ = {};
  if (endStream) {
    onRemoteEnd();
  } else {
    notify();
  }
}

void Http2Channel::onData(const std::uint8_t* data, std::size_t size) {
  if (cancelled_) {
    session_->consume(id_, size);
    return;
  }
  body_.append(reinterpret_cast<const char*>(data), size);
  unconsumed_ += size;
  notify();
}

void Http2Channel::onRemoteEnd() {
  if (responseEnded_) return;
  responseEnded_ = true;
  // The answer is complete while the request body is not: the backend wants no more of it.
  if (!requestEnded_ || sendOffset_ < sendPiece_.size()) resetStream(NGHTTP2_NO_ERROR);
  notify();
}

void Http2Channel::onClosed(std::uint32_t code) {
  closed_ = true;
  if (!responseEnded_ && !error_) {
    if (code == NGHTTP2_REFUSED_STREAM) {
      refused_ = true;
      error_ = MakeHttp2Error(Http2Error::kRefused);
    } else if (code == NGHTTP2_NO_ERROR) {
      error_ = MakeHttp2Error(Http2Error::kClosedEarly);
    } else if (resetByBackend_) {
      error_ = MakeHttp2Error(Http2Error::kResetByBackend, static_cast<int>(code));
    } else if (session_->goingAway_) {
      error_ = MakeHttp2Error(Http2Error::kGoAway, static_cast<int>(code));
    } else {
      error_ = MakeHttp2Error(Http2Error::kStreamError, static_cast<int>(code));
    }
  }
  notify();
}

void Http2Channel::onConnectionFailed(const beast::error_code& ec) {
  closed_ = true;
  if (!responseEnded_ && !error_) {
    error_ = ec;
    // As with a reused HTTP/1.1 connection the backend closed: nothing of the answer came.
    refused_ = reusedSession_ && ec == MakeHttp2Error(Http2Error::kConnectionClosed) &&
               status_ == 0 && !finalSeen_ && heads_.empty() && body_.empty();
  }
  notify();
}

void Http2Channel::resetStream(std::uint32_t code) {
  if (!submitted_ || closed_ || session_->dead_) return;
  nghttp2_submit_rst_stream(session_->session_.get(), NGHTTP2_FLAG_NONE, id_, code);
  session_->wakeWriter();
}

void Http2Channel::releaseUnread() {
  // Credit for answer bytes nobody will read, so the connection's window does not shrink. The
  // piece handed out stays: its reader may still be using it.
  session_->consume(id_, std::exchange(unconsumed_, 0) + std::exchange(handedCredit_, 0));
  body_.clear();
}

void Http2Channel::Cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  resetStream(NGHTTP2_CANCEL);
  releaseUnread();
  notify();
}

void Http2Channel::Detach() {
  bool finished = responseEnded_ && requestEnded_ && sendOffset_ == sendPiece_.size();
  if (!finished) {
    Cancel();
  } else {
    releaseUnread();
  }
}

// ---- Stream and Connection, HTTP/2 side ----

void Stream::Close() {
  if (h2_) {
    h2_->Cancel();
  } else {
    tcp_.close();
  }
}

bool Connection::Reused() const {
  if (stream_.h2_) return stream_.h2_->Refused();
  return reused_;
}

}  // namespace vantorel::backend
