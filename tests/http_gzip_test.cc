#include "platform/http/http_gzip.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/testlib/deflate.h"

namespace vx::http {
namespace {

using testlib::Compress;

// Feeds `in` in pieces of `step` bytes; the decoded text, or the error.
Result<std::string> Decode(const std::string& in, size_t step) {
  GzipDecoder d;
  std::string out;
  for (size_t i = 0; i < in.size(); i += step) {
    Status st = d.Feed(std::string_view(in).substr(i, step), [&](std::string_view piece) {
      out.append(piece);
      return true;
    });
    if (!st) return Fail(st.error());
  }
  if (Status st = d.Finish(); !st) return Fail(st.error());
  return out;
}

TEST(HttpGzipTest, GzipBodiesDecodeInAnyPieces) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "<NFe n=\"" + std::to_string(i) + "\"/>";
  const std::string gz = Compress(text, 15 + 16);
  const std::string zlib = Compress(text, 15);
  struct Case {
    const char* name;
    std::string in;
    size_t step;
    const char* error;  // nullptr: decodes to `text`
  } cases[] = {
      {"gzip whole", gz, gz.size(), nullptr},
      {"gzip byte by byte", gz, 1, nullptr},
      {"gzip in odd pieces", gz, 777, nullptr},
      {"zlib wrapping", zlib, 100, nullptr},
      {"bytes after the end", gz + "lixo", 50, nullptr},
      {"cut short", gz.substr(0, gz.size() / 2), 100, "corpo gzip incompleto"},
      {"only the header", gz.substr(0, 10), 100, "corpo gzip incompleto"},
      {"not gzip", "isto nao e gzip", 100, "corpo gzip invalido"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = Decode(c.in, c.step);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(*got == text);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  Result<std::string> empty = Decode("", 1);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST(HttpGzipTest, GzipOutputCanBeStopped) {
  const std::string gz = Compress(std::string(10 << 20, 'a'), 15 + 16);
  GzipDecoder d;
  size_t seen = 0;
  int calls = 0;
  Status st = d.Feed(gz, [&](std::string_view piece) {
    seen += piece.size();
    return ++calls < 3;
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(calls, 3);
  EXPECT_LT(seen, size_t{1} << 20);
}

TEST(HttpGzipTest, ContentEncodings) {
  struct Case {
    const char* value;
    BodyCoding coding;
  } cases[] = {
      {"", BodyCoding::kIdentity},     {"identity", BodyCoding::kIdentity},
      {" gzip ", BodyCoding::kGzip},   {"GZIP", BodyCoding::kGzip},
      {"x-gzip", BodyCoding::kGzip},   {"deflate", BodyCoding::kGzip},
      {"br", BodyCoding::kUnsupported}, {"gzip, br", BodyCoding::kUnsupported},
  };
  for (const Case& c : cases) EXPECT_EQ(CodingOf(c.value), c.coding) << c.value;
}

}  // namespace
}  // namespace vx::http
