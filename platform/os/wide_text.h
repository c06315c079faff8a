// UTF-16 text and Windows path forms, for the Windows halves of platform/.
// Portable code, so the Linux tests check it; only *_win32.cc files call it
// for the system. Everything above platform/ holds UTF-8.
//
// Windows names are sequences of 16-bit units that need not be valid
// UTF-16. A lone surrogate becomes the three bytes that UTF-8 would give
// its code point (the "WTF-8" form) and back, so every name the walk finds
// can be opened again; valid text converts as UTF-8 does. Bytes that are
// no UTF-8 at all become U+FFFD.
//
// Pure functions; safe from any thread.
#ifndef VORTANEXA_PLATFORM_OS_WIDE_TEXT_H_
#define VORTANEXA_PLATFORM_OS_WIDE_TEXT_H_

#include <string>
#include <string_view>

namespace vx {

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// The extended-length form ("\\?\C:\...", "\\?\UNC\server\share\...") of
// the Windows path `path`, which lifts the 260-character limit. `cwd` is
// the current folder in absolute form ("C:\work", "\\server\share\x"),
// used for relative paths ("a\b"), rooted ones ("\a") and drive-relative
// ones ("D:a", taken from the root of D: unless `cwd` is on D:). Both `/`
// and `\` separate; repeated separators count as one; "." elements are
// dropped and ".." removes the element before it, never the volume, as
// Windows does for paths in the usual form. A trailing separator is
// dropped. Paths already in the form "\\?\" or the device form "\\.\" are
// returned unchanged.
std::u16string ExtendedLengthPath(std::u16string_view path, std::u16string_view cwd);

}  // namespace vx

#endif  // VORTANEXA_PLATFORM_OS_WIDE_TEXT_H_
