/*
 * Implements the shared syntax: ASCII case and blanks, ports, scheme detection, IPv4 and IPv6
 * parsing into bytes, and splitting an authority into user information, host and port. The address
 * parsers and percent decoding stay internal. AddressBytes exposes the addresses as bytes for
 * no-proxy matching. ParseAuthority gives ChooseProxy a host, a port and percent-decoded
 * credentials.
 */
#include "platform/http/http_syntax.h"

#include <algorithm>
#include <array>

namespace vx::http {
namespace {

std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    size_t n = 0;
    int v = 0;
    while (n < s.size() && n < 4 && IsDigit(s[n])) v = v * 10 + (s[n++] - '0');
    // Up to four digits are read so a four-digit part is refused rather than split; "010" fails
    // for its leading zero, while a lone "0" passes.
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    out[i] = static_cast<uint8_t>(v);
    s.remove_prefix(n);
    if (i < 3) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

// Groups before "::" go to head, those after it to tail, and zeros fill between: "fe80::1" gives
// head {fe80}, tail {1} and six zero groups.
std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  std::vector<uint16_t> head, tail;
  bool gap = false;
  if (s.starts_with("::")) {
    gap = true;
    s.remove_prefix(2);
  }
  std::optional<std::array<uint8_t, 4>> v4;
  while (!s.empty()) {
    size_t n = 0;
    while (n < s.size() && n < 5 && IsHex(s[n])) ++n;
    if (n < s.size() && s[n] == '.') {  // a dotted IPv4 tail
      v4 = ParseIPv4(s);
      if (!v4) return std::nullopt;
      s = {};
      break;
    }
    if (n == 0 || n > 4) return std::nullopt;
    uint16_t group = 0;
    for (size_t i = 0; i < n; ++i) group = static_cast<uint16_t>(group * 16 + HexValue(s[i]));
    (gap ? tail : head).push_back(group);
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s.starts_with("::")) {
      if (gap) return std::nullopt;
      gap = true;
      s.remove_prefix(2);
    } else if (s.front() == ':' && s.size() > 1) {
      s.remove_prefix(1);
    } else {
      return std::nullopt;
    }
  }
  size_t groups = head.size() + tail.size() + (v4 ? 2 : 0);
  // A gap must stand for at least one zero group, so it allows at most seven written groups;
  // without one, exactly eight.
  if (gap ? groups > 7 : groups != 8) return std::nullopt;
  std::vector<uint16_t> all = head;
  all.resize(8 - tail.size() - (v4 ? 2 : 0), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  for (size_t i = 0; i < all.size(); ++i) {
    out[2 * i] = static_cast<uint8_t>(all[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(all[i]);
  }
  if (v4) std::copy(v4->begin(), v4->end(), out.begin() + 12);
  return out;
}

bool IsHostNameChar(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a '%' with two hex digits after it is decoded; any other '%' is kept as it is.
    if (s[i] == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// At most five digits, so the int cannot overflow; "0" and "65536" are refused, and "080" gives
// 80.
std::optional<int> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::vector<uint8_t> AddressBytes(std::string_view s) {
  if (auto v4 = ParseIPv4(s)) return {v4->begin(), v4->end()};
  if (auto v6 = ParseIPv6(s)) return {v6->begin(), v6->end()};
  return {};
}

std::optional<std::string_view> SchemeOf(std::string_view s) {
  if (s.empty() || !IsAlpha(s.front())) return std::nullopt;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return s.substr(0, i);
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

Expected<Authority, std::string> ParseAuthority(std::string_view s) {
  Authority a;
  // The last '@' ends the user information and the first colon in it splits off the password:
  // "u:p:q@h" gives user "u", password "p:q".
  if (size_t at = s.rfind('@'); at != std::string_view::npos) {
    std::string_view info = s.substr(0, at);
    size_t colon = info.find(':');
    a.user = PercentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) a.password = PercentDecode(info.substr(colon + 1));
    a.hasUserInfo = true;
    s.remove_prefix(at + 1);
  }
  std::string_view port;
  bool hasPort = false;
  if (s.starts_with("[")) {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return Unexpected<std::string>("host invalido");
    std::string_view addr = s.substr(1, close - 1);
    if (!ParseIPv6(addr)) return Unexpected<std::string>("host invalido");
    a.host = Lower(addr);
    s.remove_prefix(close + 1);
    if (!s.empty()) {
      if (s.front() != ':') return Unexpected<std::string>("host invalido");
      port = s.substr(1);
      hasPort = true;
    }
  } else {
    // An unbracketed host ends at its first colon, so a bare "::1" leaves an empty host and fails
    // with "sem host".
    size_t colon = s.find(':');
    if (colon != std::string_view::npos) {
      port = s.substr(colon + 1);
      hasPort = true;
      s = s.substr(0, colon);
    }
    if (s.empty()) return Unexpected<std::string>("sem host");
    if (!std::all_of(s.begin(), s.end(), IsHostNameChar)) {
      return Unexpected<std::string>("host invalido");
    }
    a.host = Lower(s);
  }
  // "host:" with nothing after the colon leaves the port unset instead of failing.
  if (hasPort && !port.empty()) {
    std::optional<int> p = ParsePort(port);
    if (!p) return Unexpected<std::string>("porta invalida");
    a.port = p;
  }
  return a;
}

}  // namespace vx::http
