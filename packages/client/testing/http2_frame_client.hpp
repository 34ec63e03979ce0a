#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::testing {

// A hand-driven HTTP/2 client over TLS (ALPN "h2") to 127.0.0.1:port, without verifying the
// server: it sends frames as given, valid or not, and reads the server's frames one at a time,
// giving up after 10 seconds so a broken test fails instead of hanging. Used by one test task.
class Http2FrameClient {
 public:
  enum FrameType : std::uint8_t {
    kData = 0,
    kHeaders = 1,
    kRstStream = 3,
    kSettings = 4,
    kPing = 6,
    kGoAway = 7,
    kWindowUpdate = 8,
    kContinuation = 9,
  };
  static constexpr std::uint8_t kEndStream = 0x1;
  static constexpr std::uint8_t kAck = 0x1;
  static constexpr std::uint8_t kEndHeaders = 0x4;
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

  struct Frame {
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
    std::map<std::string, std::string> headers;  // HEADERS, decoded
    // The 32-bit field `index` of the payload (GOAWAY's last stream, an error code, a window
    // increment).
    std::uint32_t Word(std::size_t index = 0) const;
  };

  explicit Http2FrameClient(std::uint16_t port);

  void Send(std::string_view bytes);
  static std::string FrameBytes(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                                std::string_view payload);
  void SendFrame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                 std::string_view payload);

  // The connection preface and empty SETTINGS.
  void Start();

  // A request's HEADERS (and CONTINUATION frames for a large block). `authority` empty sends
  // none; `path` empty sends neither :path nor :scheme (a CONNECT).
  void Request(std::uint32_t stream, std::string method, std::string path,
               std::vector<std::pair<std::string, std::string>> fields, bool endStream,
               std::string authority = "localhost");

  // An encoded header block as HEADERS and as many CONTINUATION frames as it needs.
  void SendHeaderBlock(std::uint32_t stream, std::string_view block, bool endStream);

  // The next frame; nullopt when the connection ended (or 10 seconds passed). SETTINGS are
  // acknowledged on the way.
  std::optional<Frame> Next();

  // The next frame of `type` (on `stream`, unless it is -1); nullopt when the connection ended
  // first.
  std::optional<Frame> NextOf(std::uint8_t type, std::int64_t stream = -1);

  // True when the server closes the connection without sending anything but the frames in
  // `allowed`.
  bool EndsWithOnly(std::set<std::uint8_t> allowed);

 private:
  struct DeflaterDelete {
    void operator()(nghttp2_hd_deflater* deflater) const { nghttp2_hd_deflate_del(deflater); }
  };
  struct InflaterDelete {
    void operator()(nghttp2_hd_inflater* inflater) const { nghttp2_hd_inflate_del(inflater); }
  };

  bool readExact(char* data, std::size_t size);
  std::map<std::string, std::string> decode(const std::string& block);

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_client};
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_{io_, tls_};
  std::unique_ptr<nghttp2_hd_deflater, DeflaterDelete> deflater_;
  std::unique_ptr<nghttp2_hd_inflater, InflaterDelete> inflater_;
};

}  // namespace vantorel::testing
