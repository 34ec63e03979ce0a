#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "packages/client/coro/wake_signal.hpp"
#include "packages/client/server/exchange.hpp"
#include "packages/client/server/http2_connection_state.hpp"
#include "packages/client/server/http2_header_block.hpp"

namespace vantorel::server::http2_internal {

// One request stream and its answer as an Exchange. Created when the
// request's headers begin, kept while nghttp2 knows the stream or its
// handler runs. Used in the connection's loop only.
class Http2Stream final : public Exchange {
 public:
  using Connection = Http2Connection::Impl;

  Http2Stream(Connection& conn, int32_t id)
      : conn_(conn), id_(id), readSignal_(conn.executor), writeSignal_(conn.executor) {}

  // Request head, as the callbacks deliver it.
  void AddHeader(std::string_view name, std::string_view value, bool trailer);

  bool Oversized() const { return oversized_; }

  void HeadComplete(bool endStream);

  void BodyArrived(const std::uint8_t* data, std::size_t size);

  void RemoteEnded();

  // nghttp2 closed the stream: it will not call back for it again.
  void Closed(std::uint32_t errorCode);

  // The frame that ends our side of the stream was put in the current batch.
  void EndSent();

  void NotifyAll();
  void Flushed() { writeSignal_.Notify(); }

  int32_t Id() const { return id_; }
  bool HandlerStarted() const { return started_; }
  bool HandlerDone() const { return handlerDone_; }
  void MarkStarted() { started_ = true; }
  // No handler runs for the stream (any more).
  void MarkHandlerDone() { handlerDone_ = true; }
  bool IsClosed() const { return closed_; }

  // For tests: the request body held for the handler, and the room of the
  // buffer that holds it.
  std::size_t BodyBuffered() const { return received_.size() - receivedOffset_; }
  std::size_t BodyBufferCapacity() const { return received_.capacity(); }

  // Sizes the next DATA frame of the answer. Its bytes are not copied here:
  // SendData appends them to the write batch, right behind the frame's header.
  ssize_t ReadAnswer(std::size_t length, std::uint32_t* flags);

  // The bytes of the DATA frame ReadAnswer sized last, now going out.
  const char* SendFrom() const { return sendFrom_; }

  // Completes an answer the handler left open.
  asio::awaitable<void> CompleteAnswer();

  // Ends the handler's part: lets go of request bytes it did not read.
  void Release();

  // Exchange, request side.
  const http::request_header<>& Request() const override { return request_; }
  const std::string& RemoteAddress() const override { return conn_.remoteAddress; }
  const std::string& RemoteIp() const override { return conn_.remoteIp; }
  bool RequestHasBody() const override;
  std::optional<std::uint64_t> RequestContentLength() const override { return contentLength_; }

  // nghttp2 delivers trailers before the end of the stream, so they are complete once ReadBody
  // has returned the end.
  const http::fields& RequestTrailers() const override { return requestTrailers_; }

  asio::awaitable<ReadResult> ReadBody(asio::mutable_buffer buffer) override;

  // The stream's reset by the client (or the connection's end) is seen at
  // once, whether or not the request body has been read.
  void WatchClient(std::function<void()> onGone) override;

  asio::awaitable<void> StopWatching() override;

  // Tells the watcher, if any, that the client went away.
  void ClientGone();

  // Exchange, answer side.
  http::fields& ResponseHeaders() override { return response_; }

  asio::awaitable<error_code> WriteInterim(unsigned status, const http::fields& fields) override;

  asio::awaitable<error_code> WriteHead(unsigned status, BodyMode mode,
                                        std::uint64_t length) override;

  asio::awaitable<error_code> WriteBody(asio::const_buffer piece) override;

  asio::awaitable<error_code> Finish(const http::fields* trailers) override;

  void Abort() override;

  bool HeadWritten() const override { return headWritten_; }
  bool CanUpgrade() const override { return false; }
  TunnelStream* Tunnel() override { return nullptr; }
  asio::any_io_executor Executor() const override { return conn_.executor; }

  void MarkEndedWithHead() { endedWithHead_ = true; }
  // The stream is counted among the connection's open ones.
  bool Counted() const { return counted_; }
  void MarkCounted() { counted_ = true; }
  // The frame that ends our answer has gone out.
  bool AnswerEnded() const { return endBatch_ != 0; }

 private:
  std::shared_ptr<Http2Stream> self();

  // Reset before our answer ended, or cut off with the connection. A stream
  // closed after the answer's end is complete, not gone.
  bool clientGone() const;

  // The handler takes its piece back; nothing more is copied from it.
  void dropPiece();

  // Why the answer can no longer be written, if it cannot.
  error_code unusable() const;

  Connection& conn_;
  const int32_t id_;

  // Request.
  http::request_header<> request_;
  http::fields requestTrailers_;
  std::string method_, path_, authority_, hostHeader_, cookies_;
  std::size_t headerBytes_ = 0;
  bool oversized_ = false;
  std::optional<std::uint64_t> contentLength_;
  bool endedWithHead_ = false;
  bool remoteEnded_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  std::string received_;
  std::size_t receivedOffset_ = 0;
  bool bodyDiscarded_ = false;

  // Answer.
  http::fields response_;
  BodyMode mode_ = BodyMode::kNone;
  std::uint64_t remaining_ = 0;
  bool headWritten_ = false;
  bool hasBody_ = false;
  bool finishing_ = false;
  bool aborted_ = false;
  asio::const_buffer piece_;
  std::size_t pieceOffset_ = 0;
  bool pieceTaken_ = false;
  const char* sendFrom_ = nullptr;
  std::uint64_t endBatch_ = 0;
  HeaderBlock trailers_;

  // Stream.
  bool counted_ = false;
  bool started_ = false;
  bool handlerDone_ = false;
  bool closed_ = false;
  std::uint32_t resetCode_ = NGHTTP2_NO_ERROR;

  coro::WakeSignal readSignal_;
  coro::WakeSignal writeSignal_;
  std::function<void()> onGone_;
};

}  // namespace vantorel::server::http2_internal
