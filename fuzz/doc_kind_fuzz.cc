// DetectDocKind over arbitrary heads. Properties: bytes past kHeadSize never
// change the answer; a key is 44 ASCII digits lying in the head; a message
// always has a short name; only document kinds carry " com prefixo"; NFC-e
// comes only from a root the table knows as an NF-e.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "pipeline/classify.h"
#include "pipeline/doc_kind.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const vx::DocInfo got = vx::DetectDocKind(head);
  const std::string_view examined = head.substr(0, std::min(size, vx::kHeadSize));

  if (!got.key.empty()) {
    FUZZ_CHECK(got.key.size() == vx::kAccessKeyDigits);
    FUZZ_CHECK(
        std::all_of(got.key.begin(), got.key.end(), [](char c) { return c >= '0' && c <= '9'; }));
    FUZZ_CHECK(got.key.data() >= examined.data() &&
               got.key.data() + got.key.size() <= examined.data() + examined.size());
  }
  if (got.kind == vx::DocKind::kMessage) {
    FUZZ_CHECK(!got.message.empty() && got.message.size() <= 64);
  } else {
    FUZZ_CHECK(got.message.empty());
  }
  FUZZ_CHECK(!got.prefixed || got.fiscal());
  if (got.kind == vx::DocKind::kNFCe) {
    FUZZ_CHECK(examined.find("NFe") != std::string_view::npos ||
               examined.find("nfeProc") != std::string_view::npos);
  }
  if (size > vx::kHeadSize) {
    const vx::DocInfo cut = vx::DetectDocKind(examined);
    FUZZ_CHECK(cut.kind == got.kind && cut.prefixed == got.prefixed && cut.key == got.key &&
               cut.message == got.message);
  }
  return 0;
}
