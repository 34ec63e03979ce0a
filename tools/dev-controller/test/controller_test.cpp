#include "tools/dev-controller/controller.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>

#include "packages/client/platform/files.hpp"
#include "packages/client/testing/log_capture.hpp"
#include "packages/client/testing/test_ca.hpp"

namespace vantorel::devtools {
namespace {

using ::testing::HasSubstr;
namespace json = boost::json;

struct Reply {
  long status = 0;
  std::string contentType;
  std::string body;
  long newConnections = 0;
};

// One libcurl handle, so that consecutive requests may reuse the connection.
// The server's certificate is checked against the controller's CA file.
class Client {
 public:
  Client(std::string base, std::string caFile)
      : curl_(curl_easy_init()), base_(std::move(base)), caFile_(std::move(caFile)) {}
  ~Client() { curl_easy_cleanup(curl_); }

  Reply Send(const std::string& method, const std::string& path,
             const std::optional<std::string>& key, const std::string& body = "") {
    Reply reply;
    std::string url = base_ + path;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
    if (method == "POST") {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    } else {
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_slist* headers = nullptr;
    if (key) headers = curl_slist_append(headers, ("X-Api-Key: " + *key).c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(
        curl_, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* out) {
          static_cast<std::string*>(out)->append(data, n);
          return n;
        });
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
    CURLcode code = curl_easy_perform(curl_);
    curl_slist_free_all(headers);
    EXPECT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
    char* type = nullptr;
    curl_easy_getinfo(curl_, CURLINFO_CONTENT_TYPE, &type);
    if (type) reply.contentType = type;
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &reply.newConnections);
    return reply;
  }

 private:
  CURL* curl_;
  std::string base_;
  std::string caFile_;
};

std::string readFile(const std::string& path) {
  auto text = platform::ReadFile(path);
  return text.ok() ? *text : "";
}

void writeFile(const std::string& path, const std::string& text) {
  ASSERT_FALSE(platform::ReplaceFile(path, text, 0644));
}

// Whether `certPem` chains to `caPem`, is for `host` (DNS or IP) and pairs
// with `keyPem`.
bool certifies(const std::string& caPem, const std::string& certPem, const std::string& keyPem,
               const std::string& host) {
  auto readCert = [](const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
  };
  X509* ca = readCert(caPem);
  X509* cert = readCert(certPem);
  BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = ca && cert && key && X509_STORE_add_cert(store, ca) == 1 &&
            X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1 && X509_verify_cert(ctx) == 1 &&
            (X509_check_host(cert, host.c_str(), host.size(), 0, nullptr) == 1 ||
             X509_check_ip_asc(cert, host.c_str(), 0) == 1) &&
            X509_check_private_key(cert, key) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  EVP_PKEY_free(key);
  X509_free(cert);
  X509_free(ca);
  return ok;
}

// Runs the controller executable with `args` and gives its standard output.
std::string runExecutable(const std::string& args) {
  std::string output;
  FILE* pipe = popen((std::string(DEV_CONTROLLER_EXECUTABLE) + " " + args + " 2>&1").c_str(), "r");
  if (!pipe) return output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  pclose(pipe);
  return output;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

class DevControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = ControllerState::Open(platform::JoinPath(dir_.Path(), "state"));
    ASSERT_TRUE(state.ok()) << state.error().Message();
    state_ = std::move(*state);
    auto server = ControllerServer::Start(*state_, {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_ = std::move(*server);
    client_ = std::make_unique<Client>("https://localhost:" + std::to_string(server_->Port()),
                                       state_->CaCertificatePath());
  }

  std::string path(const std::string& name) const {
    return platform::JoinPath(state_->Directory(), name);
  }

  std::string registerKey() {
    Reply reply = client_->Send("POST", "/register", std::nullopt);
    EXPECT_EQ(reply.status, 201);
    return std::string(json::parse(reply.body).at("api_key").as_string());
  }

  testing::LogCapture log_;
  testing::TempDir dir_;
  std::unique_ptr<ControllerState> state_;
  std::unique_ptr<ControllerServer> server_;
  std::unique_ptr<Client> client_;
};

TEST_F(DevControllerTest, RegisteredKeyOpensTheApiOverOneConnection) {
  Reply registered = client_->Send("POST", "/register", std::nullopt);
  ASSERT_EQ(registered.status, 201);
  EXPECT_EQ(registered.contentType, "application/json");
  std::string key(json::parse(registered.body).at("api_key").as_string());
  EXPECT_THAT(key, ::testing::MatchesRegex("[0-9a-f]{48}"));
  EXPECT_NE(key, registerKey()) << "every registration gets a key of its own";

  Reply config = client_->Send("GET", "/api/client/configuration", key);
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.contentType, "application/json");
  EXPECT_EQ(config.body, R"({"server_name":"localhost","server_port":8443,)"
                         R"("target_url":"http://127.0.0.1:8080","target_port":8080})");
  EXPECT_EQ(config.newConnections, 0) << "the connection is kept alive between requests";

  Reply certificates = client_->Send("GET", "/api/client/certificates", key);
  ASSERT_EQ(certificates.status, 200);
  EXPECT_EQ(certificates.contentType, "application/json");
  json::object pair = json::parse(certificates.body).as_object();
  std::string cert(pair.at("certificate").as_string());
  std::string privateKey(pair.at("private_key").as_string());
  std::string caPem = readFile(state_->CaCertificatePath());
  EXPECT_TRUE(certifies(caPem, cert, privateKey, "localhost"));
  EXPECT_TRUE(certifies(caPem, cert, privateKey, "127.0.0.1"));
  EXPECT_THAT(privateKey, HasSubstr("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(client_->Send("GET", "/api/client/certificates", key).body, certificates.body)
      << "a server name's certificate is issued once";

  EXPECT_EQ(client_->Send("POST", "/api/client/heartbeat", key).status, 200);
  Reply event = client_->Send(
      "POST", "/api/client/event", key,
      R"({"eventType":"info","code":"proxy.start","details":"Proxy service has started"})");
  EXPECT_EQ(event.status, 200);
  EXPECT_EQ(event.newConnections, 0);

  EXPECT_TRUE(log_.Contains("heartbeat key=" + key.substr(0, 6) + "***"));
  EXPECT_TRUE(
      log_.Contains("event key=" + key.substr(0, 6) + "***" +
                    " eventType=info code=proxy.start details=\"Proxy service has started\""));
}

TEST_F(DevControllerTest, BadRequestsGetClearAnswers) {
  std::string key = registerKey();
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> key;
    std::string body;
    long status;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/client/configuration", std::nullopt, "", 401},
      {"GET", "/api/client/certificates", "", "", 401},
      {"POST", "/api/client/event", "unknown", "{}", 401},
      {"POST", "/api/client/heartbeat", key + "x", "", 401},
      {"GET", "/api/client/heartbeat", key, "", 405},
      {"POST", "/api/client/configuration", key, "", 405},
      {"GET", "/register", std::nullopt, "", 405},
      {"GET", "/api/client/other", key, "", 404},
      {"GET", "/", key, "", 404},
      {"POST", "/api/client/event", key, "", 400},
      {"POST", "/api/client/event", key, "[]", 400},
      {"POST", "/api/client/event", key, R"({"code":5})", 400},
  };
  for (const Case& c : cases) {
    Reply reply = client_->Send(c.method, c.path, c.key, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << reply.body;
    EXPECT_FALSE(reply.body.empty()) << c.method << " " << c.path;
  }
  // A bad request does not cost the client its connection.
  EXPECT_EQ(client_->Send("POST", "/api/client/heartbeat", key).newConnections, 0);
}

TEST_F(DevControllerTest, ConfigurationFileIsReadOnEveryRequest) {
  std::string key = registerKey();
  writeFile(path("config.json"),
            R"({"server_name":"app.internal","server_port":9000,"target_url":"http://10.0.0.5",)"
            R"("target_port":80,"comment":"ignored"})");
  Reply config = client_->Send("GET", "/api/client/configuration", key);
  EXPECT_EQ(config.body, R"({"server_name":"app.internal","server_port":9000,)"
                         R"("target_url":"http://10.0.0.5","target_port":80})");
  json::object pair =
      json::parse(client_->Send("GET", "/api/client/certificates", key).body).as_object();
  EXPECT_TRUE(certifies(readFile(state_->CaCertificatePath()),
                        std::string(pair.at("certificate").as_string()),
                        std::string(pair.at("private_key").as_string()), "app.internal"));

  const std::vector<std::pair<std::string, std::string>> invalid = {
      {"{", "invalid"},
      {"[]", "expected a JSON object"},
      {R"({"server_name":"a","server_port":"8443","target_url":"u","target_port":1})",
       "\"server_port\" must be a port number"},
      {R"({"server_name":"a","server_port":70000,"target_url":"u","target_port":1})",
       "\"server_port\" must be a port number"},
      {R"({"server_name":"a","server_port":1,"target_port":1})", "\"target_url\" must be a string"},
  };
  for (const auto& [text, message] : invalid) {
    writeFile(path("config.json"), text);
    for (const char* endpoint : {"/api/client/configuration", "/api/client/certificates"}) {
      Reply reply = client_->Send("GET", endpoint, key);
      EXPECT_EQ(reply.status, 500) << text;
      EXPECT_THAT(reply.body, HasSubstr(path("config.json"))) << text;
      EXPECT_THAT(reply.body, HasSubstr(message)) << text;
    }
    EXPECT_EQ(readFile(path("config.json")), text) << "a bad file is reported, never replaced";
  }

  // Server names become file names, so one that could leave the directory is
  // refused.
  writeFile(path("config.json"),
            R"({"server_name":"../../escape","server_port":1,"target_url":"u","target_port":1})");
  Reply escape = client_->Send("GET", "/api/client/certificates", key);
  EXPECT_EQ(escape.status, 500);
  EXPECT_THAT(escape.body, HasSubstr("cannot issue a certificate for server name"));
  EXPECT_FALSE(platform::ReadFile(platform::JoinPath(dir_.Path(), "escape.crt")).ok());
}

TEST_F(DevControllerTest, StateIsSharedWithTheCommandLineAndKeptAcrossRestarts) {
  std::string stateOption = "--state " + state_->Directory();
  EXPECT_EQ(firstLine(runExecutable(stateOption + " --print-ca")), state_->CaCertificatePath());
  std::string key = firstLine(runExecutable(stateOption + " --issue-key"));
  EXPECT_EQ(client_->Send("POST", "/api/client/heartbeat", key).status, 200)
      << "a key issued by another process is accepted at once";
  EXPECT_THAT(runExecutable(stateOption + " --listen 127.0.0.1:http"),
              HasSubstr("invalid listen address"));

  EXPECT_EQ(testing::FileMode(path("ca.key")), 0600u);
  EXPECT_EQ(testing::FileMode(path("keys.txt")), 0600u);
  std::string caPem = readFile(state_->CaCertificatePath());
  std::string certificates = client_->Send("GET", "/api/client/certificates", key).body;

  server_.reset();
  auto reopened = ControllerState::Open(state_->Directory());
  ASSERT_TRUE(reopened.ok()) << reopened.error().Message();
  EXPECT_EQ((*reopened)->Authority().CertificatePem(), caPem);
  EXPECT_TRUE(*(*reopened)->IsKnownKey(key));
  auto again = (*reopened)->CertificatesFor("localhost");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(json::parse(certificates).at("certificate").as_string(), again->CertificatePem);

  // An authority with a missing half is reported, and its certificate, which
  // agents may trust, is left as it was.
  ASSERT_EQ(std::remove(path("ca.key").c_str()), 0);
  auto broken = ControllerState::Open(state_->Directory());
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error().Message(), HasSubstr("ca.key is missing"));
  EXPECT_EQ(readFile(state_->CaCertificatePath()), caPem);
}

}  // namespace
}  // namespace vantorel::devtools
