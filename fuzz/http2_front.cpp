// libFuzzer target: a client's bytes to the proxy's HTTP/2 front (see front.hpp).

#include <cstddef>
#include <cstdint>

#include "fuzz/front.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantorel::fuzz::RunFront(vantorel::fuzz::FrontProtocol::kHttp2, data, size);
  return 0;
}
