#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <memory>

#include "packages/client/errors/errors.hpp"
#include "tools/common/serving.hpp"
#include "tools/dev-controller/controller_state.hpp"

namespace vantorel::devtools {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Answers the controller API for development: POST "/register" issues a key;
// under "/api/client", GET "/configuration" and "/certificates" and POST
// "/event" and "/heartbeat" need a known "X-Api-Key" (else 401). Each answer
// is logged as one plain line. Holds a reference to the state, which the
// caller keeps alive; any task may call Handle.
class Controller {
 public:
  explicit Controller(ControllerState& state) : state_(state) {}

  // The complete answer to `request`, keep-alive set as the request asks.
  Response Handle(const Request& request);

 private:
  Response route(const Request& request);
  Response authorized(const Request& request, std::string_view endpoint, const std::string& key);

  ControllerState& state_;
};

// An HTTPS (HTTP/1.1) server for a Controller on an event loop of its own,
// with a server certificate for "localhost" and "127.0.0.1" issued by the
// state's authority. Destruction closes the listener and every connection and
// joins the loop's task. The state must outlive the server.
class ControllerServer {
 public:
  static errors::Result<std::unique_ptr<ControllerServer>> Start(
      ControllerState& state, const boost::asio::ip::tcp::endpoint& listen);
  ~ControllerServer();
  ControllerServer(const ControllerServer&) = delete;
  ControllerServer& operator=(const ControllerServer&) = delete;

  // The port listened on (the system's choice when asked for port 0).
  std::uint16_t Port() const;

 private:
  struct Connections;
  ControllerServer();
  std::unique_ptr<Connections> connections_;
  // Declared last so that it stops, and drops the connections that refer to
  // the members above, first.
  std::unique_ptr<ServingLoop> loop_;
};

}  // namespace vantorel::devtools
