// ParseState over arbitrary text. What parses must survive a round trip:
// SerializeState's text parses back to the same record, and that text is a
// fixed point (serialising the re-parsed record gives it again). Reading the
// same text in small pieces, as a load does, gives the same record or the
// same error; so does a read that leaves the names out, but for the names.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "state/upload_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vx::Result<vx::UploadState> parsed = vx::ParseState(text);

  size_t at = 0, piece = 0;
  vx::Result<vx::UploadState> pieces = vx::ParseStateFrom(
      [&](char* buf, size_t n) -> vx::Result<size_t> {
        const size_t k = std::min({n, text.size() - at, 1 + piece++ * 7 % 13});
        std::memcpy(buf, text.data() + at, k);
        at += k;
        return k;
      },
      16);
  vx::Result<vx::UploadState> summary = vx::ParseState(text, vx::StateParts::kWithoutNames);
  FUZZ_CHECK(pieces.has_value() == parsed.has_value());
  FUZZ_CHECK(summary.has_value() == parsed.has_value());
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().message().empty());
    FUZZ_CHECK(pieces.error().message() == parsed.error().message());
    FUZZ_CHECK(summary.error().message() == parsed.error().message());
    return 0;
  }
  FUZZ_CHECK(*pieces == *parsed);
  vx::UploadState withoutNames = *parsed;
  withoutNames.SentFiles.clear();
  FUZZ_CHECK(*summary == withoutNames);
  const std::string written = vx::SerializeState(*parsed);
  vx::Result<vx::UploadState> again = vx::ParseState(written);
  FUZZ_CHECK(again.has_value() && *again == *parsed);
  FUZZ_CHECK(vx::SerializeState(*again) == written);
  return 0;
}
