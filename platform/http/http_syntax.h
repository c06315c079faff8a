// The pieces of URL and HTTP syntax that the URL, proxy, header and body
// rules of this folder share: ASCII character classes and case, blanks, a
// port, a scheme, an authority ("[user[:password]@]host[:port]") and IP
// addresses. Nothing here knows what a request is.
//
// Thread contract: pure functions of their arguments, safe from any thread.
// Errors: ParseAuthority gives the reason a value is unusable as short
// Portuguese text ("host invalido", "sem host", "porta invalida"), which the
// callers put in their own messages; the others give nullopt or an empty
// result.
#ifndef VORTANEXA_PLATFORM_HTTP_HTTP_SYNTAX_H_
#define VORTANEXA_PLATFORM_HTTP_HTTP_SYNTAX_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vx::http {

inline bool IsAlpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsHex(char c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
// The value of a hexadecimal digit (IsHex).
inline int HexValue(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// `s` with the ASCII capitals in lower case.
std::string Lower(std::string_view s);

// `s` without the spaces and tabs at either end.
std::string_view TrimBlanks(std::string_view s);

// The port as a number, or nullopt when it is not 1 to 65535 in digits.
std::optional<int> ParsePort(std::string_view s);

// The scheme of `s` ("http" for "http:..."), when it starts with one.
std::optional<std::string_view> SchemeOf(std::string_view s);

// An IP address as bytes (4 or 16), or empty when `s` is not one. IPv4 in
// four decimal parts without leading zeros; IPv6 without brackets, "::"
// and a dotted IPv4 tail allowed.
std::vector<uint8_t> AddressBytes(std::string_view s);

// An authority taken apart.
struct Authority {
  std::string user, password;  // percent-decoded
  bool hasUserInfo = false;
  std::string host;  // in lower case; an IPv6 address without brackets
  std::optional<int> port;
};

// "[user[:password]@]host[:port]", the host a name or a bracketed IPv6
// address; the reason on failure.
Expected<Authority, std::string> ParseAuthority(std::string_view s);

}  // namespace vx::http

#endif  // VORTANEXA_PLATFORM_HTTP_HTTP_SYNTAX_H_
