#pragma once

#include <boost/beast/core/error.hpp>

namespace vantorel::backend {

// Errors of HTTP/2 streams, with texts that say what the backend did.
enum class Http2Error {
  kConnectionClosed = 0x1000,
  kClosedEarly = 0x1001,
  kRefused = 0x1002,
  kNotHttp2 = 0x1003,
  kFieldTooLarge = 0x1004,
  kInternal = 0x1005,
  // Below: plus an HTTP/2 error code.
  kResetByBackend = 0x2000,
  kStreamError = 0x3000,
  kGoAway = 0x4000,
  // Plus the negated nghttp2 library error.
  kSubmit = 0x10000,
};

// The error `base` of the "http2" category; `extra` is the HTTP/2 error code or the negated
// nghttp2 library error that the base takes.
boost::beast::error_code MakeHttp2Error(Http2Error base, int extra = 0);

}  // namespace vantorel::backend
