// libFuzzer target for the record codec. For every record type it feeds the
// input to the readers and checks that they never crash and that whatever
// they accept survives a write and a second read unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

#include "packages/client/pkg/types/json.hpp"

namespace {

using namespace vantorel::types;

[[noreturn]] void failCheck(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Written text never holds raw control characters or raw '<', '>', '&'.
void checkWritten(std::string_view json) {
  for (char c : json) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == '&') {
      failCheck("unescaped character in written text", json);
    }
  }
}

template <typename R>
void checkRecord(std::string_view text) {
  R record;
  const bool whole = !FromJson(text, record);
  if constexpr (std::is_same_v<R, LocalConfig> || std::is_same_v<R, RemoteConfig>) {
    // A whole document is also a valid first value, with the same result.
    R prefixRecord;
    const bool prefix = !FromJsonPrefix(text, prefixRecord);
    if (whole && (!prefix || !(prefixRecord == record))) {
      failCheck("prefix reader disagrees", text);
    }
  }
  if (!whole) return;

  const std::string json = ToJson(record);
  checkWritten(json);
  R again;
  if (const auto err = FromJson(json, again)) failCheck(err.Message().c_str(), json);
  if (!(again == record)) failCheck("record changed on a round trip", json);
  if (ToJson(again) != json) failCheck("written text changed on a round trip", json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkRecord<LocalConfig>(text);
  checkRecord<RemoteConfig>(text);
  checkRecord<Certificates>(text);
  checkRecord<Event>(text);
  return 0;
}
