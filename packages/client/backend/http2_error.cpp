#include "packages/client/backend/http2_error.hpp"

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>

namespace vantorel::backend {
namespace {

namespace beast = boost::beast;

class Http2Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http2"; }
  std::string message(int value) const override {
    auto code = [&](int base) {
      return std::string(nghttp2_http2_strerror(static_cast<std::uint32_t>(value - base)));
    };
    switch (static_cast<Http2Error>(value)) {
      case Http2Error::kConnectionClosed:
        return "http2: backend closed the connection";
      case Http2Error::kClosedEarly:
        return "http2: stream closed before the answer ended";
      case Http2Error::kRefused:
        return "http2: backend refused the stream";
      case Http2Error::kNotHttp2:
        return "http2: backend does not speak HTTP/2";
      case Http2Error::kFieldTooLarge:
        return "http2: answer header field too large";
      case Http2Error::kInternal:
        return "http2: internal error in the backend connection";
      default:
        break;
    }
    if (value >= static_cast<int>(Http2Error::kSubmit)) {
      return std::string("http2: cannot open a stream: ") +
             nghttp2_strerror(-(value - static_cast<int>(Http2Error::kSubmit)));
    }
    if (value >= static_cast<int>(Http2Error::kGoAway)) {
      return "http2: backend sent GOAWAY (" + code(static_cast<int>(Http2Error::kGoAway)) + ")";
    }
    if (value >= static_cast<int>(Http2Error::kStreamError)) {
      return "http2: stream error (" + code(static_cast<int>(Http2Error::kStreamError)) + ")";
    }
    return "http2: backend reset the stream (" +
           code(static_cast<int>(Http2Error::kResetByBackend)) + ")";
  }
};

}  // namespace

beast::error_code MakeHttp2Error(Http2Error base, int extra) {
  static const Http2Category category;
  return beast::error_code(static_cast<int>(base) + extra, category);
}

}  // namespace vantorel::backend
