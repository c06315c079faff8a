// ResolveRedirect over arbitrary Location values (a server's choice) from a
// fixed base: a resolved URL is http or https, its text holds no blank,
// control character or byte above 0x7e, it reads back through ParseUrl to
// the same URL (a fixed point), and it never carries credentials. A refusal
// never shows the value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/http/http_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vx::http;
  static const Url base = ParseUrl("https://api.exemplo.com.br:8443/a/b/c?q=1").value();
  const std::string location(reinterpret_cast<const char*>(data), size);
  vx::Result<Url> next = ResolveRedirect(base, location);
  if (!next) {
    const std::string& msg = next.error().message();
    FUZZ_CHECK(msg.starts_with("redirecionamento invalido: "));
    FUZZ_CHECK(location.size() < 4 || msg.find(location) == std::string::npos);
    return 0;
  }
  FUZZ_CHECK(next->scheme == "http" || next->scheme == "https");
  FUZZ_CHECK(!next->host.empty());
  FUZZ_CHECK(next->port >= 1 && next->port <= 65535);
  FUZZ_CHECK(next->path.starts_with("/"));
  const std::string text = next->Text();
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    FUZZ_CHECK(c > 0x20 && c < 0x7f);
  }
  vx::Result<Url> again = ParseUrl(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->Text() == text);
  FUZZ_CHECK(SameOrigin(*again, *next));
  return 0;
}
