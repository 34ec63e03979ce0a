// Prints the versions of the statically linked libraries and checks that
// libcurl was built the way the agent needs it: TLS from OpenSSL, HTTP/2 from
// nghttp2, zlib, and no protocols other than HTTP and HTTPS. Exits 1 on a
// mismatch.
#include <curl/curl.h>
#include <nghttp2/nghttp2.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <cstdio>
#include <set>
#include <string>

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAIL: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  std::printf("OpenSSL: %s\n", OpenSSL_version(OPENSSL_VERSION));
  std::printf("nghttp2: %s\n", nghttp2_version(0)->version_str);
  std::printf("zlib: %s\n", zlibVersion());

  check(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK, "curl_global_init");
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::printf("libcurl: %s (%s, nghttp2 %s, zlib %s)\n", info->version, info->ssl_version,
              info->nghttp2_version ? info->nghttp2_version : "none",
              info->libz_version ? info->libz_version : "none");
  check(info->features & CURL_VERSION_SSL, "curl has TLS");
  check(std::string(info->ssl_version).rfind("OpenSSL/", 0) == 0, "curl uses OpenSSL");
  check(info->features & CURL_VERSION_HTTP2, "curl has HTTP/2");
  check(info->features & CURL_VERSION_LIBZ, "curl has zlib");
  std::set<std::string> protocols;
  for (const char* const* p = info->protocols; *p; ++p) protocols.insert(*p);
  check(protocols == std::set<std::string>{"http", "https"}, "curl speaks only http and https");

  // Windows' root store as trust anchors: accepted by this TLS backend.
  CURL* easy = curl_easy_init();
  check(easy != nullptr, "curl_easy_init");
  check(curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, long{CURLSSLOPT_NATIVE_CA}) == CURLE_OK,
        "CURLSSLOPT_NATIVE_CA");
  curl_easy_cleanup(easy);
  curl_global_cleanup();

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  check(ctx != nullptr, "SSL_CTX_new");
  SSL_CTX_free(ctx);

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session* session = nullptr;
  check(nghttp2_session_callbacks_new(&callbacks) == 0, "nghttp2 callbacks");
  check(nghttp2_session_client_new(&session, callbacks, nullptr) == 0, "nghttp2 session");
  nghttp2_session_del(session);
  nghttp2_session_callbacks_del(callbacks);

  auto value = boost::json::parse(R"({"url":"https://example.test:8443/a?b=c"})");
  auto url = boost::urls::parse_uri(value.at("url").as_string().c_str());
  check(url.has_value() && url->port() == "8443", "Boost.JSON and Boost.URL");

  std::printf(failures == 0 ? "smoke test passed\n" : "smoke test FAILED\n");
  return failures == 0 ? 0 : 1;
}
