/*
 * Builds HTTP/2 frames byte by byte, sends them over a TLS connection opened in the constructor,
 * and reads the server's frames back under a deadline. A request passes through the HPACK
 * deflater, SendHeaderBlock, FrameBytes and Send; an answer comes through readExact into Next,
 * which has decode expand HEADERS. Deflater and inflater keep tables that last as long as the
 * connection, so header blocks must be encoded and decoded in the order they travel. The
 * constructor stops after the TLS handshake, so Start has to come before the first request for a
 * valid connection.
 */
#include "packages/client/testing/http2_frame_client.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

namespace vantorel::testing {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// Bytes are read big-endian from offset index * 4. A payload that ends early gives the bytes it
// has: "\x00\x01" yields 1, and an index past the end yields 0.
std::uint32_t Http2FrameClient::Frame::Word(std::size_t index) const {
  std::uint32_t value = 0;
  for (std::size_t i = index * 4; i < index * 4 + 4 && i < payload.size(); ++i) {
    value = value << 8 | static_cast<unsigned char>(payload[i]);
  }
  // The top bit of GOAWAY's first word is reserved, so 0x80000005 reads as stream 5; other words
  // keep all 32 bits.
  return value & (index == 0 && type == kGoAway ? 0x7fffffffu : 0xffffffffu);
}

Http2FrameClient::Http2FrameClient(std::uint16_t port) {
  tls_.set_verify_mode(asio::ssl::verify_none);
  // ALPN lists are length-prefixed: one byte holding 2, then "h2", three bytes in all. The offer
  // travels in the ClientHello, so it must be set before the handshake.
  SSL_set_alpn_protos(stream_.native_handle(), reinterpret_cast<const unsigned char*>("\x02h2"), 3);
  stream_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream_.handshake(asio::ssl::stream_base::client);
  nghttp2_hd_deflater* deflater = nullptr;
  // 4096 bytes is HPACK's default dynamic table size, which a peer assumes until SETTINGS change
  // it.
  nghttp2_hd_deflate_new(&deflater, 4096);
  deflater_.reset(deflater);
  nghttp2_hd_inflater* inflater = nullptr;
  nghttp2_hd_inflate_new(&inflater);
  inflater_.reset(inflater);
}

void Http2FrameClient::Send(std::string_view bytes) {
  // A write error is dropped, so a caller learns of a closed connection from its next read.
  error_code ignored;
  asio::write(stream_, asio::buffer(bytes), ignored);
}

std::string Http2FrameClient::FrameBytes(std::uint8_t type, std::uint8_t flags,
                                         std::uint32_t stream, std::string_view payload) {
  std::string out;
  std::size_t length = payload.size();
  // The length takes 24 bits, high byte first: 16384 becomes 00 40 00.
  for (int shift : {16, 8, 0}) out += static_cast<char>(length >> shift & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>(stream >> shift & 0xff);
  out += payload;
  return out;
}

void Http2FrameClient::SendFrame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                                 std::string_view payload) {
  Send(FrameBytes(type, flags, stream, payload));
}

void Http2FrameClient::Start() { Send(std::string(kPreface) + FrameBytes(kSettings, 0, 0, "")); }

void Http2FrameClient::Request(std::uint32_t stream, std::string method, std::string path,
                               std::vector<std::pair<std::string, std::string>> fields,
                               bool endStream, std::string authority) {
  // Pseudo-header fields must precede ordinary ones in HTTP/2, so `fields` is appended last.
  std::vector<std::pair<std::string, std::string>> all = {{":method", method}};
  if (!path.empty()) {
    all.emplace_back(":scheme", "https");
    all.emplace_back(":path", path);
  }
  if (!authority.empty()) all.emplace_back(":authority", authority);
  all.insert(all.end(), fields.begin(), fields.end());
  std::vector<nghttp2_nv> entries;
  // The entries point into the strings of `all`, which must stay unchanged until the block is
  // deflated.
  for (auto& [name, value] : all) {
    entries.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                       reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                       NGHTTP2_NV_FLAG_NONE});
  }
  // The bound is an upper limit for the encoded size; the block is cut to its real length
  // afterwards.
  std::string block(nghttp2_hd_deflate_bound(deflater_.get(), entries.data(), entries.size()),
                    '\0');
  ssize_t size =
      nghttp2_hd_deflate_hd(deflater_.get(), reinterpret_cast<std::uint8_t*>(block.data()),
                            block.size(), entries.data(), entries.size());
  block.resize(size > 0 ? size : 0);
  SendHeaderBlock(stream, block, endStream);
}

void Http2FrameClient::SendHeaderBlock(std::uint32_t stream, std::string_view block,
                                       bool endStream) {
  constexpr std::size_t kMaxFrame = 16384;
  std::string bytes;
  // Testing `at == 0` lets an empty block still produce one HEADERS frame. A block of 40000 bytes
  // becomes HEADERS with 16384, CONTINUATION with 16384 and CONTINUATION with 7232, the last one
  // carrying END_HEADERS.
  for (std::size_t at = 0; at == 0 || at < block.size(); at += kMaxFrame) {
    std::string_view part = block.substr(at, kMaxFrame);
    std::uint8_t flags = at + kMaxFrame >= block.size() ? kEndHeaders : 0;
    // END_STREAM is a flag of HEADERS, even when the block goes on in CONTINUATION frames.
    if (at == 0 && endStream) flags |= kEndStream;
    bytes += FrameBytes(at == 0 ? kHeaders : kContinuation, flags, stream, part);
  }
  Send(bytes);
}

std::optional<Http2FrameClient::Frame> Http2FrameClient::Next() {
  char head[9];
  if (!readExact(head, sizeof(head))) return std::nullopt;
  auto byte = [&](int i) {
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the
    // higher bits.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(head[i]));
  };
  Frame frame;
  std::size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
  frame.type = head[3];
  frame.flags = head[4];
  frame.stream = (byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8)) & 0x7fffffff;
  frame.payload.resize(length);
  if (length > 0 && !readExact(frame.payload.data(), length)) return std::nullopt;
  // An ACK must not be acknowledged in turn, so only the server's own SETTINGS are answered.
  if (frame.type == kSettings && (frame.flags & kAck) == 0) SendFrame(kSettings, kAck, 0, "");
  // Decoding happens even for frames that NextOf then skips, which keeps the inflater's table in
  // step with the server.
  if (frame.type == kHeaders) frame.headers = decode(frame.payload);
  return frame;
}

std::optional<Http2FrameClient::Frame> Http2FrameClient::NextOf(std::uint8_t type,
                                                                std::int64_t stream) {
  // Frames that do not match are dropped, so a test must ask for frames in the order it expects
  // them.
  while (auto frame = Next()) {
    if (frame->type == type && (stream < 0 || frame->stream == stream)) return frame;
  }
  return std::nullopt;
}

bool Http2FrameClient::EndsWithOnly(std::set<std::uint8_t> allowed) {
  while (auto frame = Next()) {
    if (!allowed.contains(frame->type)) return false;
  }
  return true;
}

bool Http2FrameClient::readExact(char* data, std::size_t size) {
  bool done = false;
  error_code result;
  asio::async_read(stream_, asio::buffer(data, size), [&](error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  // An io_context that ran out of work stays stopped, and without restart the next run would
  // return at once.
  io_.restart();
  io_.run_for(std::chrono::seconds(10));
  if (!done) {
    error_code ignored;
    // The pending read still refers to `data`, `done` and `result`. Closing the socket makes it
    // complete with an error, and run() waits for that before these go out of scope; the
    // connection is finished afterwards.
    stream_.next_layer().close(ignored);
    io_.restart();
    io_.run();
  }
  return done && !result;
}

std::map<std::string, std::string> Http2FrameClient::decode(const std::string& block) {
  std::map<std::string, std::string> out;
  const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    // Each call yields at most one field, so the loop goes on until the block is final. The last
    // argument tells the inflater that no more input follows.
    ssize_t used = nghttp2_hd_inflate_hd2(inflater_.get(), &nv, &flags, in, left, 1);
    if (used < 0) break;
    in += used;
    left -= static_cast<std::size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      // The name and value belong to the inflater and are copied out here. When a name repeats,
      // the last value wins.
      out[std::string(reinterpret_cast<char*>(nv.name), nv.namelen)] =
          std::string(reinterpret_cast<char*>(nv.value), nv.valuelen);
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      // This readies the inflater for the next header block on the connection.
      nghttp2_hd_inflate_end_headers(inflater_.get());
      break;
    }
    // With the input used up and no field emitted, another call could make no progress.
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
  }
  return out;
}

}  // namespace vantorel::testing
