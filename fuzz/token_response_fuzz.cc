// DecodeTokenResponse over arbitrary server answers. An accepted answer must
// decode the same from its canonical form (EncodeJSONObject's text with the
// integer added) and must not change when more bytes follow it, since only
// the first value counts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/token_response.h"
#include "fuzz/fuzz_check.h"

namespace {

bool Same(const vx::TokenResponse& a, const vx::TokenResponse& b) {
  return a.AccessToken == b.AccessToken && a.RefreshToken == b.RefreshToken &&
         a.ExpiresIn == b.ExpiresIn;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  vx::Result<vx::TokenResponse> got = vx::DecodeTokenResponse(body);
  if (!got) {
    FUZZ_CHECK(!got.error().message().empty());
    return 0;
  }

  std::string canonical = vx::EncodeJSONObject(
      {{"access_token", got->AccessToken}, {"refresh_token", got->RefreshToken}});
  canonical.insert(1, "\"expires_in\":" + std::to_string(got->ExpiresIn) + ",");
  vx::Result<vx::TokenResponse> again = vx::DecodeTokenResponse(canonical);
  FUZZ_CHECK(again.has_value() && Same(*again, *got));

  for (std::string_view tail : {"}", "\"", ",{\"access_token\":1}", "\xff"}) {
    vx::Result<vx::TokenResponse> longer = vx::DecodeTokenResponse(std::string(body) + tail.data());
    FUZZ_CHECK(longer.has_value() && Same(*longer, *got));
  }
  return 0;
}
