#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vantorel::testing {

// A blocking test client speaking raw bytes to 127.0.0.1:port, over TLS
// verified against the CA in `caFile` for the name "localhost" (offering the
// protocols in `alpnOffer` by ALPN, in its wire form, unless it is empty), or
// over plain TCP. Reads give up after 10 seconds so a broken test fails
// instead of hanging. Used by one test task.
class RawClient {
 public:
  RawClient(std::uint16_t port, const std::string& caFile, bool tls = true,
            std::string_view alpnOffer = {});
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False when the TCP connection or the TLS handshake failed.
  bool Connected() const { return connected_; }
  // The protocol the server chose by ALPN; empty when it chose none.
  std::string Alpn() const;
  bool Send(std::string_view bytes);
  // The next bytes that arrive; empty at the end of the stream or on error.
  std::string ReadSome();
  // Everything received until `marker` has arrived (or the stream ended).
  std::string ReadUntil(std::string_view marker);
  // Everything received until the stream ended.
  std::string ReadAll();
  void Close();

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  std::string pending_;
};

// True when a TCP connection to 127.0.0.1:port is accepted.
bool PortAccepts(std::uint16_t port);
// A port that was free a moment ago.
std::uint16_t FreePort();

}  // namespace vantorel::testing
