#include "packages/client/pkg/types/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>

namespace vantorel::types {
namespace {

using namespace std::string_literals;

using AnyRecord = std::variant<LocalConfig, RemoteConfig, Certificates, Event>;

std::string toJson(const AnyRecord& record) {
  return std::visit([](const auto& r) { return ToJson(r); }, record);
}

const std::string kFffd = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr std::uint64_t kMaxPort = std::numeric_limits<std::uint64_t>::max();

struct WriteCase {
  const char* name;
  AnyRecord record;
  std::string json;
  // False where the record holds bytes that are not UTF-8: they read back as
  // U+FFFD, not as themselves.
  bool readsBack = true;
};

TEST(JsonTest, WritesCompactObjectsInFieldOrderWithExactEscapes) {
  const WriteCase cases[] = {
      {"empty remote config", RemoteConfig{},
       R"({"server_name":"","server_port":0,"target_url":"","target_port":0})"},
      {"start event", Event{"info", "proxy.start", "Proxy service has started"},
       R"({"eventType":"info","code":"proxy.start","details":"Proxy service has started"})"},
      {"empty event", Event{}, R"({"eventType":"","code":"","details":""})"},
      {"local config", LocalConfig{"abc"}, R"({"api_key":"abc"})"},
      {"'<' in a key", LocalConfig{"a<c"}, R"({"api_key":"a\u003cc"})"},
      {"query in the target url",
       RemoteConfig{"intranet.example", 443, "http://10.0.0.5/app?x=1&y=2", 8080},
       R"({"server_name":"intranet.example","server_port":443,)"
       R"("target_url":"http://10.0.0.5/app?x=1\u0026y=2","target_port":8080})"},
      {"ports beyond 16 bits", RemoteConfig{"", kMaxPort, "", 65536},
       R"({"server_name":"","server_port":18446744073709551615,)"
       R"("target_url":"","target_port":65536})"},
      {"pem text",
       Certificates{"-----BEGIN CERTIFICATE-----\nMIIB/+x=\n-----END CERTIFICATE-----\n", "k"},
       R"({"certificate":"-----BEGIN CERTIFICATE-----\nMIIB/+x=\n-----END CERTIFICATE-----\n",)"
       R"("private_key":"k"})"},
      {"escapes and raw characters",
       Event{"\"\\\b\f\n\r\t", "\0\x01\x1f\x7f <>&"s,
             "\xC3\xA9/\xF0\x9F\x98\x80\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA"},
       R"({"eventType":"\"\\\b\f\n\r\t","code":"\u0000\u0001\u001f)"
       "\x7f"
       R"( \u003c\u003e\u0026","details":")"
       "\xC3\xA9/\xF0\x9F\x98\x80"
       R"(\u2028\u2029)"
       "\xE2\x80\xAA"
       R"("})"},
      {"bytes that are not utf-8",
       Certificates{"a\xFF-", "\xE2\x82x\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80\xF0\x9F\x98"},
       R"({"certificate":"a\ufffd-","private_key":"\ufffd\ufffdx\ufffd\ufffd\ufffd\ufffd\ufffd)"
       R"(\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd"})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toJson(c.record), c.json);
    if (!c.readsBack) continue;
    AnyRecord back = c.record;
    const errors::Error err = std::visit(
        [&](auto& r) {
          r = {};
          return FromJson(c.json, r);
        },
        back);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(back == c.record) << toJson(back);
  }
  EXPECT_EQ(ToJson(Event{"info", "proxy.start", "Proxy service has started"}).size(), 79u);
}

enum class Extent { kWholeText, kFirstValue };

struct ReadCase {
  const char* name;
  std::string text;
  // The expected record; on an expected error only its type counts.
  AnyRecord want;
  // A part of the expected error text; empty when no error is expected.
  std::string error = "";
  Extent extent = Extent::kWholeText;
};

errors::Error decode(const ReadCase& c, AnyRecord& got) {
  return std::visit(
      [&](const auto& want) -> errors::Error {
        using R = std::decay_t<decltype(want)>;
        R record;
        errors::Error err;
        if (c.extent == Extent::kWholeText) {
          err = FromJson(c.text, record);
        } else if constexpr (std::is_same_v<R, LocalConfig> || std::is_same_v<R, RemoteConfig>) {
          err = FromJsonPrefix(c.text, record);
        } else {
          ADD_FAILURE() << "no prefix reader for this record";
        }
        got = record;
        return err;
      },
      c.want);
}

TEST(JsonTest, ReadsRecords) {
  const ReadCase cases[] = {
      // Key matching.
      {"key in capitals", R"({"API_KEY":"k1"})", LocalConfig{"k1"}},
      {"key given twice", R"({"api_key":"first","api_key":"second"})", LocalConfig{"second"}},
      {"later folded key beats earlier exact key", R"({"api_key":"exact","API_KEY":"folded"})",
       LocalConfig{"folded"}},
      {"escaped key", R"({"api\u005fkey":"k"})", LocalConfig{"k"}},
      {"kelvin sign folds to k", R"({"API_\u212aEY":"k"})", LocalConfig{"k"}},
      {"long s folds to s",
       "{\"\xC5\xBF"
       R"(erver_NAME":"h"})",
       RemoteConfig{"h", 0, "", 0}},
      {"dotless i is not i", R"({"ap\u0131_key":"k"})", LocalConfig{}},
      {"camel-case key ignoring case", R"({"EVENTTYPE":"info","Code":"c","details":"d"})",
       Event{"info", "c", "d"}},
      {"unknown keys with nested values",
       R"({"extra":{"a":[1,-2.5E+3,0.5e-1,true,false,null,"x\"]",{}],"b":[]},)"
       R"("api_key":"k","more":"\u00e9"})",
       LocalConfig{"k"}},
      // Missing values and null.
      {"empty object", "{}", LocalConfig{}},
      {"null field", R"({"api_key":null})", LocalConfig{}},
      {"null after a value keeps the value", R"({"api_key":"a","api_key":null})", LocalConfig{"a"}},
      {"null local config", "null", LocalConfig{}},
      {"null remote config", " null ", RemoteConfig{}},
      {"missing keys", R"({"server_name":"h","target_port":null})", RemoteConfig{"h", 0, "", 0}},
      {"white space around", " \t\r\n{ \"api_key\" :\n\"k\" , \"x\" : 1 }\r\n ", LocalConfig{"k"}},
      // Ports.
      {"full remote config",
       R"({"server_name":"intranet.example","server_port":443,)"
       R"("target_url":"http://10.0.0.5:8080/app?x=1\u0026y=2","target_port":8080})",
       RemoteConfig{"intranet.example", 443, "http://10.0.0.5:8080/app?x=1&y=2", 8080}},
      {"port above 65535", R"({"server_port":70000})", RemoteConfig{"", 70000, "", 0}},
      {"largest port", R"({"target_port":18446744073709551615,"server_port":0})",
       RemoteConfig{"", 0, "", kMaxPort}},
      // Strings.
      {"escapes", R"({"certificate":"\"\\\/\b\f\n\r\t\u0041\u00E9\ud83d\ude00\u2028\u0000"})",
       Certificates{"\"\\/\b\f\n\r\tA\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8\0"s, ""}},
      {"unpaired surrogates", R"({"certificate":"\ud800|\udc00|\ud800\u0041|\ud83d\ud83d\ude00"})",
       Certificates{kFffd + "|" + kFffd + "|" + kFffd + "A|" + kFffd + "\xF0\x9F\x98\x80", ""}},
      {"bytes that are not utf-8", "{\"certificate\":\"a\xFF-\xC0\xAF\xC3\xA9\x7f\"}",
       Certificates{"a" + kFffd + "-" + kFffd + kFffd + "\xC3\xA9\x7f", ""}},

      // Wrong types.
      {"port as string", R"({"server_port":"443"})", RemoteConfig{},
       R"(json: cannot decode string into port field "server_port")"},
      {"negative port", R"({"server_port":-1})", RemoteConfig{}, R"(port field "server_port")"},
      {"negative zero port", R"({"server_port":-0})", RemoteConfig{}, "port field"},
      {"port with fraction", R"({"server_port":443.0})", RemoteConfig{}, "port field"},
      {"port with exponent", R"({"target_port":4.43e2})", RemoteConfig{},
       R"(port field "target_port")"},
      {"port beyond 64 bits", R"({"server_port":18446744073709551616})", RemoteConfig{},
       "port field"},
      {"port as boolean", R"({"server_port":true})", RemoteConfig{}, "boolean into port field"},
      {"port as array", R"({"server_port":[443]})", RemoteConfig{}, "array into port field"},
      {"port as object", R"({"server_port":{}})", RemoteConfig{}, "object into port field"},
      {"text as number", R"({"server_name":1})", RemoteConfig{},
       R"(json: cannot decode number into text field "server_name")"},
      {"text as boolean", R"({"api_key":false})", LocalConfig{}, "boolean into text field"},
      {"text as array", R"({"api_key":["a"]})", LocalConfig{}, "array into text field"},
      {"text as object", R"({"details":{"a":"b"}})", Event{}, "object into text field"},
      {"array as record", "[]", LocalConfig{}, "json: cannot decode array into LocalConfig"},
      {"string as record", R"("k")", Certificates{}, "string into Certificates"},
      {"number as record", "1", RemoteConfig{}, "number into RemoteConfig"},
      {"boolean as record", "true", Event{}, "boolean into Event"},

      // Syntax.
      {"empty text", "", LocalConfig{}, "json: unexpected end of input"},
      {"only white space", " \r\n\t", LocalConfig{}, "json: unexpected end of input"},
      {"unterminated object", R"({"api_key":"a")", LocalConfig{}, "unexpected end of input"},
      {"unterminated string", R"({"api_key":"a)", LocalConfig{}, "unexpected end of input"},
      {"trailing comma", R"({"api_key":"a",})", LocalConfig{},
       "json: invalid character '}' at offset 15"},
      {"single quotes", "{'api_key':'a'}", LocalConfig{}, "at offset 1"},
      {"missing colon", R"({"api_key" "a"})", LocalConfig{}, "expected ':'"},
      {"byte-order mark", "\xEF\xBB\xBF{}", LocalConfig{}, "json: invalid byte 0xef at offset 0"},
      {"text after the value", R"({"api_key":"a"}x)", LocalConfig{},
       "json: invalid character 'x' after top-level value at offset 15"},
      {"second object", R"({"api_key":"a"} {"api_key":"b"})", LocalConfig{},
       "after top-level value"},
      {"leading zero", R"({"server_port":0443})", RemoteConfig{}, "invalid character '4'"},
      {"invalid escape", R"({"api_key":"\x"})", LocalConfig{}, "invalid character 'x'"},
      {"bad unicode escape", R"({"api_key":"\u12g4"})", LocalConfig{}, "invalid character 'g'"},
      {"raw control character", "{\"api_key\":\"a\tb\"}", LocalConfig{},
       "invalid byte 0x09 at offset 13"},
      {"bad nested unknown value", R"({"extra":[1,{"a":2}}]})", LocalConfig{},
       "expected ',' or ']'"},
      {"bad literal", R"({"extra":tru})", LocalConfig{}, "expected 'true'"},
      {"bare minus", R"({"extra":-})", LocalConfig{}, "expected a digit"},
      {"fraction without digits", R"({"extra":1.})", LocalConfig{}, "expected a digit"},
      {"not a number", R"({"extra":NaN})", LocalConfig{}, "expected a value"},
      {"syntax error after a wrong type", R"({"server_port":"443",})", RemoteConfig{},
       "invalid character '}'"},

      // First value only.
      {"second object ignored", R"({"api_key":"a"}{"api_key":"b"})", LocalConfig{"a"}, "",
       Extent::kFirstValue},
      {"white space, then garbage after the value",
       "\r\n\t {\"server_name\":\"h\"}\n\0\xFF garbage"s, RemoteConfig{"h", 0, "", 0}, "",
       Extent::kFirstValue},
      {"null then text", "null trailing", LocalConfig{}, "", Extent::kFirstValue},
      {"prefix: byte-order mark", "\xEF\xBB\xBF{\"api_key\":\"a\"}", LocalConfig{},
       "json: invalid byte 0xef at offset 0", Extent::kFirstValue},
      {"prefix: empty text", "", LocalConfig{}, "json: unexpected end of input",
       Extent::kFirstValue},
      {"prefix: only white space", "  \n\t\r", RemoteConfig{}, "json: unexpected end of input",
       Extent::kFirstValue},
      {"prefix: truncated value", R"({"server_name":"h","server_port":44)", RemoteConfig{},
       "json: unexpected end of input", Extent::kFirstValue},
      {"prefix: wrong type", R"({"server_port":-1} x)", RemoteConfig{}, "port field",
       Extent::kFirstValue},
      {"prefix: number as record", "5 {}", LocalConfig{}, "number into LocalConfig",
       Extent::kFirstValue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnyRecord got;
    const errors::Error err = decode(c, got);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(got == c.want) << toJson(got) << " != " << toJson(c.want);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    }
  }
}

TEST(JsonTest, DecodingStartsFromAnEmptyRecord) {
  RemoteConfig record{"stale", 1, "stale", 2};
  ASSERT_FALSE(FromJson(R"({"server_port":443})", record));
  EXPECT_EQ(record, (RemoteConfig{"", 443, "", 0}));

  LocalConfig local{"stale"};
  ASSERT_FALSE(FromJsonPrefix("null", local));
  EXPECT_EQ(local, LocalConfig{});
}

TEST(JsonTest, DeeplyNestedUnknownValuesDoNotExhaustTheStack) {
  const std::size_t depth = 100000;
  std::string nested;
  for (std::size_t k = 0; k < depth; ++k) nested += "[{\"a\":";
  nested += "1";
  for (std::size_t k = 0; k < depth; ++k) nested += "}]";

  LocalConfig record;
  EXPECT_FALSE(FromJson(R"({"extra":)" + nested + R"(,"api_key":"k"})", record));
  EXPECT_EQ(record.ApiKey, "k");

  const errors::Error err =
      FromJson(R"({"extra":)" + nested.substr(0, nested.size() - 1) + "}", record);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("expected ',' or ']'"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace vantorel::types
