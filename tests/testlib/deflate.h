// Compressed bodies for the HTTP tests (http_client_test.cc,
// http_policy_test.cc): zlib at its best level. Header-only and pure.
#ifndef VORTANEXA_TESTS_TESTLIB_DEFLATE_H_
#define VORTANEXA_TESTS_TESTLIB_DEFLATE_H_

#include <zlib.h>

#include <string>

namespace vx::testlib {

// `text` compressed with zlib's `windowBits`: 15 for a zlib stream, 15 + 16
// for gzip, -15 for raw Deflate.
inline std::string Compress(const std::string& text, int windowBits) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string Gzip(const std::string& text) { return Compress(text, 15 + 16); }

}  // namespace vx::testlib

#endif  // VORTANEXA_TESTS_TESTLIB_DEFLATE_H_
