// The one JSON string escaper, for every JSON text the program writes (the
// state file, the run report, the sign-in request body), and the check
// that lets a writer copy text that needs no escaping as it is.
//
// The escaper writes '"' and '\' as "\"" and "\\"; \b \f \n \r \t in their
// short forms; other control characters, '<', '>', '&', U+2028 and U+2029
// as "\u" and four lower-case hex digits; every other valid UTF-8 sequence
// as itself. Each byte that starts no valid sequence (base/utf8.h) stands
// for U+FFFD, written as the caller chooses.
//
// Thread contract: pure functions; any thread.
#ifndef VORTANEXA_BASE_JSON_ESCAPE_H_
#define VORTANEXA_BASE_JSON_ESCAPE_H_

#include <string>
#include <string_view>

namespace vx {

// How the U+FFFD that replaces an invalid byte is written.
enum class Replacement {
  kRaw,      // as its three UTF-8 bytes
  kEscaped,  // as "\ufffd"
};

// Appends `text` as a quoted JSON string.
void AppendJSONString(std::string& out, std::string_view text,
                      Replacement replacement = Replacement::kRaw);

// True when AppendJSONString writes `text` between the quotes exactly as it
// is (no escape, no replacement), so a writer may copy it directly.
bool IsPlainJSONText(std::string_view text);

}  // namespace vx

#endif  // VORTANEXA_BASE_JSON_ESCAPE_H_
