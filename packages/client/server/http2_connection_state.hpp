#pragma once

// The state of one HTTP/2 connection, shared by the connection's pumps and
// callbacks (http2_connection.cpp) and its streams (http2_stream.cpp).

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "packages/client/coro/wake_signal.hpp"
#include "packages/client/server/http2_connection.hpp"

namespace vantorel::server {
namespace http2_internal {

constexpr std::size_t kHeaderListLimit = 1 << 20;
// The longest name or value an http::fields entry can hold.
constexpr std::size_t kFieldLimit = 0xffff - 2;
// Read buffer every connection holds while it waits for the client.
constexpr std::size_t kWaitingReadBuffer = 1 << 10;
// Request body a stream buffers until its handler reads it: the stream's
// flow-control window.
constexpr std::uint32_t kStreamWindow = 64 << 10;

class Http2Stream;

}  // namespace http2_internal

struct SessionDeleter {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};
using SessionPtr = std::unique_ptr<nghttp2_session, SessionDeleter>;

// The connection: the nghttp2 session, its streams and the state of the
// read and write pumps. Lives in Run's frame and is used in the loop only.
struct Http2Connection::Impl {
  using Clock = std::chrono::steady_clock;

  Impl(Stream& tlsStream, std::shared_ptr<LoopState> loopState, ConnectionState& connState,
       std::string address, std::string ip)
      : stream(tlsStream),
        loop(std::move(loopState)),
        state(connState),
        remoteAddress(std::move(address)),
        remoteIp(std::move(ip)),
        executor(tlsStream.get_executor()),
        writerWake(executor),
        readerResume(executor),
        handlersDone(executor),
        deadlineTimer(executor, Clock::time_point::max()) {}

  asio::awaitable<void> run();
  asio::awaitable<void> readLoop();
  std::ptrdiff_t takeIn(const std::uint8_t* data, std::size_t size);
  asio::awaitable<bool> takeInAfterPause(const std::uint8_t* data, std::size_t size);
  asio::awaitable<void> writeLoop();
  asio::awaitable<void> watchTime();
  asio::awaitable<void> serveStream(std::shared_ptr<http2_internal::Http2Stream> s);
  void endHandler(http2_internal::Http2Stream& s) noexcept;
  void startReadyStreams();
  int refuseOversized(http2_internal::Http2Stream& s, bool trailer);
  bool applyPending();
  void wakeWriter() { writerWake.Notify(); }
  void resumeReader();
  void updatePhase();
  void goAway();
  void forget(int32_t id);
  void requestArrived(http2_internal::Http2Stream& s);
  void setDeadline(Clock::time_point at);
  void logFault(std::exception_ptr fault) noexcept;
  http2_internal::Http2Stream* find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  Stream& stream;
  std::shared_ptr<LoopState> loop;
  ConnectionState& state;
  const std::string remoteAddress;
  const std::string remoteIp;
  asio::any_io_executor executor;
  SessionPtr session;

  std::unordered_map<int32_t, std::shared_ptr<http2_internal::Http2Stream>> streams;
  // Streams whose request head arrived during the current read; their
  // handlers start once the session is no longer inside a callback.
  std::vector<std::shared_ptr<http2_internal::Http2Stream>> ready;
  std::vector<std::shared_ptr<http2_internal::Http2Stream>> starting;
  // Work the callbacks leave for after the session call: request bytes
  // nobody will read, and streams to reset once their answer is out.
  std::vector<std::pair<int32_t, std::size_t>> unreadStreamBytes;
  std::size_t unreadConnectionBytes = 0;
  std::vector<int32_t> finishedResets;

  // Write batches: the one being gathered and the last one on the wire.
  std::uint64_t gatheringBatch = 1;
  std::uint64_t flushedBatch = 0;
  // Streams waiting for the batch being gathered to be written.
  std::vector<std::shared_ptr<http2_internal::Http2Stream>> flushWaiters;
  // The batch being gathered or written; empty while there is nothing to
  // write, when the buffer is back with the loop.
  std::string out;
  // What one read takes while the connection waits for its client.
  std::array<std::uint8_t, http2_internal::kWaitingReadBuffer> readBuffer{};

  coro::WakeSignal writerWake;
  // The reader stops while a 431 for this stream waits to be sent, so that
  // the rest of the stream's header block is refused after it, not before.
  int32_t readerPausedFor = 0;
  coro::WakeSignal readerResume;
  coro::WakeSignal handlersDone;
  std::size_t handlers = 0;
  std::uint64_t headerFieldsSeen = 0;
  bool requestBegun = false;
  bool goingAway = false;
  bool dead = false;
  // The writer has ended and cancelled the socket's wait. The reader checks
  // it before every read: a read that had completed before the cancel, or a
  // reader paused for a 431, would wait for the client again with nothing
  // left to end that wait.
  bool finished = false;

  // Time limits: until the first request head has arrived, the first
  // request's deadline; then, whenever no stream is open, the idle one.
  // Streams count as open from their complete head until they are
  // forgotten, so nothing is timed while a request or an answer is in
  // progress.
  asio::steady_timer deadlineTimer;
  Clock::time_point deadline = Clock::time_point::max();
  bool firstRequestArrived = false;
  std::size_t openStreams = 0;
};

}  // namespace vantorel::server
