/*
 * Makes HTTP requests with libcurl for tests, either one at a time or several at once over shared
 * connections. A Transfer owns a request, its easy handle and the answer being built: the
 * constructor turns the request into options, libcurl's callbacks fill in headers and body while
 * the transfer runs, and Finish adds the result code and connection details. Finish has to come
 * before TakeAnswer, which moves the answer out. CurlFetch drives one Transfer by blocking, while
 * CurlFetchAll drives many through a multi handle and matches each completion to its Transfer.
 */
#include "packages/client/testing/curl_client.hpp"

#include <map>
#include <memory>
#include <stdexcept>

#include "packages/client/http/ascii.hpp"

namespace vantorel::testing {
namespace {

std::string trim(std::string text) {
  // Trailing CR, LF and spaces go, but only spaces are removed at the front, so " 42\r\n" becomes
  // "42" while a leading tab stays. Text that is all blank is already empty after this loop, and
  // find_first_not_of then gives npos.
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  std::size_t start = text.find_first_not_of(' ');
  return start == std::string::npos ? "" : text.substr(start);
}

// One easy handle set up from a request, collecting the answer.
class Transfer {
 public:
  explicit Transfer(CurlRequest request) : request_(std::move(request)) {
    // A function-local static is initialised once even when several threads get here together, so
    // the global setup runs before the first easy handle is made and is not repeated.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
    easy_ = curl_easy_init();
    if (easy_ == nullptr) throw std::runtime_error("curl_easy_init failed");
    curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT, static_cast<long>(request_.timeout.count()));
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, request_.httpVersion);
    if (!request_.caFile.empty()) {
      curl_easy_setopt(easy_, CURLOPT_CAINFO, request_.caFile.c_str());
      // Clears the default CA directory as well; otherwise authorities found there would still be
      // accepted next to the given file.
      curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
    }
    if (request_.allowTls11) {
      curl_easy_setopt(easy_, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_1));
      // OpenSSL refuses TLS 1.1 handshakes at its higher security levels, so lowering the minimum
      // version alone would not be enough.
      curl_easy_setopt(easy_, CURLOPT_SSL_CIPHER_LIST, "DEFAULT:@SECLEVEL=0");
    }
    if (!request_.method.empty()) {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
      // CUSTOMREQUEST changes only the method's text. Without NOBODY libcurl would wait for the
      // body that a HEAD answer's Content-Length announces.
      if (request_.method == "HEAD") curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    }
    if (request_.body) {
      // libcurl keeps this pointer without copying the bytes, so they must stay in request_ until
      // the transfer is over. The explicit size lets the body contain NUL bytes.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body->data());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request_.body->size()));
    }
    for (const std::string& line : request_.headers) {
      fields_ = curl_slist_append(fields_, line.c_str());
    }
    if (fields_ != nullptr) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, fields_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    // The callbacks get this object's address, so a Transfer must not move once it is constructed;
    // the deleted copy operations also rule out moves.
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  }
  ~Transfer() {
    // The handle goes first because it still refers to the header list, which libcurl does not
    // copy.
    curl_easy_cleanup(easy_);
    curl_slist_free_all(fields_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* Handle() const { return easy_; }

  void Finish(CURLcode result) {
    answer_.result = result;
    // The status is read only on success, so a transfer that breaks off after its status line
    // still reports 0. The version and local port are asked for either way.
    if (result == CURLE_OK) curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &answer_.status);
    curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &answer_.httpVersion);
    curl_easy_getinfo(easy_, CURLINFO_LOCAL_PORT, &answer_.localPort);
  }
  CurlAnswer TakeAnswer() { return std::move(answer_); }

 private:
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto& answer = static_cast<Transfer*>(self)->answer_;
    std::string line(data, size * count);
    // Each status line starts the list afresh: after a 100 and then a 200, only the fields of the
    // 200 remain. Trailers come through this callback too, without a status line, and so are
    // appended. The blank line that ends a header block has no colon and is skipped.
    if (line.rfind("HTTP/", 0) == 0) {
      answer.headers.clear();  // a new (interim or final) answer begins
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
      answer.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    // Returning any other count would make libcurl abort the transfer with a write error.
    return size * count;
  }
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    transfer->answer_.body.append(data, size * count);
    // Runs inside libcurl's perform call and sees the whole body so far, not just the new piece.
    if (transfer->request_.onData) transfer->request_.onData(transfer->answer_.body);
    return size * count;
  }

  CurlRequest request_;
  CURL* easy_ = nullptr;
  curl_slist* fields_ = nullptr;
  CurlAnswer answer_;
};

}  // namespace

std::vector<std::string> CurlAnswer::All(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (http::EqualsIgnoreCase(key, name)) values.push_back(value);
  }
  return values;
}

std::optional<std::string> CurlAnswer::Get(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (http::EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

CurlAnswer CurlFetch(CurlRequest request) {
  Transfer transfer(std::move(request));
  transfer.Finish(curl_easy_perform(transfer.Handle()));
  return transfer.TakeAnswer();
}

std::vector<CurlAnswer> CurlFetchAll(std::vector<CurlRequest> requests) {
  std::vector<std::unique_ptr<Transfer>> transfers;
  for (CurlRequest& request : requests) {
    // Held by pointer so that growth of the vector leaves each Transfer at the address that
    // libcurl was given.
    transfers.push_back(std::make_unique<Transfer>(std::move(request)));
  }
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // With one connection per host, requests that cannot be multiplexed, such as HTTP/1.1 ones, wait
  // for each other instead of opening more connections.
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
  std::map<CURL*, Transfer*> byHandle;
  for (auto& transfer : transfers) {
    // Waits for the connection that another transfer opens rather than opening one of its own.
    curl_easy_setopt(transfer->Handle(), CURLOPT_PIPEWAIT, 1L);
    byHandle[transfer->Handle()] = transfer.get();
    curl_multi_add_handle(multi, transfer->Handle());
  }
  // Starts at 1 so that perform runs at least once; with no requests it sets running to 0 and the
  // loop ends. Messages are read before running is tested again, so the completions of the last
  // round are still collected.
  for (int running = 1; running > 0;) {
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE)
        byHandle[message->easy_handle]->Finish(message->data.result);
    }
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  std::vector<CurlAnswer> answers;
  for (auto& transfer : transfers) {
    // An easy handle must leave the multi handle before it is cleaned up, which happens when
    // transfers is destroyed on return. Walking transfers rather than the completions keeps the
    // answers in request order.
    curl_multi_remove_handle(multi, transfer->Handle());
    answers.push_back(transfer->TakeAnswer());
  }
  curl_multi_cleanup(multi);
  return answers;
}

}  // namespace vantorel::testing
