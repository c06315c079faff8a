#include "platform/http/http_gzip.h"

#include "base/strings.h"
#include "platform/http/http_syntax.h"

namespace vx::http {

GzipDecoder::GzipDecoder() {
  // 15 + 32: a gzip or zlib header, told apart by its first bytes.
  ready_ = inflateInit2(&z_, 15 + 32) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (ready_) inflateEnd(&z_);
}

Status GzipDecoder::Feed(std::string_view in, const std::function<bool(std::string_view)>& out) {
  if (!ready_) return Fail(Error::New("sem memoria para descomprimir"));
  if (ended_ || in.empty()) return {};
  started_ = true;
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  for (;;) {
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = sizeof buf;
    int rc = inflate(&z_, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return Fail(Error::New("corpo gzip invalido"));
    }
    size_t produced = sizeof buf - z_.avail_out;
    if (produced > 0 && !out(std::string_view(buf, produced))) return {};
    if (rc == Z_STREAM_END) {
      ended_ = true;
      break;
    }
    // Done with this piece once the input is used up and inflate had room
    // to spare (nothing of it is held back).
    if (rc == Z_BUF_ERROR || (z_.avail_in == 0 && z_.avail_out > 0)) break;
  }
  return {};
}

Status GzipDecoder::Finish() const {
  if (started_ && !ended_) return Fail(Error::New("corpo gzip incompleto"));
  return {};
}

BodyCoding CodingOf(std::string_view contentEncoding) {
  std::string_view v = TrimBlanks(contentEncoding);
  if (v.empty() || EqualFoldASCII(v, "identity")) return BodyCoding::kIdentity;
  if (EqualFoldASCII(v, "gzip") || EqualFoldASCII(v, "x-gzip") || EqualFoldASCII(v, "deflate")) {
    return BodyCoding::kGzip;
  }
  return BodyCoding::kUnsupported;
}

}  // namespace vx::http
