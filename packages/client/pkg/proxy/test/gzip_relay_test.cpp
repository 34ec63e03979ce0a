#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "packages/client/pkg/proxy/forwarding.hpp"
#include "packages/client/pkg/proxy/test/harness.hpp"
#include "packages/client/testing/gzip.hpp"
#include "packages/client/testing/tls_client.hpp"

namespace vantorel::proxy {
namespace {

using testing::BackendRequest;
using testing::ProxyUnderTest;
using testing::RawBackend;
using vantorel::testing::RawClient;

// The chunks of a chunked body that starts at `at`; false when the framing does not parse.
bool chunks(const std::string& text, std::size_t at, std::string& body, std::size_t& largest) {
  for (;;) {
    std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) return false;
    std::size_t size = std::stoul(text.substr(at, end - at), nullptr, 16);
    at = end + 2;
    if (size == 0) return true;
    if (at + size + 2 > text.size()) return false;
    body.append(text, at, size);
    largest = std::max(largest, size);
    at += size + 2;
  }
}

// A gzip answer that a client without "Accept-Encoding: gzip" gets decoded reaches it in pieces of
// bounded size, however far a small piece of it expands: here 16 MiB of zeros, about 16 KiB
// compressed.
TEST(GzipRelay, DecodesACompressionBombInBoundedPieces) {
  const std::string zeros(16 << 20, '\0');
  const std::string bomb = vantorel::testing::Gzip(zeros);
  RawBackend backend(RawBackend::Answering([&](const BackendRequest&) {
    return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(bomb.size()) + "\r\n\r\n" + bomb;
  }));
  ProxyUnderTest proxy("localhost", backend.Url());
  RawClient client(proxy.Port(), proxy.CaFile());
  ASSERT_TRUE(client.Connected());
  client.Send("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  std::string answer = client.ReadAll();
  std::size_t headEnd = answer.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  std::string head = answer.substr(0, headEnd);
  EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
  ASSERT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;

  std::string body;
  std::size_t largest = 0;
  ASSERT_TRUE(chunks(answer, headEnd + 4, body, largest));
  EXPECT_LE(largest, forwarding::kPiece);
  EXPECT_EQ(body.size(), zeros.size());
  EXPECT_TRUE(body == zeros);
}

}  // namespace
}  // namespace vantorel::proxy
