#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "packages/client/errors/errors.hpp"
#include "tools/common/serving.hpp"

namespace vantorel::devtools {

// A plain HTTP/1.1 server to put behind the agent: GET "/" answers a small
// HTML page naming the request's Host and X-Forwarded-For, GET "/events" a
// text/event-stream of five events `eventInterval` apart, and "/ws" echoes
// WebSocket messages. Each request is logged as one plain line. Serves on an
// event loop of its own; destruction closes the listener and every connection
// and joins the loop's task.
class SampleBackend {
 public:
  static errors::Result<std::unique_ptr<SampleBackend>> Start(
      const boost::asio::ip::tcp::endpoint& listen,
      std::chrono::milliseconds eventInterval = std::chrono::seconds(1));
  ~SampleBackend();
  SampleBackend(const SampleBackend&) = delete;
  SampleBackend& operator=(const SampleBackend&) = delete;

  // The port listened on (the system's choice when asked for port 0).
  std::uint16_t Port() const;

 private:
  struct Connections;
  SampleBackend();
  std::unique_ptr<Connections> connections_;
  // Declared last so that it stops, and drops the connections that refer to
  // the member above, first.
  std::unique_ptr<ServingLoop> loop_;
};

}  // namespace vantorel::devtools
