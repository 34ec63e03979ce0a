#include "packages/client/pkg/proxy/reverse_proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "packages/client/testing/log_capture.hpp"

namespace vantorel::proxy {
namespace {

TEST(SingleJoiningSlash, JoinsWithExactlyOneSlash) {
  struct Case {
    std::string a, b, joined;
  };
  const Case cases[] = {
      {"/app", "/x", "/app/x"}, {"/app/", "/x", "/app/x"}, {"/app/", "/", "/app/"},
      {"/app", "/", "/app/"},   {"", "/x", "/x"},          {"", "", "/"},
      {"/app/", "x", "/app/x"}, {"/app", "x", "/app/x"},   {"/a//", "//b", "/a///b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(singleJoiningSlash(c.a, c.b), c.joined) << c.a << " " << c.b;
}

TEST(EqualFold, ComparesUnderSimpleCaseFolding) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"app.example", "APP.Example", true},
      {"app.example", "app.example.other", false},
      {"", "", true},
      {"a", "", false},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", true},  // Été / éTÉ
      {"stra\xC3\x9F"
       "e",
       "STRA\xE1\xBA\x9E"
       "E",
       true},                                                          // ß and capital sharp s
      {"\xCE\xA3\xCE\xB9\xCF\x82", "\xCF\x83\xCE\x99\xCE\xA3", true},  // Σις / σΙΣ
      {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\xBF\xD0\xA0\xD0\x98", true},  // При / пРИ
      {"\xD0\x81", "\xD1\x91", true},                                  // Ё / ё
      {"\xE2\x84\xAA", "k", true},                                     // Kelvin sign
      {"\xC5\xBF", "S", true},                                         // long s
      {"\xC4\xB0", "i", false},                                        // dotted capital I
      {"\xC4\x80", "\xC4\x81", true},                                  // Ā / ā
      {"\xC3\xA9", "e", false},
      {"\xFF", "\xFE", true},  // malformed bytes read as the replacement character
  };
  for (const Case& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(ReverseProxy, RewritesPathAndKeepsTheClientsQuery) {
  struct Case {
    std::string targetUrl, requestTarget, outgoing;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/base", "/x?a=1&b", "/base/x?a=1&b"},
      {"http://127.0.0.1:8080/base?k=v", "/x", "/base/x"},
      {"http://127.0.0.1:8080", "/a%2Fb", "/a%2Fb"},
      {"http://127.0.0.1:8080/base", "/a%2Fb", "/base/a/b"},
      {"http://127.0.0.1:8080", "/caf%c3%a9?q=%20", "/caf%c3%a9?q=%20"},
      {"http://127.0.0.1:8080/b%20ase/", "/x%20y", "/b%20ase/x%20y"},
      {"http://127.0.0.1:8080/app/", "/", "/app/"},
      {"http://127.0.0.1:8080", "/(x)!", "/(x)!"},
      {"http://127.0.0.1:8080/base", "/(x)", "/base/%28x%29"},
      {"http://127.0.0.1:8080", "/x?", "/x?"},
      {"http://127.0.0.1:8080/base", "http://other/x?y", "/base/x?y"},
  };
  for (const Case& c : cases) {
    ReverseProxy proxy(boost::urls::url(*boost::urls::parse_uri_reference(c.targetUrl)));
    EXPECT_EQ(proxy.OutgoingTarget(c.requestTarget), c.outgoing)
        << c.targetUrl << " " << c.requestTarget;
  }
  ReverseProxy proxy(boost::urls::url(*boost::urls::parse_uri_reference("https://[::1]:9/p")));
  EXPECT_EQ(proxy.OutgoingHost(), "[::1]:9");
}

TEST(Setup, LogsTheRunsSettingsOrFailsOnUnparsableUrls) {
  testing::LogCapture logs;
  types::RemoteConfig config{"app.example", 8443, "http://127.0.0.1:8080/base", 9000};
  ASSERT_TRUE(setup(config).ok());
  EXPECT_THAT(logs.Messages(),
              ::testing::ElementsAre("INFO Created reverse proxy server_port=8443 "
                                     "target_url=http://127.0.0.1:8080/base target_port=9000"));

  config.TargetUrl = "http://bad host/";
  auto failed = setup(config);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("failed to parse target URL: "));
  // Texts that parse but cannot carry requests fail per request instead.
  for (std::string text : {"", "localhost:8080"}) {
    config.TargetUrl = text;
    EXPECT_TRUE(setup(config).ok()) << text;
  }
}

}  // namespace
}  // namespace vantorel::proxy
