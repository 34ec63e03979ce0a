#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::testing {

// A certificate and its private key, both PEM.
struct KeyPair {
  std::string CertificatePem;
  std::string PrivateKeyPem;
};

// A throwaway certificate authority generated in memory (ECDSA P-256), valid
// from one hour ago to two days ahead. Any task may call it; failures throw
// std::runtime_error because a test cannot go on without certificates. Its
// subject is "O=Test, CN=<commonName>": authorities that a test puts in a
// system store at the same time need names of their own.
class TestCa {
 public:
  explicit TestCa(const std::string& commonName = "Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& CertificatePem() const;
  // A leaf certificate signed by this authority whose subjectAltName holds
  // each entry of `names` (DNS names, or IP addresses such as "127.0.0.1" and
  // "::1"), with an ECDSA P-256 key in PKCS #8 PEM and the serverAuth usage.
  KeyPair Issue(const std::vector<std::string>& names) const;
  // Writes the authority's certificate as PEM to `path`; returns `path`.
  std::string WriteCertificateFile(const std::string& path) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Sets (or with nullopt unsets) an environment variable for its scope and
// restores the previous value afterwards. Not for use while other tasks read
// the environment.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// For its scope, the proxy variables (HTTPS_PROXY, HTTP_PROXY, NO_PROXY and their lower-case
// forms) hold what `values` gives by name and the others are unset, so that no proxy setting of
// the machine reaches a test; restores them all afterwards. The same caveat as ScopedEnv.
class ScopedProxyEnv {
 public:
  ScopedProxyEnv(std::initializer_list<std::pair<std::string, std::string>> values = {});
  explicit ScopedProxyEnv(const std::vector<std::pair<std::string, std::string>>& values);
  ~ScopedProxyEnv();
  ScopedProxyEnv(const ScopedProxyEnv&) = delete;
  ScopedProxyEnv& operator=(const ScopedProxyEnv&) = delete;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> variables_;
};

// A fresh temporary directory, removed with its content at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const;

 private:
  std::string path_;
};

// A temporary directory that the agent takes for the folder it is installed in: for the scope,
// the executable's path is "<dir>/windows-client", so the files the agent keeps beside its
// executable land here. One at a time per process.
class InstallDir {
 public:
  InstallDir();
  ~InstallDir();
  InstallDir(const InstallDir&) = delete;
  InstallDir& operator=(const InstallDir&) = delete;
  const std::string& Path() const { return dir_.Path(); }

 private:
  TempDir dir_;
};

// The permission bits of the file at `path` (0 when it is missing).
unsigned FileMode(const std::string& path);

// A request as the test server received it.
struct TestRequest {
  std::string method;
  std::string target;                                        // as on the request line
  std::string version;                                       // "HTTP/1.1" (or "HTTP/1.0")
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  // The first header named `name`, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

// The answer a handler gives. Headers are sent as given; Content-Length is
// added unless the handler set Content-Length or Transfer-Encoding itself.
struct TestResponse {
  int status = 200;
  std::string reason;  // empty: the standard phrase
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering
};

// An HTTPS (or with tls=false plain HTTP) HTTP/1.1 server on 127.0.0.1 with a
// port chosen by the system, serving from a task of its own. Its certificate
// is issued by `ca` for "localhost", "127.0.0.1" and "::1". The handler runs
// for every request, one call at a time on the server's task (so it needs no
// locking of its own, but must not block: use TestResponse::delay to stall).
// Every request is recorded. Destruction closes all connections, idle or
// stalled, and joins the task.
class HttpsTestServer {
 public:
  using Handler = std::function<TestResponse(const TestRequest&)>;

  HttpsTestServer(const TestCa& ca, Handler handler, bool tls = true);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // Makes the server offer TLS 1.1 and nothing newer, with the weak settings
  // that version needs, so that tests can show a client refusing it. Call it
  // before the first connection.
  void OfferOnlyTls11();

  std::uint16_t Port() const;
  // "https://localhost:<port>" (or "http://..." without TLS).
  std::string BaseUrl() const;
  // The requests received so far, in arrival order.
  std::vector<TestRequest> Requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vantorel::testing
