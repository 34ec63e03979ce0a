/*
 * Tests the test helpers themselves: the HTTPS server, certificate signing, scoped environment
 * variables, temporary directories, the waiting functions and Spawn. The server tests make real
 * libcurl requests against a server in the same process and then compare both the answer and what
 * the server recorded. The waiting and spawning tests drive an io_context by hand, so their
 * coroutines and timers advance only while the test runs that loop.
 */
#include <curl/curl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "packages/client/testing/certificate_signing.hpp"
#include "packages/client/testing/curl_client.hpp"
#include "packages/client/testing/spawn.hpp"
#include "packages/client/testing/test_ca.hpp"
#include "packages/client/testing/wait.hpp"

namespace vantorel::testing {
namespace {

// One plain libcurl GET (POST with a body) trusting only `caFile`.
CurlAnswer fetch(const std::string& url, const std::string& caFile, const std::string& body = "") {
  CurlRequest request{.url = url, .caFile = caFile};
  // An empty body leaves the field unset, which is what keeps the request a GET.
  if (!body.empty()) request.body = body;
  return CurlFetch(std::move(request));
}

TEST(HttpsTestServerTest, ServesEveryCertificateNameAndRecordsRequests) {
  TempDir dir;
  TestCa ca;
  std::string caFile = ca.WriteCertificateFile(dir.Path() + "/ca.pem");
  // The answer mixes fixed values with the request's own body, so the checks below cover both
  // directions.
  HttpsTestServer server(ca, [](const TestRequest& request) {
    return TestResponse{201, "Made", {{"X-Echo", request.method}}, "hello " + request.body, {}};
  });
  std::string port = std::to_string(server.Port());
  // The client checks the certificate against the host in the URL, so the DNS name and the IP
  // address each need a request.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    CurlAnswer got = fetch("https://" + host + ":" + port + "/a?b=c", caFile, "x=1");
    EXPECT_EQ(got.result, CURLE_OK) << host << ": " << curl_easy_strerror(got.result);
    EXPECT_EQ(got.status, 201);
    EXPECT_EQ(got.body, "hello x=1");
  }
  std::vector<TestRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/a?b=c");
  EXPECT_EQ(requests[0].version, "HTTP/1.1");
  // The body "x=1" has 3 bytes, and the odd spelling checks that header lookup ignores case.
  EXPECT_EQ(requests[0].Header("content-LENGTH"), "3");
  EXPECT_EQ(requests[0].Header("Missing"), std::nullopt);
}

TEST(HttpsTestServerTest, ForeignAuthorityIsRejectedAndPlainModeWorks) {
  TempDir dir;
  TestCa ca;
  TestCa other;
  HttpsTestServer server(ca, [](const TestRequest&) { return TestResponse{}; });
  // The server's certificate comes from `ca` while the client trusts only `other`, so the request
  // must fail in the handshake.
  CurlAnswer got = fetch(server.BaseUrl() + "/", other.WriteCertificateFile(dir.Path() + "/o.pem"));
  EXPECT_EQ(got.result, CURLE_PEER_FAILED_VERIFICATION);

  HttpsTestServer plain(
      ca,
      [](const TestRequest&) {
        return TestResponse{204, "", {}, "", {}};
      },
      false);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(plain.BaseUrl().rfind("http://localhost:", 0), 0u);
  EXPECT_EQ(fetch(plain.BaseUrl() + "/", "").status, 204);
}

TEST(HttpsTestServerTest, DestructionClosesStalledAndIdleConnections) {
  TempDir dir;
  TestCa ca;
  std::string caFile = ca.WriteCertificateFile(dir.Path() + "/ca.pem");
  CurlAnswer got;
  // Declared outside the block so that the thread can be joined after the server is gone.
  std::thread client;
  {
    HttpsTestServer server(ca, [](const TestRequest&) {
      // The hour-long delay holds the answer back, so the request is still open when the server is
      // destroyed.
      return TestResponse{200, "", {}, "", std::chrono::hours(1)};
    });
    client = std::thread([&] { got = fetch(server.BaseUrl() + "/", caFile); });
    // A request is recorded before its delay begins, so once this holds the client is waiting for
    // its answer. Without the wait the server could be gone before the client had connected.
    EXPECT_TRUE(PollUntil([&] { return !server.Requests().empty(); }));
  }
  // If the destructor left the connection open, this join would hang. It also has to precede the
  // read of `got`, which the thread writes.
  client.join();
  EXPECT_NE(got.result, CURLE_OK);
}

TEST(SignCertificateTest, EcdsaSignaturesHaveFullLengthIntegers) {
  // About one plain ECDSA P-256 signature in 128 has an r or s shorter than 32 bytes; 400
  // signatures without the retry would hold one such with a likelihood of 96%.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASSERT_NE(key, nullptr);
  ASSERT_NE(cert, nullptr);
  X509_set_version(cert, X509_VERSION_3);
  X509_set_pubkey(cert, key);
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(SignCertificate(cert, key));
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    // d2i_ECDSA_SIG moves the pointer it is given forward, so it gets a local one. The bytes still
    // belong to the certificate, while `parsed` is a new object to free.
    const unsigned char* der = ASN1_STRING_get0_data(signature);
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature));
    ASSERT_NE(parsed, nullptr);
    // BN_num_bytes ignores leading zero bytes, so an integer below 2^248 would count as 31 or
    // fewer.
    EXPECT_EQ(BN_num_bytes(ECDSA_SIG_get0_r(parsed)), 32) << i;
    EXPECT_EQ(BN_num_bytes(ECDSA_SIG_get0_s(parsed)), 32) << i;
    ECDSA_SIG_free(parsed);
    // The signature must also still verify, not just have the right length.
    ASSERT_EQ(X509_verify(cert, key), 1);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST(TestEnvironmentTest, ScopedEnvRestoresAndTempDirIsRemoved) {
  const char* name = "VANTOREL_TESTING_SCOPED";
  ::setenv(name, "old", 1);
  {
    ScopedEnv set(name, "new");
    EXPECT_STREQ(std::getenv(name), "new");
    {
      // Nesting shows that each scope restores the value it found: leaving this one brings back
      // "new", and leaving the outer one "old".
      ScopedEnv unset(name, std::nullopt);
      EXPECT_EQ(std::getenv(name), nullptr);
    }
    EXPECT_STREQ(std::getenv(name), "new");
  }
  EXPECT_STREQ(std::getenv(name), "old");
  ::unsetenv(name);

  std::string path;
  {
    TempDir dir;
    path = dir.Path();
    // A file inside means that the directory can only go away if its contents are removed too.
    std::ofstream(path + "/file") << "x";
    EXPECT_TRUE(std::filesystem::is_directory(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TestEnvironmentTest, ScopedProxyEnvClearsAndRestoresEveryProxyVariable) {
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  ::setenv("NO_PROXY", "old", 1);
  {
    // https_proxy is set outside but not listed here, so it must vanish inside the scope; NO_PROXY
    // is in both places, so it must change and then change back.
    ScopedProxyEnv env({{"HTTP_PROXY", "http://127.0.0.1:2"}, {"NO_PROXY", "new"}});
    EXPECT_EQ(std::getenv("https_proxy"), nullptr);
    EXPECT_EQ(std::getenv("HTTPS_PROXY"), nullptr);
    EXPECT_STREQ(std::getenv("HTTP_PROXY"), "http://127.0.0.1:2");
    EXPECT_STREQ(std::getenv("NO_PROXY"), "new");
  }
  EXPECT_STREQ(std::getenv("https_proxy"), "http://127.0.0.1:1");
  EXPECT_STREQ(std::getenv("NO_PROXY"), "old");
  // The scope set this variable itself, so leaving it must unset it again. The check relies on the
  // process having started without HTTP_PROXY.
  EXPECT_EQ(std::getenv("HTTP_PROXY"), nullptr);
  ::unsetenv("https_proxy");
  ::unsetenv("NO_PROXY");
  // PATH is not a proxy variable, so the constructor must refuse it.
  EXPECT_THROW(ScopedProxyEnv({{"PATH", "/"}}), std::invalid_argument);
}

TEST(WaitTest, WaitsForTheConditionAndGivesUpAtTheLimit) {
  using namespace std::chrono_literals;
  std::atomic<bool> set{false};
  // The flag is set from another thread, so it has to be atomic and PollUntil has to look at it
  // repeatedly.
  std::thread setter([&] { set = true; });
  EXPECT_TRUE(PollUntil([&] { return set.load(); }));
  setter.join();
  EXPECT_FALSE(PollUntil([] { return false; }, 20ms));

  boost::asio::io_context io;
  bool fired = false;
  // The timer's handler runs only while the loop does, so `fired` can become true only if
  // RunLoopUntil really drives `io`.
  boost::asio::steady_timer timer(io, 5ms);
  timer.async_wait([&](boost::system::error_code) { fired = true; });
  EXPECT_TRUE(RunLoopUntil(io, [&] { return fired; }));
  EXPECT_FALSE(RunLoopUntil(
      io, [] { return false; }, 20ms));

  // An empty optional means the coroutine has not got that far, which differs from a wait that
  // returned false.
  std::optional<bool> awaited, expired;
  // Named: the coroutine reaches the captures through the lambda, which must outlive it.
  auto waiter = [&]() -> boost::asio::awaitable<void> {
    awaited = co_await AwaitUntil([&] { return fired; });
    expired = co_await AwaitUntil([] { return false; }, 20ms);
  };
  Spawn(io, waiter());
  // `expired` is assigned last, so once it has a value `awaited` has one too.
  EXPECT_TRUE(RunLoopUntil(io, [&] { return expired.has_value(); }));
  EXPECT_EQ(awaited, true);
  EXPECT_EQ(expired, false);
}

TEST(SpawnTest, AnEscapedExceptionFailsTheTest) {
  boost::asio::io_context io;
  bool ran = false;
  // The flag is a parameter and not a capture, so the coroutine frame holds the reference itself
  // and does not depend on the lambda object.
  auto quiet = [](bool& flag) -> boost::asio::awaitable<void> {
    flag = true;
    co_return;
  };
  auto failing = []() -> boost::asio::awaitable<void> {
    // The co_return after the throw is never reached, but it makes this a coroutine: the exception
    // then arises when the loop runs the task and not at the call.
    throw std::runtime_error("backend stub broke");
    co_return;
  };
  Spawn(io, quiet(ran));
  io.run();
  EXPECT_TRUE(ran);
  // The macro intercepts the failure Spawn reports and passes only if its message contains the
  // given text. The loop ran out of work above, so it is restarted before it runs again.
  EXPECT_NONFATAL_FAILURE(
      {
        Spawn(io, failing());
        io.restart();
        io.run();
      },
      "a test task ended with an exception: backend stub broke");
}

}  // namespace
}  // namespace vantorel::testing
