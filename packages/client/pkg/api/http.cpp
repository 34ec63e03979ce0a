#include "packages/client/pkg/api/http.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <mutex>

#include "packages/client/backend/system_roots.hpp"
#include "packages/client/errors/url_mask.hpp"
#include "packages/client/http/ascii.hpp"
#include "packages/client/pkg/api/connection_pool.hpp"
#include "packages/client/pkg/api/cookie_jar.hpp"
#include "packages/client/pkg/api/handle_state.hpp"
#include "packages/client/pkg/api/header_field.hpp"
#include "packages/client/platform/environment.hpp"

namespace vantorel::api {
namespace {

// Redirects are followed here rather than by libcurl: the API key goes only to the origin it was
// meant for, a redirect from https to http is refused, and both give their own error texts.
constexpr int kMaxRequests = 10;  // the first request and up to 9 redirects
constexpr char kUserAgent[] = "vantorel-proxy-client/1.0";

using Clock = std::chrono::steady_clock;

std::string trim(std::string_view text) {
  std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

// "Get", "Post": the method as error texts name it.
std::string operationName(std::string_view method) {
  std::string out = vantorel::http::ToLower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// The URL, and any URL in the cause, with its password masked: error texts
// reach the log and the console.
errors::Error requestError(std::string_view method, std::string_view url, std::string_view cause,
                           bool timedOut = false) {
  std::string message = operationName(method) + " \"" + errors::MaskUrlPassword(url) +
                        "\": " + errors::MaskUrlPasswords(cause);
  return timedOut ? errors::Error::OfKind(std::move(message), TimedOut())
                  : errors::Error(std::move(message));
}

// `cause` with the raw proxy settings, which need not parse as URLs and which
// curl quotes in its messages, replaced by their masked form.
std::string withoutProxyPasswords(std::string cause,
                                  std::initializer_list<const std::string*> proxies) {
  for (const std::string* proxy : proxies) {
    std::string masked = errors::MaskUrlPassword(*proxy);
    if (masked == *proxy) continue;
    for (std::size_t at = cause.find(*proxy); at != std::string::npos;
         at = cause.find(*proxy, at + masked.size())) {
      cause.replace(at, proxy->size(), masked);
    }
  }
  return cause;
}

// The URL's scheme as written before the first ':', or "" when there is none.
std::string schemeOf(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return vantorel::http::ToLower(scheme);
}

bool validHeader(const std::pair<std::string, std::string>& header) {
  return ValidHeaderName(header.first) && ValidHeaderValue(header.second);
}

// "scheme://host:port" of an absolute http(s) URL, with the scheme and host
// in lower case and the default port written out; "" when it does not parse.
std::string originOf(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return {};
  std::string origin;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* parts[3] = {};
    const CURLUPart names[3] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
    bool complete = true;
    for (int i = 0; i < 3; ++i) {
      complete =
          curl_url_get(parsed, names[i], &parts[i], CURLU_DEFAULT_PORT) == CURLUE_OK && complete;
    }
    if (complete)
      origin = vantorel::http::ToLower(parts[0]) + "://" + vantorel::http::ToLower(parts[1]) + ":" +
               parts[2];
    for (char* part : parts) curl_free(part);
  }
  curl_url_cleanup(parsed);
  return origin;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown != nullptr) {
    list.release();
    list.reset(grown);
  }
}

int tlsStateIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void onTlsInfo(const SSL* ssl, int where, int) {
  auto* state =
      static_cast<HandleState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), tlsStateIndex()));
  if (state == nullptr || state->current == nullptr) return;
  Transfer* transfer = state->current;
  if ((where & SSL_CB_HANDSHAKE_START) != 0 && !transfer->handshakeStarted) {
    transfer->handshakeStarted = Clock::now();
  }
}

// The handshake bound hooks into OpenSSL, so only when curl runs on it.
bool curlUsesOpenSsl() {
  static const bool openSsl = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->ssl_version != nullptr &&
           std::string_view(info->ssl_version).substr(0, 8) == "OpenSSL/";
  }();
  return openSsl;
}

// Called for each new TLS connection before its handshake.
CURLcode onTlsContext(CURL*, void* context, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(context);
  SSL_CTX_set_ex_data(ctx, tlsStateIndex(), user);
  SSL_CTX_set_info_callback(ctx, onTlsInfo);
  // On Windows the system verifies the controller's chain (SSL_CERT_FILE and SSL_CERT_DIR, when
  // set, add trust).
  backend::VerifyWithSystemTrust(ctx);
  return CURLE_OK;
}

}  // namespace

void AddHeadLine(Transfer& transfer, std::string_view ended) {
  while (!ended.empty() && (ended.back() == '\n' || ended.back() == '\r')) ended.remove_suffix(1);
  // Only the line end goes. A carriage return elsewhere or a NUL, which no reply may hold, becomes
  // a space (as the protocol allows a recipient to read it), so that none reaches the texts made
  // of it.
  std::string text(ended);
  std::replace(text.begin(), text.end(), '\r', ' ');
  std::replace(text.begin(), text.end(), '\0', ' ');
  std::string_view line(text);
  if (line.substr(0, 5) == "HTTP/") {
    // A new reply starts (an interim 1xx or the final one).
    // The reason phrase is kept as sent.
    transfer.statusLine = std::move(text);
    transfer.headers.clear();
  } else if (line.substr(0, 1) == " " || line.substr(0, 1) == "\t") {
    // An obsolete line folding: the line continues the value of the field before it.
    std::string more = trim(line);
    if (!transfer.headers.empty() && !more.empty()) {
      std::string& value = transfer.headers.back().second;
      value += value.empty() ? more : " " + more;
    }
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    // A line with nothing before its colon names no field.
    std::string name = trim(line.substr(0, colon));
    if (!name.empty()) transfer.headers.emplace_back(std::move(name), trim(line.substr(colon + 1)));
  }
}

namespace {

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  AddHeadLine(*static_cast<Transfer*>(user), std::string_view(data, size * count));
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

int onConnected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

// Bounds the TLS handshake of a new connection: from its start until the
// request can go out.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->connected || !transfer->handshakeStarted) return 0;
  if (Clock::now() - *transfer->handshakeStarted > transfer->handshakeLimit) {
    transfer->handshakeTimedOut = true;
    return 1;
  }
  return 0;
}

// Runs the request of `easy` on `multi`, whose connection cache outlives the easy handle.
CURLcode perform(CURLM* multi, CURL* easy) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_FAILED_INIT;
  for (bool done = false; !done;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
        done = true;
      }
    }
    // The wait ends early on socket activity and on curl's own timers.
    if (!done && (running == 0 || curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK))
      break;
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

}  // namespace

const errors::Error& TimedOut() {
  static const errors::Error kTimedOut("time limit reached");
  return kTimedOut;
}

std::optional<std::string> Reply::Header(std::string_view name) const {
  for (const auto& [key, value] : HeaderFields) {
    if (vantorel::http::EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

bool IsJsonReply(const Reply& reply) {
  if (reply.Status < 200 || reply.Status > 299 || reply.Status == 204) return false;
  std::string type = vantorel::http::ToLower(reply.Header("Content-Type").value_or(""));
  std::size_t after = std::string::npos;
  for (std::string_view prefix : {"application/", "text/"}) {
    std::size_t at = type.find(prefix);
    if (at != std::string::npos) after = std::min(after, at + prefix.size());
  }
  return after != std::string::npos && type.find("json", after) != std::string::npos;
}

HttpClient::HttpClient(Headers defaultHeaders, HttpOptions options)
    : defaultHeaders_(std::move(defaultHeaders)), options_(options) {
  initCurlOnce();
  httpsProxy_ = platform::FirstEnv({"HTTPS_PROXY", "https_proxy"});
  httpProxy_ = platform::FirstEnv({"HTTP_PROXY", "http_proxy"});
  noProxy_ = platform::FirstEnv({"NO_PROXY", "no_proxy"});
  // Loopback destinations never go through a proxy.
  noProxy_ += std::string(noProxy_.empty() ? "" : ",") + "localhost,127.0.0.0/8,::1";
  caFile_ = platform::FirstEnv({"SSL_CERT_FILE"});
  caDir_ = platform::FirstEnv({"SSL_CERT_DIR"});
  connections_ = std::make_unique<Connections>(options_.IdleConnectionTimeout);
  cookies_ = std::make_unique<CookieJar>();
}

HttpClient::~HttpClient() = default;

errors::Result<Reply> HttpClient::Do(std::string_view method, const std::string& url,
                                     const Headers& headers, const std::string& body) {
  const std::string operation(method);
  const Headers* const headerLists[] = {&defaultHeaders_, &headers};
  for (const Headers* list : headerLists) {
    for (const auto& header : *list) {
      if (!validHeader(header)) {
        return requestError(operation, url,
                            "invalid header field value for \"" + header.first + "\"");
      }
    }
  }
  bool callerSetsType = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
    return vantorel::http::EqualsIgnoreCase(h.first, "Content-Type");
  });

  std::optional<Connections::Handle> pooled = connections_->Acquire();
  if (!pooled) return requestError(operation, url, "cannot create a transfer");

  const Clock::time_point deadline = Clock::now() + options_.ExchangeTimeout;
  std::string currentMethod = operation;
  std::string currentUrl = url;
  bool sendBody = currentMethod != "GET" && currentMethod != "HEAD";
  // The default headers go only while the chain stays on the first origin.
  bool sendDefaults = true;
  errors::Result<Reply> result = errors::Error("no request sent");

  for (int request = 1;; ++request) {
    std::string scheme = schemeOf(currentUrl);
    if (scheme != "http" && scheme != "https") {
      result =
          requestError(operation, currentUrl, "unsupported protocol scheme \"" + scheme + "\"");
      break;
    }
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) {
      result = requestError(operation, currentUrl, "exchange time limit reached", true);
      break;
    }

    Slist headerList;
    for (const Headers* list : headerLists) {
      if (list == &defaultHeaders_ && !sendDefaults) continue;
      for (const auto& [name, value] : *list) {
        if (!sendBody && vantorel::http::EqualsIgnoreCase(name, "Content-Type")) continue;
        // "Name;" is how curl sends a header whose value is empty.
        append(headerList, value.empty() ? name + ";" : name + ": " + value);
      }
    }
    // Suppress the headers curl adds on its own.
    append(headerList, "Accept:");
    append(headerList, "Expect:");
    if (!callerSetsType || !sendBody) append(headerList, "Content-Type:");

    Connections::Easy easy = connections_->NewTransfer();
    if (easy == nullptr) {
      result = requestError(operation, currentUrl, "cannot create a transfer");
      break;
    }
    CURL* handle = easy.get();
    CookieJar::Lines cookiesBefore = cookies_->Load(handle);

    Transfer transfer;
    transfer.handshakeLimit = options_.TlsHandshakeTimeout;
    char errorText[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(handle, CURLOPT_URL, currentUrl.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // Older protocol versions lack the protection the credentials need.
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    if (!caFile_.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, caFile_.c_str());
    if (!caDir_.empty()) curl_easy_setopt(handle, CURLOPT_CAPATH, caDir_.c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, long(options_.ConnectTimeout.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, long(remaining.count()));
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(
        handle, CURLOPT_MAXAGE_CONN,
        long(std::chrono::duration_cast<std::chrono::seconds>(options_.IdleConnectionTimeout)
                 .count()));
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(handle, CURLOPT_USERAGENT, kUserAgent);
    const std::string& proxy = scheme == "https" ? httpsProxy_ : httpProxy_;
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());  // "" also stops curl's own lookup
    curl_easy_setopt(handle, CURLOPT_NOPROXY, noProxy_.c_str());
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, onConnected);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer);
    if (curlUsesOpenSsl()) {
      curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, onTlsContext);
      curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, pooled->state.get());
    }
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    if (currentMethod == "HEAD") {
      curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (currentMethod != "GET") {
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
      if (currentMethod != "POST") {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, currentMethod.c_str());
      }
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    }

    pooled->state->current = &transfer;
    CURLcode code = perform(pooled->multi, handle);
    pooled->state->current = nullptr;
    cookies_->Save(handle, cookiesBefore);
    if (code != CURLE_OK) {
      // libcurl refuses a field line it cannot store (a folded first line, one without a line end)
      // with no text of its own.
      bool badField = code == CURLE_BAD_FUNCTION_ARGUMENT && !transfer.statusLine.empty();
      std::string cause = transfer.handshakeTimedOut ? "TLS handshake timeout"
                          : errorText[0] != '\0'     ? std::string(errorText)
                          : badField                 ? std::string("malformed HTTP response header")
                                                     : std::string(curl_easy_strerror(code));
      result = requestError(operation, currentUrl,
                            withoutProxyPasswords(cause, {&httpsProxy_, &httpProxy_}),
                            transfer.handshakeTimedOut || code == CURLE_OPERATION_TIMEDOUT);
      break;
    }

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // libcurl passes on a reply whose status line it could not read with a status of 0.
    if (status < 100 || status > 999) {
      result = requestError(operation, currentUrl, "malformed HTTP status line");
      break;
    }
    char* location = nullptr;
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location);
    if (isRedirect(status) && location != nullptr) {
      std::string next = location;
      if (request == kMaxRequests) {
        result = requestError(operation, next, "stopped after 10 redirects");
        break;
      }
      // Neither the request nor the reply it brings may travel unencrypted
      // once the exchange began over TLS.
      if (scheme == "https" && schemeOf(next) == "http") {
        result = requestError(operation, next, "redirect from https to http refused");
        break;
      }
      std::string from = originOf(currentUrl);
      if (from.empty() || from != originOf(next)) sendDefaults = false;
      if (status != 307 && status != 308 && currentMethod != "HEAD") {
        currentMethod = "GET";
        sendBody = false;
      }
      currentUrl = std::move(next);
      continue;
    }

    Reply reply;
    reply.Status = static_cast<int>(status);
    reply.StatusText = StatusTextOf(transfer.statusLine);
    reply.HeaderFields = std::move(transfer.headers);
    reply.Body = std::move(transfer.body);
    result = std::move(reply);
    break;
  }

  connections_->Release(std::move(*pooled));
  return result;
}

}  // namespace vantorel::api
