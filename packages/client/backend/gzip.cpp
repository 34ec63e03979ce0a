#include <zlib.h>

#include "packages/client/backend/transport.hpp"

namespace vantorel::backend {

struct GzipDecoder::State {
  z_stream stream{};
  bool inMember = false;  // bytes of a member were fed and its end has not come yet
  errors::Error failure;  // once corrupt, always corrupt
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {
  // 16 + MAX_WBITS: gzip framing only.
  if (inflateInit2(&state_->stream, 16 + MAX_WBITS) != Z_OK) {
    state_->failure = errors::Error("gzip: cannot initialise decompressor");
  }
}

GzipDecoder::~GzipDecoder() {
  if (state_) inflateEnd(&state_->stream);
}

GzipDecoder::GzipDecoder(GzipDecoder&&) noexcept = default;

GzipDecoder& GzipDecoder::operator=(GzipDecoder&& other) noexcept {
  if (this != &other) {
    if (state_) inflateEnd(&state_->stream);
    state_ = std::move(other.state_);
  }
  return *this;
}

errors::Error GzipDecoder::Feed(std::string_view input, std::string& output) {
  if (!state_) return errors::Error("gzip: decoder was moved from");
  State& s = *state_;
  if (s.failure) return s.failure;
  z_stream& z = s.stream;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  unsigned char chunk[16 * 1024];
  for (;;) {
    if (!s.inMember) {
      if (z.avail_in == 0) break;
      // A new member starts: the first, or one concatenated after the last.
      inflateReset(&z);
      s.inMember = true;
    }
    z.next_out = chunk;
    z.avail_out = sizeof(chunk);
    int status = inflate(&z, Z_NO_FLUSH);
    output.append(reinterpret_cast<const char*>(chunk), sizeof(chunk) - z.avail_out);
    if (status == Z_STREAM_END) {
      s.inMember = false;
    } else if (status == Z_BUF_ERROR) {
      break;  // needs more input
    } else if (status != Z_OK) {
      s.failure =
          errors::Error(std::string("gzip: ") + (z.msg != nullptr ? z.msg : "corrupt data"));
      return s.failure;
    } else if (z.avail_in == 0 && z.avail_out != 0) {
      break;  // input used up and all output delivered
    }
  }
  z.next_in = nullptr;
  return errors::Error();
}

errors::Error GzipDecoder::Finish() {
  if (!state_) return errors::Error("gzip: decoder was moved from");
  if (state_->failure) return state_->failure;
  if (state_->inMember) return errors::Error("gzip: unexpected end of stream");
  return errors::Error();
}

}  // namespace vantorel::backend
