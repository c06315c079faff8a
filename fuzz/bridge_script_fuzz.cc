// The answer and event scripts over arbitrary texts. Whatever the text, the
// script is printable ASCII and has the fixed shape hook(literal, ...), and
// each carried text sits in one JSON string literal (which is then also one
// JavaScript string literal) that decodes back to it. A value that is not
// one JSON text never reaches the page as such.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "platform/shell/bridge.h"

namespace {

using nlohmann::json;

constexpr std::string_view kKey = "00112233445566778899aabbccddeeff";

bool PrintableASCII(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// One JSON text. nlohmann's reader stops at a NUL byte, which JSON never
// holds raw, so that is ruled out first.
bool ValidJSON(std::string_view s) {
  return s.find('\0') == std::string_view::npos && json::accept(s.begin(), s.end());
}

bool ValidUTF8(const std::string& s) {
  try {
    (void)json(s).dump();  // the strict error handler throws on invalid UTF-8
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// Consumes `prefix` from `*script`.
bool Eat(std::string_view* script, std::string_view prefix) {
  if (script->substr(0, prefix.size()) != prefix) return false;
  script->remove_prefix(prefix.size());
  return true;
}

// `literal` is exactly one JSON string; returns its value.
std::string Decode(std::string_view literal) {
  json v = json::parse(literal.begin(), literal.end(), nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(v.is_string());
  return v.get<std::string>();
}

// The text carried by the last argument: `script` is `head` + literal + ");".
std::string LastArgument(std::string_view script, std::string_view head) {
  FUZZ_CHECK(PrintableASCII(script));
  FUZZ_CHECK(Eat(&script, head));
  FUZZ_CHECK(script.size() >= 2 && script.substr(script.size() - 2) == ");");
  script.remove_suffix(2);
  return Decode(script);
}

std::string Settle(uint64_t id, bool ok) {
  return "__vxBridge.settle(\"" + std::string(kKey) + "\"," + std::to_string(id) +
         (ok ? ",true," : ",false,");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint64_t id = in.ConsumeIntegralInRange<uint64_t>(1, vx::kMaxBridgeId);
  const std::string event = in.ConsumeRandomLengthString(32);
  const std::string text = in.ConsumeRemainingBytesAsString();
  const bool textIsJSON = ValidJSON(text);

  // A message reaches the page as itself when it is valid UTF-8.
  const std::string rejected = LastArgument(vx::RejectScript(kKey, id, text), Settle(id, false));
  if (ValidUTF8(text)) FUZZ_CHECK(rejected == text);

  const std::string resolve = vx::ResolveScript(kKey, id, text);
  if (textIsJSON) {
    FUZZ_CHECK(LastArgument(resolve, Settle(id, true)) == text);
  } else {
    FUZZ_CHECK(resolve == vx::RejectScript(kKey, id, vx::kBadAnswerMessage));
  }

  vx::Result<std::string> emitted = vx::EventScript(kKey, event, text);
  FUZZ_CHECK(emitted.has_value() == textIsJSON);
  if (emitted) {
    std::string_view script = *emitted;
    FUZZ_CHECK(PrintableASCII(script));
    FUZZ_CHECK(Eat(&script, "__vxBridge.emit(\"" + std::string(kKey) + "\","));
    // The event name's literal, then the payload's.
    const size_t comma = [&] {
      // The literal ends at the first '"' that no backslash escapes.
      for (size_t i = 1; i < script.size(); ++i) {
        if (script[i] == '\\') {
          ++i;
        } else if (script[i] == '"') {
          return i + 1;
        }
      }
      return std::string_view::npos;
    }();
    FUZZ_CHECK(comma != std::string_view::npos && comma < script.size() && script[comma] == ',');
    const std::string name = Decode(script.substr(0, comma));
    if (ValidUTF8(event)) FUZZ_CHECK(name == event);
    FUZZ_CHECK(LastArgument(script.substr(comma + 1), "") == text);
  }
  return 0;
}
