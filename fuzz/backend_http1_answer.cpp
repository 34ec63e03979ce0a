// libFuzzer target: a backend's answer over HTTP/1.1 to the backend transport
// (see backend_answer.hpp).

#include <cstddef>
#include <cstdint>

#include "fuzz/backend_answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantorel::fuzz::RunBackendAnswer(vantorel::fuzz::BackendProtocol::kHttp1, data, size);
  return 0;
}
