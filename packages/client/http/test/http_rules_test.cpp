#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/client/http/ascii.hpp"
#include "packages/client/http/date.hpp"
#include "packages/client/http/head.hpp"
#include "packages/client/http/header_sets.hpp"

namespace vantorel::http {
namespace {

TEST(HeaderSets, TellTheProxysAndHttp2sConnectionFieldsApart) {
  struct Case {
    std::string_view name;
    bool hopByHop, http2, http2Request;
  };
  const Case cases[] = {
      {"connection", true, true, true},
      {"keep-alive", true, true, true},
      {"proxy-connection", true, true, true},
      {"transfer-encoding", true, true, true},
      {"upgrade", true, true, true},
      // Legal in HTTP/2, dropped by a proxy.
      {"te", true, false, false},
      {"trailer", true, false, false},
      {"proxy-authenticate", true, false, false},
      {"proxy-authorization", true, false, false},
      // ":authority" carries it in an HTTP/2 request.
      {"host", false, false, true},
      // Ordinary fields, including ones a prefix or a length away from a member.
      {"content-length", false, false, false},
      {"connectionx", false, false, false},
      {"upgrade-insecure-requests", false, false, false},
      {"keep-alivf", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsHopByHop(c.name), c.hopByHop) << c.name;
    EXPECT_EQ(IsHttp2ConnectionSpecific(c.name), c.http2) << c.name;
    EXPECT_EQ(IsLeftOutOfHttp2Request(c.name), c.http2Request) << c.name;
  }
  // The proxy's set is told in any case; the HTTP/2 sets take the names lowered.
  EXPECT_TRUE(IsHopByHop("Transfer-Encoding"));
  EXPECT_TRUE(IsHopByHop("PROXY-AUTHORIZATION"));
  EXPECT_TRUE(IsHopByHop("Te"));
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ToLower("Content-TYPE: A-Z@[`{"), "content-type: a-z@[`{");
  // Bytes of other characters stay as they are ("Ä" in UTF-8 and Latin-1).
  EXPECT_EQ(ToLower("\xC3\x84\xC4"), "\xC3\x84\xC4");
  struct Case {
    std::string_view a, b;
    int order;
  };
  const Case cases[] = {
      {"Keep-Alive", "keep-alive", 0},
      {"", "", 0},
      {"abc", "ABD", -1},
      {"ABD", "abc", 1},
      {"ab", "ABC", -1},
      {"b", "A", 1},
      {"@", "`", -1},
      {"\xC4", "\xE4", -1},  // not letters: unequal
  };
  for (const Case& c : cases) {
    int order = CompareIgnoreCase(c.a, c.b);
    EXPECT_EQ((order > 0) - (order < 0), c.order) << c.a << " " << c.b;
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.order == 0) << c.a << " " << c.b;
  }
}

TEST(Date, IsTheFixedFormatInUtc) {
  EXPECT_EQ(FormatDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(FormatDate(1798761599), "Thu, 31 Dec 2026 23:59:59 GMT");
  // The cached value is the current second's.
  std::time_t before = std::time(nullptr);
  std::string now(DateNow());
  std::time_t after = std::time(nullptr);
  EXPECT_TRUE(now == FormatDate(before) || now == FormatDate(after)) << now;
}

struct Field {
  std::string n, v;
  std::string_view name_string() const { return n; }
  std::string_view value() const { return v; }
};

TEST(Head, WritesFieldLinesAndTheLastChunk) {
  const std::vector<Field> fields = {{"Content-Type", "text/plain"}, {"X-Empty", ""}};
  std::string head;
  AppendStatusLine(head, 404, "Not Found");
  AppendFields(head, fields);
  head += "\r\n";
  EXPECT_EQ(head, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nX-Empty: \r\n\r\n");
  EXPECT_EQ(FieldLinesSize(fields), head.size() - 24 - 2);

  std::string unknown;
  AppendStatusLine(unknown, 599, "");
  EXPECT_EQ(unknown, "HTTP/1.1 599 \r\n");

  EXPECT_EQ(LastChunk<std::vector<Field>>(nullptr), "0\r\n\r\n");
  EXPECT_EQ(LastChunk(&fields), "0\r\nContent-Type: text/plain\r\nX-Empty: \r\n\r\n");
}

}  // namespace
}  // namespace vantorel::http
