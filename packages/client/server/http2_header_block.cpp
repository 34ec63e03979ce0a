#include "packages/client/server/http2_header_block.hpp"

#include <charconv>
#include <cstdint>

#include "packages/client/http/ascii.hpp"
#include "packages/client/http/header_sets.hpp"

namespace vantorel::server::http2_internal {

std::string_view StatusText(unsigned status, char (&text)[4]) {
  auto [end, ec] = std::to_chars(text, text + sizeof(text), status % 1000);
  return std::string_view(text, static_cast<std::size_t>(end - text));
}

void HeaderBlock::Add(std::string_view name, std::string_view value) {
  spans_.push_back({text_.size(), name.size(), value.size()});
  text_.append(name);
  text_.append(value);
}

void HeaderBlock::AddFields(const http::fields& fields, bool skipContentLength) {
  for (const auto& field : fields) {
    std::string_view name = field.name_string();
    if (name.empty()) continue;
    std::size_t at = text_.size();
    text_.append(name);
    char* lower = text_.data() + at;
    for (std::size_t i = 0; i < name.size(); ++i) lower[i] = vantorel::http::AsciiLower(lower[i]);
    std::string_view lowerName(lower, name.size());
    if (lowerName[0] == ':' || vantorel::http::IsHttp2ConnectionSpecific(lowerName) ||
        (skipContentLength && lowerName == "content-length")) {
      text_.resize(at);
      continue;
    }
    text_.append(field.value());
    spans_.push_back({at, name.size(), field.value().size()});
  }
}

const std::vector<nghttp2_nv>& HeaderBlock::Entries() {
  entries_.clear();
  auto* base = reinterpret_cast<std::uint8_t*>(text_.data());
  for (const Span& span : spans_) {
    entries_.push_back(
        {base + span.at, base + span.at + span.name, span.name, span.value, NGHTTP2_NV_FLAG_NONE});
  }
  return entries_;
}

HeaderBlock& LoopHeaderBlock() {
  thread_local HeaderBlock block;
  block.Clear();
  return block;
}

}  // namespace vantorel::server::http2_internal
