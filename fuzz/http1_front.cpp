// libFuzzer target: a client's bytes to the proxy's HTTP/1.1 front (see front.hpp).

#include <cstddef>
#include <cstdint>

#include "fuzz/front.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantorel::fuzz::RunFront(vantorel::fuzz::FrontProtocol::kHttp1, data, size);
  return 0;
}
