// Small text helpers shared by every subsystem: path names, printf-style
// formatting and the compact duration text used in messages.
// All functions are pure and safe to call from any thread.
#ifndef VORTANEXA_BASE_STRINGS_H_
#define VORTANEXA_BASE_STRINGS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vx {

// The text after the last '/' or '\' of `path` (the whole path if it has
// neither). A file's identity in a session and its name inside an archive.
std::string_view BaseName(std::string_view path);

// The text from the last '.' that stands after the last separator ('/' or
// '\') to the end; empty when no '.' follows the last separator.
std::string_view Extension(std::string_view path);

// ASCII-only case-insensitive equality.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// printf-style formatting into a std::string. C99 formats on every system
// (%zu, %lld): the Windows build uses mingw's own printf
// (__USE_MINGW_ANSI_STDIO), whose format checks are gnu_printf's.
#if defined(__MINGW32__)
#define VX_PRINTF_FORMAT gnu_printf
#else
#define VX_PRINTF_FORMAT printf
#endif
std::string StrFormat(const char* fmt, ...) __attribute__((format(VX_PRINTF_FORMAT, 1, 2)));

// `n` in the pt-BR convention of the page: digits grouped by three with
// "." ("1.234.567", "-1.000", "0").
std::string GroupedCount(int64_t n);

// `text` without the white space that JavaScript's String.prototype.trim
// removes at either end: ASCII white space and the Unicode spaces and line
// separators (U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000, U+FEFF), as UTF-8.
std::string_view TrimSpace(std::string_view text);

// Compact duration text: "0s", "1.5s", "59s", "1m0s", "2m30s", "1h0m0s";
// below one second "500ms", "1.5µs", "3ns". Negative values get a '-'.
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace vx

#endif  // VORTANEXA_BASE_STRINGS_H_
