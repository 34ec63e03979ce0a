#pragma once

#include <cstddef>
#include <cstdint>

namespace vantorel::fuzz {

enum class BackendProtocol { kHttp1, kHttp2 };

// Sends a GET through the backend transport (a Transport and its Exchange) to
// a stub backend on a loopback connection that answers with `data` and ends
// its side: over plain HTTP/1.1, or over TLS where it chose "h2" (`data` is
// then the server's frames, its SETTINGS first). When the exchange leaves the
// connection reusable, a second GET goes out on it and reads what follows.
// Checks that every exchange ends, that the heads and trailers it hands on
// hold no field a client could not be sent (line breaks, NUL, an empty or
// malformed name), that a 101 never comes from HTTP/2, that a body never
// exceeds its declared length and matches it when complete, that 204 and
// 304 answers have no body (their length is the representation's), and that
// only a complete answer leaves the connection reusable. A gzip-encoded body
// goes through the decoder.
void RunBackendAnswer(BackendProtocol protocol, const std::uint8_t* data, std::size_t size);

}  // namespace vantorel::fuzz
