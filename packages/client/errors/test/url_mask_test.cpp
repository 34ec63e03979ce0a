#include "packages/client/errors/url_mask.hpp"

#include <gtest/gtest.h>

namespace vantorel::errors {
namespace {

TEST(MaskUrlPassword, HidesOnlyThePassword) {
  struct Case {
    std::string url, masked;
  } cases[] = {
      {"https://user:secret@host/path", "https://user:***@host/path"},
      {"http://user:secret@127.0.0.1:99999", "http://user:***@127.0.0.1:99999"},
      {"ftp://user:secret@proxy:21", "ftp://user:***@proxy:21"},
      // Not a URL at all: the user information is still found by its "@".
      {"user:secret@127.0.0.1:3128", "user:***@127.0.0.1:3128"},
      // The last "@" before the path ends the user information.
      {"http://user:se@cr:et@host/a@b", "http://user:***@host/a@b"},
      {"http://:secret@host", "http://:***@host"},
      {"http://user:@host", "http://user:***@host"},
      // Nothing to hide.
      {"https://user@host/path", "https://user@host/path"},
      {"https://host:8443/a:b@c", "https://host:8443/a:b@c"},
      {"https://host/", "https://host/"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskUrlPassword(c.url), c.masked) << c.url;
}

TEST(MaskUrlPasswords, HidesThePasswordOfEveryUrlInAText) {
  struct Case {
    std::string text, masked;
  } cases[] = {
      {"Unsupported proxy syntax in 'http://user:secret@127.0.0.1:99999'",
       "Unsupported proxy syntax in 'http://user:***@127.0.0.1:99999'"},
      {"from \"https://a:one@x/p\" to https://b:two@y:1/q done",
       "from \"https://a:***@x/p\" to https://b:***@y:1/q done"},
      {"dial tcp 127.0.0.1:9: connect: refused (user@example.com)",
       "dial tcp 127.0.0.1:9: connect: refused (user@example.com)"},
      {"https://user:secret@host", "https://user:***@host"},
      {"no url here", "no url here"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskUrlPasswords(c.text), c.masked) << c.text;
}

}  // namespace
}  // namespace vantorel::errors
