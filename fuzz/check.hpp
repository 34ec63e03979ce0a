#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vantorel::fuzz {

// A broken property: says which and aborts, so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void Check(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) Fail(what, detail);
}

// Waits of the harnesses for their own event loop, bounded so that a hang is
// a finding rather than a stuck run.
inline constexpr int kHangSeconds = 10;

}  // namespace vantorel::fuzz
