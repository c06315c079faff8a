// SerializeState over records built from arbitrary bytes: any text, invalid
// UTF-8 included, in every field and name; any counter; any time from year 1
// to 9999 with any whole-minute offset under a day. The text must always
// parse, the record must come back unchanged when its texts were valid
// UTF-8 (else each invalid byte reads as U+FFFD, which the second round
// keeps), and serialising again must give the same text.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "state/upload_state.h"

namespace {

std::string Text(FuzzedDataProvider& in) { return in.ConsumeRandomLengthString(64); }

bool ValidUTF8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < n) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    const uint32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  vx::UploadState st;
  bool valid = true;
  auto text = [&] {
    std::string s = Text(in);
    valid = valid && ValidUTF8(s);
    return s;
  };
  st.SessionID = text();
  st.Folder = text();
  st.Server = text();
  // 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59Z, seen from the offset.
  constexpr int64_t kLast = 253402300799;
  const int32_t offset = in.ConsumeIntegralInRange<int32_t>(-1439, 1439) * 60;
  st.StartedAt.offsetSeconds = offset;
  st.StartedAt.unixSeconds = in.ConsumeIntegralInRange<int64_t>(
      vx::Timestamp::kYearOneUnix - std::min(offset, 0), kLast - std::max(offset, 0));
  st.StartedAt.nanos = in.ConsumeIntegralInRange<int32_t>(0, 999'999'999);
  st.TotalXML = in.ConsumeIntegral<int64_t>();
  st.TotalIgnored = in.ConsumeIntegral<int64_t>();
  st.BatchesSent = in.ConsumeIntegral<int64_t>();
  st.BatchesTotal = in.ConsumeIntegral<int64_t>();
  for (int n = in.ConsumeIntegralInRange(0, 8); n > 0; --n) {
    std::string name = text();
    st.SentFiles[name] = in.ConsumeBool();
  }
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
    vx::BatchError e;
    e.Batch = in.ConsumeIntegral<int64_t>();
    e.Error = text();
    e.Retried = in.ConsumeBool();
    st.Errors.push_back(std::move(e));
  }

  const std::string written = vx::SerializeState(st);
  vx::Result<vx::UploadState> back = vx::ParseState(written);
  FUZZ_CHECK(back.has_value());
  if (valid) FUZZ_CHECK(*back == st);
  const std::string again = vx::SerializeState(*back);
  if (valid) FUZZ_CHECK(again == written);
  vx::Result<vx::UploadState> third = vx::ParseState(again);
  FUZZ_CHECK(third.has_value() && *third == *back);
  return 0;
}
