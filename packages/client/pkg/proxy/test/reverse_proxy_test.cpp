#include "packages/client/pkg/proxy/reverse_proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "packages/client/pkg/proxy/header_rules.hpp"
#include "packages/client/testing/log_capture.hpp"

namespace vantorel::proxy {
namespace {

namespace http = boost::beast::http;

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
      {"\xFF", "\xFE", true},                  // malformed bytes read as the replacement character
      {"\xCF\xB4", "\xCF\x91", true},          // capital theta symbol / theta symbol
      {"\xE1\xBC\x88", "\xE1\xBC\x80", true},  // Greek Extended
      {"\xD4\x80", "\xD4\x81", true},          // Cyrillic Supplement
      {"\xD4\xB1\xD4\xB2", "\xD5\xA1\xD5\xA2", true},  // Armenian
      {"\xE1\x82\xA0", "\xE2\xB4\x80", true},          // Georgian capital and small an
      {"\xE1\xB2\x90", "\xE1\x83\x90", true},          // Georgian Mtavruli and Mkhedruli
      {"\xE1\x8E\xA0", "\xEA\xAD\xB0", true},          // Cherokee
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},  // Deseret
      {"\xE2\xB0\x80", "\xE2\xB0\xB0", true},          // Glagolitic
      {"\xEF\xBC\xA1", "\xEF\xBD\x81", true},          // fullwidth A / a
      {"\xE2\x84\xAA", "\xE2\x84\xAA", true},          // Kelvin sign / itself
      {"\xE2\x84\xAA", "K", true},                     // Kelvin sign / K
      {"\xC5\xBF", "\xC5\xBF", true},                  // long s / itself
      {"\xE1\x8E\xA0", "\xE1\x8E\xA1", false},         // two Cherokee letters
      {"\xD4\xB1", "\xD5\xA2", false},                 // two Armenian letters
  };
  for (const Case& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(ReverseProxy, RewritesPathAndKeepsTheClientsQuery) {
  struct Case {
    std::string targetUrl, requestTarget, outgoing;
    http::verb method = http::verb::get;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/base", "/x?a=1&b", "/base/x?a=1&b"},
      {"http://127.0.0.1:8080/base?k=v", "/x", "/base/x"},
      {"http://127.0.0.1:8080", "/a%2Fb", "/a%2Fb"},
      {"http://127.0.0.1:8080/base", "/a%2Fb", "/base/a/b"},
      {"http://127.0.0.1:8080", "/caf%c3%a9?q=%20", "/caf%c3%a9?q=%20"},
      {"http://127.0.0.1:8080", "/caf\xC3\xA9", "/caf%C3%A9"},
      {"http://127.0.0.1:8080/b%20ase/", "/x%20y", "/b%20ase/x%20y"},
      {"http://127.0.0.1:8080/app/", "/", "/app/"},
      {"http://127.0.0.1:8080", "/(x)!", "/(x)!"},
      {"http://127.0.0.1:8080/base", "/(x)", "/base/%28x%29"},
      {"http://127.0.0.1:8080", "/[x]", "/[x]"},
      {"http://127.0.0.1:8080/base", "/[x]", "/base/%5Bx%5D"},
      {"http://127.0.0.1:8080", "/a%zz%4", "/a%zz%4"},
      {"http://127.0.0.1:8080/base", "/a%zz", "/base/a%25zz"},
      {"http://127.0.0.1:8080/base", "/a%00b", "/base/a%00b"},
      {"http://127.0.0.1:8080", "/x?", "/x?"},
      {"http://127.0.0.1:8080/base", "http://other/x?y", "/base/x?y"},
      {"http://127.0.0.1:8080/base", "HTTPS://other:1/a%2Fb", "/base/a/b"},
      {"http://127.0.0.1:8080/base", "http://other?y", "/base/?y"},
      {"http://127.0.0.1:8080/base", "*", "*", http::verb::options},
      {"http://127.0.0.1:8080/base", "app.example:443", "app.example:443", http::verb::connect},
      {"http://127.0.0.1:8080/base", "[::1]:8443", "[::1]:8443", http::verb::connect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.targetUrl + " " + c.requestTarget);
    ReverseProxy proxy(boost::urls::url(*boost::urls::parse_uri_reference(c.targetUrl)));
    auto target = ParseRequestTarget(c.method, c.requestTarget);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(proxy.OutgoingTarget(*target), c.outgoing);
  }
  ReverseProxy proxy(boost::urls::url(*boost::urls::parse_uri_reference("https://[::1]:9/p")));
  EXPECT_EQ(proxy.OutgoingHost(), "[::1]:9");
}

TEST(ParseRequestTarget, AcceptsOnlyTheFormsAMethodMayUse) {
  struct Case {
    http::verb method;
    std::string target;
    std::optional<TargetForm> form;
    std::string authority;
  };
  const Case cases[] = {
      {http::verb::get, "/x?y", TargetForm::kOrigin, ""},
      {http::verb::get, "http://App.Example:8443/x", TargetForm::kAbsolute, "App.Example:8443"},
      {http::verb::get, "https://[::1]", TargetForm::kAbsolute, "[::1]"},
      {http::verb::connect, "app.example:443", TargetForm::kAuthority, "app.example:443"},
      {http::verb::options, "*", TargetForm::kAsterisk, ""},
      {http::verb::get, "hfz/x", std::nullopt, ""},
      {http::verb::get, "", std::nullopt, ""},
      {http::verb::get, "*", std::nullopt, ""},
      {http::verb::get, "app.example:443", std::nullopt, ""},
      {http::verb::get, "http:/x", std::nullopt, ""},
      {http::verb::get, "http:///x", std::nullopt, ""},
      {http::verb::get, "http://user@app.example/x", std::nullopt, ""},
      {http::verb::get, "http://app.ex\xC3\xA4mple/x", std::nullopt, ""},
      {http::verb::get, "1http://app.example/x", std::nullopt, ""},
      {http::verb::connect, "/x", std::nullopt, ""},
      {http::verb::connect, "app.example", std::nullopt, ""},
      {http::verb::connect, "http://app.example:443", std::nullopt, ""},
      {http::verb::connect, "user@app.example:443", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    auto parsed = ParseRequestTarget(c.method, c.target);
    ASSERT_EQ(parsed.has_value(), c.form.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->form, *c.form);
    EXPECT_EQ(parsed->authority, c.authority);
  }
}

TEST(HopByHop, TellsFieldsNamedInConnectionWithWorkInProportion) {
  // Many tokens naming as many fields: the named set is built once, so the
  // work grows with n log n, not with tokens times fields.
  constexpr int kCount = 20000;
  http::fields fields;
  // Spread over many Connection fields, as a field's value has a size limit.
  std::string connection;
  for (int i = 0; i < kCount; ++i) {
    connection += "X-Named-" + std::to_string(i) + ", ";
    if (i % 100 == 99) fields.insert(http::field::connection, std::exchange(connection, ""));
  }
  fields.insert(http::field::connection, "KEEP-alive");
  for (int i = 0; i < kCount; ++i) fields.insert("x-named-" + std::to_string(i), "1");
  fields.insert("X-Named-", "kept");
  fields.insert("X-Other", "kept");
  fields.insert(http::field::keep_alive, "300");
  fields.insert(http::field::te, "trailers");

  HopByHop hopByHop(fields);
  std::vector<std::string> kept;
  for (const auto& field : fields) {
    if (!hopByHop(field)) kept.emplace_back(field.name_string());
  }
  EXPECT_THAT(kept, ::testing::ElementsAre("X-Named-", "X-Other"));
  EXPECT_LT(hopByHop.Comparisons(), 100u * kCount);
}

TEST(Setup, LogsTheRunsSettingsOrFailsOnUnparsableUrls) {
  testing::LogCapture logs;
  types::RemoteConfig config{"app.example", 8443, "http://127.0.0.1:8080/base", 9000};
  ASSERT_TRUE(setup(config).ok());
  EXPECT_THAT(logs.Messages(),
              ::testing::ElementsAre("INFO Created reverse proxy server_port=8443 "
                                     "target_url=http://127.0.0.1:8080/base target_port=9000"));

  // A password in the target URL stays out of the log.
  config.TargetUrl = "http://user:secret@127.0.0.1:8080/base";
  ASSERT_TRUE(setup(config).ok());
  EXPECT_TRUE(
      logs.Contains("INFO Created reverse proxy server_port=8443 "
                    "target_url=http://user:***@127.0.0.1:8080/base target_port=9000"));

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
