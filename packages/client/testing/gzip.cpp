/*
 * Compresses a whole string with a single deflate call, which works only because the output buffer
 * is sized for the worst case beforehand.
 */
#include "packages/client/testing/gzip.hpp"

#include <zlib.h>

namespace vantorel::testing {

std::string Gzip(std::string_view data) {
  z_stream stream{};
  // 16 + MAX_WBITS: a gzip wrapper around the deflate stream.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound limits the output of one Z_FINISH call; the resize below cuts the spare bytes
  // off.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace vantorel::testing
