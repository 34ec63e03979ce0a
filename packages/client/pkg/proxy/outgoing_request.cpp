#include "packages/client/pkg/proxy/outgoing_request.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <iterator>
#include <utility>

#include "packages/client/http/ascii.hpp"

namespace vantorel::proxy {
namespace {

namespace http = boost::beast::http;

bool idempotent(const http::request_header<>& request) {
  switch (request.method()) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::trace:
      return true;
    default:
      return request.count("Idempotency-Key") > 0 || request.count("X-Idempotency-Key") > 0;
  }
}

}  // namespace

bool LeftOutOfTrailers(const HopByHop& hopByHop, http::field field, std::string_view name) {
  return hopByHop(field, name) || field == http::field::content_length ||
         field == http::field::host;
}

OutgoingRequest::OutgoingRequest(const ClientRequest& client, Destination to,
                                 std::string_view clientIp)
    : form(to.form), target_(std::move(to.target)) {
  const auto& in = client.head;
  upgradeType = UpgradeType(in);
  bool teTrailers = HasToken(in, "Te", "trailers");
  // The outgoing head is written straight from the client's fields: the end-to-end ones travel
  // in their order, except Host, Content-Length and X-Forwarded-For, which are written anew.
  HopByHop hopByHop(in);
  auto isForwardedFor = [](const http::fields::value_type& field) {
    return field.name() == http::field::unknown &&
           vantorel::http::EqualsIgnoreCase(field.name_string(), "X-Forwarded-For");
  };
  auto travels = [&](const http::fields::value_type& field) {
    return field.name() != http::field::host && field.name() != http::field::content_length &&
           !isForwardedFor(field) && !hopByHop(field);
  };

  isHead = in.method() == http::verb::head;
  hasBody = client.hasBody;
  length = client.contentLength;
  chunked = hasBody && !length;
  expectContinue = vantorel::http::EqualsIgnoreCase(in[http::field::expect], "100-continue");

  // One pass over the client's fields: earlier "X-Forwarded-For" values folded into one,
  // ", "-joined, the client's address last; the trailers it announces; and whether it chose an
  // encoding or a range.
  bool encodingOrRange = false;
  for (const auto& field : in) {
    if (hopByHop(field)) {
      // The client's Trailer field ends here, but a chunked body that goes on carries the
      // client's trailers in a trailer section of the proxy's own: it announces those of the
      // names that the section can hold.
      if (chunked && field.name() == http::field::trailer) {
        ForEachToken(field.value(), [&](std::string_view name) {
          if (LeftOutOfTrailers(hopByHop, http::string_to_field(name), name)) return;
          if (!declaredTrailers_.empty()) declaredTrailers_ += ", ";
          declaredTrailers_.append(name);
        });
      }
    } else if (isForwardedFor(field)) {
      forwardedFor_.append(field.value());
      forwardedFor_ += ", ";
    } else if (field.name() == http::field::accept_encoding || field.name() == http::field::range) {
      encodingOrRange = true;
    }
  }
  forwardedFor_ += clientIp;
  replayable = !hasBody && idempotent(in);

  // The head the backend receives, made once for every attempt: Host, the end-to-end fields in
  // their order, then the proxy's own; the exchange adds the framing (and, through an HTTP proxy,
  // the absolute form and the proxy's credentials).
  head.method = in.method_string();
  head.target = target_;
  head.scheme = to.scheme;
  head.authority = to.authority;
  head.fields.reserve(static_cast<std::size_t>(std::distance(in.begin(), in.end())) + 4);
  for (const auto& f : in) {
    if (travels(f)) head.fields.emplace_back(f.name_string(), f.value());
  }
  if (teTrailers) head.fields.emplace_back(http::to_string(http::field::te), "trailers");
  if (!upgradeType.empty()) {
    head.fields.emplace_back(http::to_string(http::field::connection), "Upgrade");
    head.fields.emplace_back(http::to_string(http::field::upgrade), upgradeType);
  }
  head.fields.emplace_back("X-Forwarded-For", forwardedFor_);
  if (hasBody && length) {
    head.body = backend::RequestBody::kLength;
    head.length = *length;
  } else if (chunked) {
    head.body = backend::RequestBody::kChunked;
    head.trailerNames = declaredTrailers_;
  } else if (in.method() == http::verb::post || in.method() == http::verb::put ||
             in.method() == http::verb::patch) {
    head.body = backend::RequestBody::kLength;  // "Content-Length: 0"
  }
  head.acceptGzip = !encodingOrRange && !isHead;
}

}  // namespace vantorel::proxy
