#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::server {
namespace http = boost::beast::http;

// Internal to the HTTP/2 connection; named because its state holds them.
namespace http2_internal {

// A status code as its three digits, written into `text`.
std::string_view StatusText(unsigned status, char (&text)[4]);

// A header block for nghttp2: the names in lower case, hop-by-hop fields
// left out. Names and values are kept back to back in one buffer while the
// library copies them; a loop reuses one block for every answer head it
// submits, so a head costs no allocation of its own.
class HeaderBlock {
 public:
  void Clear() {
    text_.clear();
    spans_.clear();
    entries_.clear();
  }

  void Add(std::string_view name, std::string_view value);
  void AddFields(const http::fields& fields, bool skipContentLength);

  // The entries, valid until the block changes.
  const std::vector<nghttp2_nv>& Entries();

  bool Empty() const { return spans_.empty(); }

 private:
  struct Span {
    std::size_t at, name, value;
  };
  std::string text_;
  std::vector<Span> spans_;
  std::vector<nghttp2_nv> entries_;
};

// The loop's block for answer heads: filled and submitted without a
// suspension in between, so one per loop is enough.
HeaderBlock& LoopHeaderBlock();

}  // namespace http2_internal
}  // namespace vantorel::server
