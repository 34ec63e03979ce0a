#include "packages/client/http/header_sets.hpp"

#include "packages/client/http/ascii.hpp"

namespace vantorel::http {

bool IsHopByHop(std::string_view name) {
  // Told by length first: this runs for every field a proxy forwards.
  switch (name.size()) {
    case 2:
      return EqualsIgnoreCase(name, "te");
    case 7:
      return EqualsIgnoreCase(name, "upgrade") || EqualsIgnoreCase(name, "trailer");
    case 10:
      return EqualsIgnoreCase(name, "connection") || EqualsIgnoreCase(name, "keep-alive");
    case 16:
      return EqualsIgnoreCase(name, "proxy-connection");
    case 17:
      return EqualsIgnoreCase(name, "transfer-encoding");
    case 18:
      return EqualsIgnoreCase(name, "proxy-authenticate");
    case 19:
      return EqualsIgnoreCase(name, "proxy-authorization");
    default:
      return false;
  }
}

bool IsHttp2ConnectionSpecific(std::string_view lowerName) {
  switch (lowerName.size()) {
    case 7:
      return lowerName == "upgrade";
    case 10:
      return lowerName == "connection" || lowerName == "keep-alive";
    case 16:
      return lowerName == "proxy-connection";
    case 17:
      return lowerName == "transfer-encoding";
    default:
      return false;
  }
}

bool IsLeftOutOfHttp2Request(std::string_view lowerName) {
  return lowerName == "host" || IsHttp2ConnectionSpecific(lowerName);
}

}  // namespace vantorel::http
