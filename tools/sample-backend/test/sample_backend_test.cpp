/*
 * Runs a SampleBackend on loopback and checks its replies from the client side. The fixture starts
 * a server for each test on a port the system picks and builds the base URL from it. HTTP checks
 * go through libcurl by way of get(), while the WebSocket check drives a Beast stream directly.
 * The client calls block, so the server must make progress on its own loop.
 */
#include "tools/sample-backend/sample_backend.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace vantorel::devtools {
namespace {

using ::testing::HasSubstr;
namespace asio = boost::asio;
namespace beast = boost::beast;

struct Reply {
  long status = 0;
  std::string contentType;
  std::string body;
};

// A failed transfer is a non-fatal test failure: the caller still gets a Reply, with status 0 if
// no response code arrived.
Reply get(const std::string& url, const std::vector<std::string>& headers = {}) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // The unary plus turns the lambda into a plain function pointer, which a variadic call needs.
  // libcurl passes a size of 1, so n is the byte count; returning a different number would abort
  // the transfer.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, n);
        return n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  CURLcode code = curl_easy_perform(curl);
  EXPECT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  char* type = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
  // The string belongs to the handle, so it is copied before cleanup; it is null when the reply
  // had no Content-Type.
  if (type) reply.contentType = type;
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

class SampleBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zero interval keeps the event stream test from waiting between events.
    auto backend = SampleBackend::Start({asio::ip::make_address("127.0.0.1"), 0},
                                        std::chrono::milliseconds(0));
    ASSERT_TRUE(backend.ok()) << backend.error().Message();
    backend_ = std::move(*backend);
    base_ = "http://127.0.0.1:" + std::to_string(backend_->Port());
  }

  std::unique_ptr<SampleBackend> backend_;
  std::string base_;
};

TEST_F(SampleBackendTest, PageShowsTheForwardedHeadersAsText) {
  Reply page = get(base_ + "/", {"Host: app.internal", "X-Forwarded-For: 10.0.0.1, <b>&"});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_THAT(page.body, HasSubstr("Hello from the sample backend"));
  EXPECT_THAT(page.body, HasSubstr("Host: app.internal"));
  EXPECT_THAT(page.body, HasSubstr("X-Forwarded-For: 10.0.0.1, &lt;b&gt;&amp;"));
  EXPECT_EQ(get(base_ + "/missing").status, 404);
  EXPECT_EQ(get(base_ + "/ws").status, 426);
}

TEST_F(SampleBackendTest, EventStreamSendsFiveEventsThenEnds) {
  Reply events = get(base_ + "/events");
  EXPECT_EQ(events.status, 200);
  EXPECT_EQ(events.contentType, "text/event-stream");
  std::string expected;
  for (int i = 1; i <= 5; ++i) {
    // The blank line ends an event, so i = 1 gives "id: 1", "data: event 1 of 5" and an empty
    // line.
    expected += "id: " + std::to_string(i) + "\ndata: event " + std::to_string(i) + " of 5\n\n";
  }
  EXPECT_EQ(events.body, expected);
}

TEST_F(SampleBackendTest, WebSocketEchoesTextAndBinaryMessages) {
  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), backend_->Port()});
  ws.handshake("localhost", "/ws");
  for (bool text : {true, false}) {
    // The explicit length keeps all three bytes; without it the string would end at the leading
    // NUL.
    std::string message = text ? "hello" : std::string("\x00\x01\xff", 3);
    ws.text(text);
    ws.write(asio::buffer(message));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), message);
    EXPECT_EQ(ws.got_text(), text);
  }
  ws.close(beast::websocket::close_code::normal);
}

}  // namespace
}  // namespace vantorel::devtools
