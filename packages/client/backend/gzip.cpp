#include <zlib.h>

#include <algorithm>
#include <limits>

#include "packages/client/backend/transport.hpp"

namespace vantorel::backend {
namespace {

// What Feed inflates at a time into the output, which takes it all.
constexpr std::size_t kFeedStep = 64 * 1024;

}  // namespace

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
  Take(input);
  for (;;) {
    std::size_t before = output.size();
    if (auto error = Next(output, kFeedStep)) return error;
    if (output.size() == before) return errors::Error();
  }
}

void GzipDecoder::Take(std::string_view input) {
  if (!state_) return;
  z_stream& z = state_->stream;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
}

errors::Error GzipDecoder::Next(std::string& output, std::size_t limit) {
  if (!state_) return errors::Error("gzip: decoder was moved from");
  State& s = *state_;
  if (s.failure) return s.failure;
  z_stream& z = s.stream;
  limit = std::clamp<std::size_t>(limit, 1, std::numeric_limits<uInt>::max());
  std::size_t start = output.size();
  output.resize(start + limit);
  std::size_t produced = 0;
  bool drained = false;
  while (produced < limit) {
    if (!s.inMember) {
      if (z.avail_in == 0) {
        drained = true;
        break;
      }
      // A new member starts: the first, or one concatenated after the last.
      inflateReset(&z);
      s.inMember = true;
    }
    auto room = static_cast<uInt>(limit - produced);
    z.next_out = reinterpret_cast<Bytef*>(output.data() + start + produced);
    z.avail_out = room;
    int status = inflate(&z, Z_NO_FLUSH);
    produced += room - z.avail_out;
    if (status == Z_STREAM_END) {
      s.inMember = false;
    } else if (status == Z_BUF_ERROR) {
      drained = true;  // needs more input
      break;
    } else if (status != Z_OK) {
      output.resize(start);
      s.failure =
          errors::Error(std::string("gzip: ") + (z.msg != nullptr ? z.msg : "corrupt data"));
      return s.failure;
    } else if (z.avail_in == 0 && z.avail_out != 0) {
      drained = true;  // input used up and all output delivered
      break;
    }
  }
  output.resize(start + produced);
  // Output left over when the limit was reached stays with the stream for the next call.
  if (drained) z.next_in = nullptr;
  return errors::Error();
}

errors::Error GzipDecoder::Finish() {
  if (!state_) return errors::Error("gzip: decoder was moved from");
  if (state_->failure) return state_->failure;
  if (state_->inMember) return errors::Error("gzip: unexpected end of stream");
  return errors::Error();
}

}  // namespace vantorel::backend
