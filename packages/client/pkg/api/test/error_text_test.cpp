#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "packages/client/pkg/api/http.hpp"
#include "packages/client/testing/test_ca.hpp"

namespace vantorel::api {
namespace {

using testing::HttpsTestServer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestCa;
using testing::TestRequest;
using testing::TestResponse;

// Every URL with a password that reaches an error text, whether the caller's,
// a redirect's or a proxy setting's, shows the password masked.
TEST(HttpClientErrorText, NeverHoldsAUrlsPassword) {
  TempDir dir;
  TestCa ca;
  ScopedEnv trust("SSL_CERT_FILE", ca.WriteCertificateFile(dir.Path() + "/ca.pem"));
  // Redirects /to/<n> to the n-th of the URLs below.
  const std::vector<std::string> locations = {"https://user:secret@127.0.0.1:1/next",
                                              "ftp://user:secret@127.0.0.1/file"};
  HttpsTestServer server(ca, [&](const TestRequest& request) {
    std::size_t n = std::stoul(request.target.substr(4));
    return TestResponse{302, "", {{"Location", locations.at(n)}}, "", {}};
  });
  // 127.0.0.1 by its IPv4-mapped address, which the client does not exempt from the proxy as
  // loopback: the proxy settings apply, and a call that went direct would stay on this machine.
  const std::string remote = "https://[::ffff:127.0.0.1]:1/api";
  struct Case {
    std::string name;
    std::string proxy;  // HTTPS_PROXY
    std::string url;
    std::string shown;  // what the error text must hold instead of the password
  } cases[] = {
      {"request", "", "https://user:secret@127.0.0.1:1/api",
       "\"https://user:***@127.0.0.1:1/api\""},
      {"request with scheme refused", "", "gopher://user:secret@host/", "gopher://user:***@host/"},
      {"redirect", "", server.BaseUrl() + "/to/0", "https://user:***@127.0.0.1:1/next"},
      {"redirect with scheme refused", "", server.BaseUrl() + "/to/1",
       "ftp://user:***@127.0.0.1/file"},
      {"proxy with a bad port", "http://user:secret@127.0.0.1:99999", remote,
       "http://user:***@127.0.0.1:99999"},
      {"proxy with an unsupported scheme", "ftp://user:secret@127.0.0.1:2121", remote,
       "user:***@127.0.0.1:2121"},
      {"proxy without scheme", "user:secret@127.0.0.1:99999", remote, "user:***@127.0.0.1:99999"},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> proxy;
    if (!c.proxy.empty()) proxy.emplace_back("HTTPS_PROXY", c.proxy);
    testing::ScopedProxyEnv env(proxy);
    HttpOptions options;
    options.ExchangeTimeout = std::chrono::seconds(2);
    HttpClient client({}, options);
    errors::Result<Reply> reply = client.Do("GET", c.url);
    ASSERT_FALSE(reply.ok()) << c.name;
    const std::string& text = reply.error().Message();
    EXPECT_EQ(text.find("secret"), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(text.find(c.shown), std::string::npos) << c.name << ": " << text;
  }
}

}  // namespace
}  // namespace vantorel::api
