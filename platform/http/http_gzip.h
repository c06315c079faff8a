// Answers' bodies as HttpClient decodes them: which Content-Encoding values
// it takes, and the decoder of a gzip (or zlib-wrapped deflate) body, fed
// piece by piece as the body arrives. Portable (zlib), so the Linux tests
// check it for both transports.
//
// Thread contract: CodingOf is a pure function; a GzipDecoder is used by one
// thread at a time.
// Errors: "corpo gzip invalido", "corpo gzip incompleto" and "sem memoria
// para descomprimir".
#ifndef VORTANEXA_PLATFORM_HTTP_HTTP_GZIP_H_
#define VORTANEXA_PLATFORM_HTTP_HTTP_GZIP_H_

#include <zlib.h>

#include <functional>
#include <string_view>

#include "base/error.h"

namespace vx::http {

// Decodes a body sent with Content-Encoding gzip (or x-gzip, or deflate in
// its zlib wrapping), piece by piece as it arrives. Bytes after the end of
// the compressed stream are ignored.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes `in`, handing each decoded piece to `out`; `out` returns false to
  // stop, and Feed then returns success at once.
  Status Feed(std::string_view in, const std::function<bool(std::string_view)>& out);
  // After the last piece: an error when the stream stopped before its end.
  // An empty body is an empty body.
  Status Finish() const;

 private:
  z_stream z_{};
  bool ready_ = false;
  bool started_ = false;
  bool ended_ = false;
};

// How a Content-Encoding value is handled.
enum class BodyCoding { kIdentity, kGzip, kUnsupported };
BodyCoding CodingOf(std::string_view contentEncoding);

}  // namespace vx::http

#endif  // VORTANEXA_PLATFORM_HTTP_HTTP_GZIP_H_
