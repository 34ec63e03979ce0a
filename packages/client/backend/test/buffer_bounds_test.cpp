#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "packages/client/backend/exchange.hpp"
#include "packages/client/backend/test/run_coroutine.hpp"
#include "packages/client/backend/test/scripted_backend.hpp"
#include "packages/client/backend/transport.hpp"
#include "packages/client/coro/nothrow.hpp"
#include "packages/client/testing/gzip.hpp"
#include "packages/client/testing/spawn.hpp"

namespace vantorel::backend {
namespace {

using tcp = asio::ip::tcp;
using test::ScriptedBackend;

// What bounded decoding gave: the output, the largest piece, and the first error's text.
struct Decoded {
  std::string output;
  std::size_t largestPiece = 0;
  std::string error;
};

// Decodes `input` taken in pieces of `piece` bytes, asking for at most `limit` bytes at a time.
Decoded decodeBounded(std::string_view input, std::size_t piece, std::size_t limit) {
  GzipDecoder decoder;
  Decoded decoded;
  std::string out;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    decoder.Take(input.substr(at, piece));
    for (;;) {
      out.clear();
      if (auto error = decoder.Next(out, limit)) {
        decoded.error = error.Message();
        return decoded;
      }
      if (out.empty()) break;
      decoded.largestPiece = std::max(decoded.largestPiece, out.size());
      decoded.output += out;
    }
  }
  if (auto error = decoder.Finish()) decoded.error = error.Message();
  return decoded;
}

TEST(GzipDecoderBoundsTest, HandsOutNoPieceLargerThanAsked) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 97) + "\n";
  // A compression bomb: 64 MiB of zeros in about 64 KiB.
  const std::string zeros(64 << 20, '\0');
  const std::string bomb = testing::Gzip(zeros);
  struct Case {
    std::string name, input, expected;
    std::size_t piece, limit;
  } cases[] = {
      {"two members, a byte at a time", testing::Gzip("hello, ") + testing::Gzip("world"),
       "hello, world", 3, 1},
      {"text", testing::Gzip(text), text, 7, 1000},
      {"a compression bomb", bomb, zeros, 16 << 10, 64 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded decoded = decodeBounded(c.input, c.piece, c.limit);
    EXPECT_EQ(decoded.error, "");
    EXPECT_LE(decoded.largestPiece, c.limit);
    EXPECT_EQ(decoded.output.size(), c.expected.size());
    EXPECT_TRUE(decoded.output == c.expected);
  }
  std::string corrupt = bomb;
  corrupt[corrupt.size() / 2] ^= 0x5a;
  EXPECT_NE(decodeBounded(corrupt, 16 << 10, 64 << 10).error, "");
}

using test::run;

// One GET through `connection`: the answer's body; `reusable` tells whether the connection may be
// kept. A failure throws.
asio::awaitable<std::string> get(Connection& connection, bool& reusable) {
  std::shared_ptr<Exchange> exchange = Exchange::Open(connection);
  RequestHead head;
  head.method = "GET";
  head.target = "/";
  head.scheme = "http";
  head.authority = "127.0.0.1";
  if (auto ec = co_await exchange->WriteHead(head, /*flush=*/true)) {
    throw std::runtime_error("write: " + ec.message());
  }
  if (auto ec = co_await exchange->ReadHead()) throw std::runtime_error("head: " + ec.message());
  std::string body;
  for (;;) {
    auto [ec, piece] = co_await exchange->ReadBody();
    if (ec) throw std::runtime_error("body: " + ec.message());
    if (piece.size() == 0) break;
    body.append(static_cast<const char*>(piece.data()), piece.size());
  }
  reusable = exchange->Reusable();
  co_return body;
}

// A connection that carried an answer with a large head (here 512 KiB of fields, within the head
// limit) goes back to the pool with a read buffer of its normal size, whichever way the body came.
TEST(KeptBufferTest, APooledConnectionKeepsAReadBufferOfItsNormalSize) {
  std::string fields;
  for (int i = 0; i < 512; ++i) {
    fields += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'x') + "\r\n";
  }
  const std::string large(200 << 10, 'y');
  struct Case {
    std::string name, answer, body;
  } cases[] = {
      {"a body that came with the head",
       "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: 5\r\n\r\nhello", "hello"},
      {"a chunked body",
       "HTTP/1.1 200 OK\r\n" + fields + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "hello"},
      {"a large body of declared length",
       "HTTP/1.1 200 OK\r\n" + fields + "Content-Length: " + std::to_string(large.size()) +
           "\r\n\r\n" + large,
       large},
  };
  const std::string small = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  std::vector<std::string> answers;
  for (const Case& c : cases) {
    answers.push_back(c.answer);
    answers.push_back(small);
  }

  asio::io_context io;
  ScriptedBackend backend(io, answers);
  Transport transport(io.get_executor());
  Target target{"http", "127.0.0.1", backend.Port()};
  run(io, [&]() -> asio::awaitable<void> {
    auto acquired = co_await transport.Acquire(target);
    if (!acquired.ok()) throw std::runtime_error(acquired.error().Message());
    std::unique_ptr<Connection> connection = std::move(*acquired);
    Connection* kept = connection.get();
    EXPECT_EQ(kept->ReadAhead().capacity(), Connection::kReadSize);
    for (const Case& c : cases) {
      for (const std::string& body : {c.body, std::string("ok")}) {
        SCOPED_TRACE(c.name + (body == "ok" ? ", then a small answer" : ""));
        bool reusable = false;
        std::string got = co_await get(*connection, reusable);
        EXPECT_TRUE(got == body);
        EXPECT_TRUE(reusable);
        transport.Release(std::move(connection), reusable);
        auto again = co_await transport.Acquire(target);
        if (!again.ok()) throw std::runtime_error(again.error().Message());
        connection = std::move(*again);
        EXPECT_EQ(connection.get(), kept);
        EXPECT_EQ(connection->ReadAhead().capacity(), Connection::kReadSize);
      }
    }
    transport.Release(std::move(connection), false);
  });
}

}  // namespace
}  // namespace vantorel::backend
