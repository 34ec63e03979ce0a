#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "packages/client/testing/test_ca.hpp"

namespace vantorel::testing {

// Issues a server certificate for "localhost" and "127.0.0.1" from `ca` and writes it with its
// key to `dir` as cert.crt and private.key, the names the agent keeps its pair under.
void WriteServerPair(const TestCa& ca, const std::string& dir);

// The pair WriteServerPair wrote to `dir`, loaded as a server's TLS context that offers
// `protocols` by ALPN.
std::shared_ptr<boost::asio::ssl::context> LoadServerPair(const std::string& dir,
                                                          std::vector<std::string> protocols = {
                                                              "http/1.1"});

// Both: a test server's TLS context with a fresh certificate from `ca`.
std::shared_ptr<boost::asio::ssl::context> ServerTls(const TestCa& ca, const std::string& dir,
                                                     std::vector<std::string> protocols = {
                                                         "http/1.1"});

// Each of them throws std::runtime_error when it fails: a test cannot go on without its server.

}  // namespace vantorel::testing
