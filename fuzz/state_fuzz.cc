// ParseState over arbitrary text. What parses must survive a round trip:
// SerializeState's text parses back to the same record, and that text is a
// fixed point (serialising the re-parsed record gives it again).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "state/upload_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vx::Result<vx::UploadState> parsed = vx::ParseState(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().message().empty());
    return 0;
  }
  const std::string written = vx::SerializeState(*parsed);
  vx::Result<vx::UploadState> again = vx::ParseState(written);
  FUZZ_CHECK(again.has_value() && *again == *parsed);
  FUZZ_CHECK(vx::SerializeState(*again) == written);
  return 0;
}
