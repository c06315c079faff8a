/*
 * Parses and resolves http and https URLs, decides how redirects are followed, chooses a proxy
 * from environment variables, and holds the header rules, gzip decoding and failure texts. Parse
 * produces a Url with a lowercased host, numeric port, encoded dot-free path and '?'-prefixed
 * query, which ParseUrl, ResolveRedirect, SameOrigin and CheckRedirect build on. ChooseProxy reads
 * variables through the given EnvReader and consults NoProxyMatches against the parsed target. The
 * helpers in the anonymous namespace keep no state.
 */
#include "platform/http/http_policy.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "base/strings.h"

namespace vx::http {
namespace {

// Stops the build if kMaxRedirects leaves 10, as the assert's message ties that value to
// kTooManyRedirects.
static_assert(HttpClient::kMaxRedirects == 10, "kTooManyRedirects names the limit");

// ASCII only: OR-ing 0x20 folds upper case onto lower, so one range test covers both; HexValue
// expects IsHex to hold.
bool IsAlpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
int HexValue(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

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

// The port as a number, or nullopt when it is not 1 to 65535 in digits.
std::optional<int> ParsePort(std::string_view s) {
  // Five digits at most keeps the sum in range: "08080" gives 8080, while "0" and "65536" fail the
  // range test.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    size_t n = 0;
    int v = 0;
    while (n < s.size() && n < 4 && IsDigit(s[n])) v = v * 10 + (s[n++] - '0');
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
    // A '.' after the hex run means the rest must be one whole IPv4 address.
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
  // The gap stands for at least one zero group, so it allows seven explicit groups at most;
  // without it exactly eight are needed.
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

// An IP address as bytes (4 or 16), or empty when `s` is not one.
std::vector<uint8_t> AddressBytes(std::string_view s) {
  if (auto v4 = ParseIPv4(s)) return {v4->begin(), v4->end()};
  if (auto v6 = ParseIPv6(s)) return {v6->begin(), v6->end()};
  return {};
}

bool IsHostNameChar(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Characters that stand in a path or query as they are (RFC 3986 pchar, '/'
// and '?'); '%' too, so existing escapes survive.
bool IsUrlChar(unsigned char c) {
  // Space, controls, DEL, non-ASCII bytes and the listed delimiters are not URL characters, so
  // EncodeTarget escapes them.
  if (c >= 0x80 || c <= 0x20 || c == 0x7f) return false;
  return std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
}

struct Authority {
  std::string user, password;  // percent-decoded
  bool hasUserInfo = false;
  std::string host;
  std::optional<int> port;
};

// A '%' without two hex digits after it stays literal: "a%2" stays as it is, "a%41" becomes "aA".
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// "[user[:password]@]host[:port]"; the reason on failure.
Expected<Authority, std::string> ParseAuthority(std::string_view s) {
  Authority a;
  // The last '@' ends the user info, so an unescaped '@' in a password stays in it; user and
  // password split at the first ':'.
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
    // Stored without brackets; HostPort and Text add them back when IPv6() holds.
    a.host = Lower(addr);
    s.remove_prefix(close + 1);
    if (!s.empty()) {
      if (s.front() != ':') return Unexpected<std::string>("host invalido");
      port = s.substr(1);
      hasPort = true;
    }
  } else {
    // Unbracketed, the first ':' starts the port, so "fe80::1" fails as a bad port.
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
  // "host:" leaves the port unset, so the scheme's default applies.
  if (hasPort && !port.empty()) {
    std::optional<int> p = ParsePort(port);
    if (!p) return Unexpected<std::string>("porta invalida");
    a.port = p;
  }
  return a;
}

// `s` with the bytes that may not stand in a URL percent-encoded; spaces
// too when `encodeSpace`. Control characters are refused.
Expected<std::string, std::string> EncodeTarget(std::string_view s, bool encodeSpace) {
  // Refused bytes become upper-case %XX: a space, when allowed, gives "%20", and UTF-8 "é" gives
  // "%C3%A9".
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return Unexpected<std::string>("caractere de controle");
    if (c == ' ' && !encodeSpace) return Unexpected<std::string>("espaco na url");
    if (IsUrlChar(c)) {
      out.push_back(ch);
    } else {
      out += StrFormat("%%%02X", c);
    }
  }
  return out;
}

// RFC 3986, 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  // For "/a/b/../c": "/a" and "/b" are copied, "/../" removes "/b" and leaves "/c" to copy, giving
  // "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Copies one segment with its leading '/', up to the next '/'.
      size_t next = in.find('/', in.front() == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

int DefaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// The scheme of `s` ("http:" ...), when it starts with one.
std::optional<std::string_view> SchemeOf(std::string_view s) {
  // The scheme excludes its ':'; "host:8080" reads as scheme "host", so callers reject it or check
  // for "://" after it.
  if (s.empty() || !IsAlpha(s.front())) return std::nullopt;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return s.substr(0, i);
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

// Splits "path?query#fragment" into path and "?query"; the fragment goes.
void SplitTarget(std::string_view s, std::string_view& path, std::string_view& query) {
  // The fragment is cut first, so a '?' after '#' starts no query.
  s = s.substr(0, s.find('#'));
  size_t q = s.find('?');
  path = s.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : s.substr(q);
}

// The URL `text`, or the reason it is unusable. `redirect`: from a Location
// value, whose spaces are encoded rather than refused.
Expected<Url, std::string> Parse(std::string_view text, bool redirect) {
  std::optional<std::string_view> scheme = SchemeOf(text);
  if (!scheme) return Unexpected<std::string>("sem esquema");
  Url u;
  u.scheme = Lower(*scheme);
  if (u.scheme != "http" && u.scheme != "https") {
    return Unexpected<std::string>("esquema nao suportado");
  }
  std::string_view rest = text.substr(scheme->size() + 1);
  if (!rest.starts_with("//")) return Unexpected<std::string>("sem host");
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  auto a = ParseAuthority(authority);
  if (!a) return Unexpected<std::string>(a.error());
  // Credentials in the URL are refused, not used.
  if (a->hasUserInfo) return Unexpected<std::string>("credenciais na url nao suportadas");
  u.host = std::move(a->host);
  u.port = a->port.value_or(DefaultPort(u.scheme));
  std::string_view path, query;
  SplitTarget(rest, path, query);
  auto p = EncodeTarget(path, redirect);
  if (!p) return Unexpected<std::string>(p.error());
  auto q = EncodeTarget(query, redirect);
  if (!q) return Unexpected<std::string>(q.error());
  // An empty path becomes "/", as does a path that dot removal leaves empty.
  u.path = p->empty() ? "/" : RemoveDotSegments(*p);
  if (u.path.empty()) u.path = "/";
  u.query = std::move(*q);
  return u;
}

// `text` as an error message may show it: without what stands before its
// last '@' back to the "//" (or, with no "//" before it, the start), which
// may be "user:password". Taken wider than RFC 3986's user information on
// purpose: a password holding '/', '?' or '#' would end the authority early
// and so escape a narrower cut.
std::string WithoutUserInfo(std::string_view text) {
  size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t slashes = text.find("//");
  size_t from = slashes != std::string_view::npos && slashes < at ? slashes + 2 : 0;
  return std::string(text.substr(0, from)) + std::string(text.substr(at + 1));
}

}  // namespace

std::string Url::HostPort() const {
  return (IPv6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string Url::Text() const {
  std::string out = scheme + "://" + (IPv6() ? "[" + host + "]" : host);
  // Appended piece by piece: g++ 12 at -O3 takes `":" + std::to_string(port)`
  // for an overlapping copy (a false -Wrestrict).
  if (port != DefaultPort(scheme)) out.append(1, ':').append(std::to_string(port));
  return out + path + query;
}

// Spaces in path or query are refused here, unlike in redirects; the message quotes the text
// without user info.
Result<Url> ParseUrl(std::string_view text) {
  auto u = Parse(text, /*redirect=*/false);
  if (!u) {
    return Fail(Error::New(
        StrFormat("url invalida \"%s\": %s", WithoutUserInfo(text).c_str(), u.error().c_str())));
  }
  return std::move(*u);
}

Result<Url> ResolveRedirect(const Url& base, std::string_view location) {
  auto invalid = [](const std::string& why) {
    return Fail(Error::New("redirecionamento invalido: " + why));
  };
  if (SchemeOf(location)) {
    auto u = Parse(location, /*redirect=*/true);
    if (!u) return invalid(u.error());
    return std::move(*u);
  }
  if (location.starts_with("//")) {
    auto u = Parse(base.scheme + ":" + std::string(location), /*redirect=*/true);
    if (!u) return invalid(u.error());
    return std::move(*u);
  }
  std::string_view path, query;
  SplitTarget(location, path, query);
  auto p = EncodeTarget(path, /*encodeSpace=*/true);
  if (!p) return invalid(p.error());
  auto q = EncodeTarget(query, /*encodeSpace=*/true);
  if (!q) return invalid(q.error());
  Url u = base;
  if (p->empty()) {
    // The base query is replaced only when something stands before any '#'.
    if (!location.substr(0, location.find('#')).empty()) u.query = std::move(*q);
    return u;
  }
  if (p->front() == '/') {
    u.path = RemoveDotSegments(*p);
  } else {
    // Merge with the base path: all of it up to its last '/'.
    u.path = RemoveDotSegments(base.path.substr(0, base.path.rfind('/') + 1) + *p);
  }
  if (u.path.empty() || u.path.front() != '/') u.path.insert(0, "/");
  u.query = std::move(*q);
  return u;
}

// Hosts are lowercased by Parse, but "h" and "h." still differ.
bool SameOrigin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// 301, 302 and 303 turn any method but GET or HEAD into a bodiless GET, so POST with 303 gives
// {"GET", false}; otherwise the method and body stay.
AfterRedirect NextRequest(int status, std::string_view method) {
  if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
    return {"GET", false};
  }
  return {std::string(method), true};
}

// The origin is compared with the first URL, not the previous hop. A POST whose body is kept,
// redirected by 307 to another origin, is refused, since its body would travel; by 302 it becomes
// a GET and passes unless the rule is kSameOriginResend.
Status CheckRedirect(RedirectRule rule, int status, std::string_view method, bool bodyKept,
                     const Url& first, const Url& from, const Url& to) {
  auto refuse = [status](const char* why) {
    return Fail(Error::New(StrFormat("redirecionamento %d recusado: %s", status, why)));
  };
  if (from.scheme == "https" && to.scheme != "https") return refuse("de https para http");
  AfterRedirect after = NextRequest(status, method);
  const bool carriesBody = bodyKept && after.keepBody && MethodSendsBody(after.method);
  const bool sameOrigin = SameOrigin(first, to);
  if (!sameOrigin && (carriesBody || rule == RedirectRule::kSameOriginResend)) {
    return refuse("destino em outra origem");
  }
  if (rule == RedirectRule::kSameOriginResend && (after.method != method || !after.keepBody)) {
    return refuse("o pedido viraria GET sem corpo");
  }
  return {};
}

// Names may hold only ASCII letters, digits and the listed symbols; values fail only on bytes
// below 0x20 other than tab, or on DEL.
Status CheckHeader(std::string_view name, std::string_view value) {
  auto tokenChar = [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return IsAlpha(ch) || IsDigit(ch) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  std::string shown(name);
  if (name.empty() || !std::all_of(name.begin(), name.end(), tokenChar)) {
    return Fail(Error::New(StrFormat("nome de cabecalho invalido: %s", shown.c_str())));
  }
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return Fail(Error::New(StrFormat("valor invalido no cabecalho %s", shown.c_str())));
    }
  }
  return {};
}

// Case-sensitive: "get" counts as sending a body.
bool MethodSendsBody(std::string_view method) { return method != "GET" && method != "HEAD"; }

// Keeps the caller's order and duplicates. For example, {Authorization, Content-Type} on a
// cross-origin hop whose body was dropped gives just the default User-Agent and Accept-Encoding
// lines.
HttpHeaders HopHeaders(const HttpHeaders& caller, bool sameOrigin, bool bodyKept) {
  HttpHeaders out;
  bool userAgent = false, acceptEncoding = false;
  for (const auto& [name, value] : caller) {
    if (!sameOrigin && EqualFoldASCII(name, "authorization")) continue;
    if (EqualFoldASCII(name, "content-length")) continue;
    if (!bodyKept && EqualFoldASCII(name, "content-type")) continue;
    userAgent = userAgent || EqualFoldASCII(name, "user-agent");
    acceptEncoding = acceptEncoding || EqualFoldASCII(name, "accept-encoding");
    out.emplace_back(name, value);
  }
  if (!userAgent) out.emplace_back("User-Agent", HttpClient::kUserAgent);
  if (!acceptEncoding) out.emplace_back("Accept-Encoding", "gzip");
  return out;
}

// ---- proxy ----

std::string ProxyChoice::HostPort() const {
  // A ':' marks an IPv6 host: "::1" on 3128 gives "[::1]:3128".
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<ProxyChoice> ChooseProxy(const Url& target, const EnvReader& env) {
  // The lower-case variable wins when non-empty; its name, not its value, goes into error
  // messages, as the value may hold a password.
  auto first = [&env](const char* lower, const char* upper) -> std::pair<const char*, std::string> {
    std::string v = env(lower);
    if (!v.empty()) return {lower, v};
    return {upper, env(upper)};
  };
  auto [httpName, http] = first("http_proxy", "HTTP_PROXY");
  auto [httpsName, https] = first("https_proxy", "HTTPS_PROXY");
  auto [noName, no] = first("no_proxy", "NO_PROXY");
  ProxyChoice choice;
  // Only when all six variables are empty is the system setting used; a lone no_proxy already
  // forces the environment path.
  if (http.empty() && https.empty() && no.empty()) {
    choice.kind = ProxyChoice::Kind::kSystem;
    return choice;
  }
  const bool secure = target.scheme == "https";
  std::string_view value = secure ? https : http;
  const char* name = secure ? httpsName : httpName;
  if (value.empty() || NoProxyMatches(no, target)) return choice;  // direct

  auto invalid = [name](const char* why) {
    return Fail(Error::New(StrFormat("proxy invalido em %s: %s", name, why)));
  };
  value = TrimBlanks(value);
  if (std::optional<std::string_view> scheme = SchemeOf(value);
      scheme && value.substr(scheme->size()).starts_with("://")) {
    if (Lower(*scheme) != "http") return invalid("esquema nao suportado");
    value.remove_prefix(scheme->size() + 3);
  }
  value = value.substr(0, value.find('/'));
  auto a = ParseAuthority(value);
  if (!a) return invalid(a.error().c_str());
  choice.kind = ProxyChoice::Kind::kNamed;
  choice.host = std::move(a->host);
  // No port means 1080; user and password come out percent-decoded.
  choice.port = a->port.value_or(1080);
  choice.user = std::move(a->user);
  choice.password = std::move(a->password);
  return choice;
}

// "*" matches every target. An IP target matches only IP entries of its family, with an optional
// /prefix; a name target matches the entry itself or a subdomain of it.
bool NoProxyMatches(std::string_view list, const Url& target) {
  const std::string host = target.host;
  const std::vector<uint8_t> hostAddr = AddressBytes(host);
  size_t i = 0;
  while (i < list.size()) {
    size_t end = list.find_first_of(", \t", i);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = Lower(list.substr(i, end - i));
    // Runs of separators give empty entries, which are skipped below.
    i = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;

    // An optional port: "name:port", "1.2.3.4:port", "[::1]:port".
    std::optional<int> port;
    if (entry.front() == '[') {
      size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size()) {
        if (entry[close + 1] != ':' || !(port = ParsePort(entry.substr(close + 2)))) continue;
      }
      entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      // Exactly one ':' marks a port; with more, the entry is a bare IPv6 address.
      size_t colon = entry.find(':');
      if (!(port = ParsePort(entry.substr(colon + 1)))) continue;
      entry.resize(colon);
    }
    // A port restricts the entry to that target port.
    if (port && *port != target.port) continue;

    if (!hostAddr.empty()) {
      size_t slash = entry.find('/');
      std::vector<uint8_t> addr = AddressBytes(entry.substr(0, slash));
      // Name entries give no bytes and other-family addresses another size, so neither matches.
      if (addr.size() != hostAddr.size()) continue;
      size_t bits = addr.size() * 8;
      if (slash != std::string::npos) {
        std::string_view len = std::string_view(entry).substr(slash + 1);
        if (len.empty() || len.size() > 3 ||
            !std::all_of(len.begin(), len.end(), IsDigit)) {
          continue;
        }
        // Three digits at most, so stoul cannot overflow; the length is capped at the address
        // size, and "/0" matches every address of the family.
        bits = std::min<size_t>(bits, std::stoul(std::string(len)));
      }
      bool same = true;
      for (size_t b = 0; b < bits && same; ++b) {
        uint8_t mask = static_cast<uint8_t>(0x80 >> (b % 8));
        same = (addr[b / 8] & mask) == (hostAddr[b / 8] & mask);
      }
      if (same) return true;
      continue;
    }
    std::string_view name = entry;
    // "*.example.com", ".example.com" and "example.com." all reduce to "example.com".
    if (name.starts_with("*.")) name.remove_prefix(1);
    while (name.starts_with(".")) name.remove_prefix(1);
    while (name.ends_with(".")) name.remove_suffix(1);
    std::string_view h = host;
    while (h.ends_with(".")) h.remove_suffix(1);
    if (name.empty()) continue;
    // The suffix must follow a '.': "example.com" covers "a.example.com" but not "badexample.com".
    if (h == name || (h.size() > name.size() && h.ends_with(name) &&
                      h[h.size() - name.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// ---- answers ----

GzipDecoder::GzipDecoder() {
  // 15 + 32: a gzip or zlib header, told apart by its first bytes.
  ready_ = inflateInit2(&z_, 15 + 32) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (ready_) inflateEnd(&z_);
}

// Output goes to out in pieces of up to 16 KiB from a stack buffer reused on each pass, so out
// must copy what it keeps.
Status GzipDecoder::Feed(std::string_view in, const std::function<bool(std::string_view)>& out) {
  if (!ready_) return Fail(Error::New("sem memoria para descomprimir"));
  // An empty piece does not count as started, so a zero-byte body passes Finish; input after the
  // stream's end is ignored.
  if (ended_ || in.empty()) return {};
  started_ = true;
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  for (;;) {
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = sizeof buf;
    int rc = inflate(&z_, Z_NO_FLUSH);
    // Z_BUF_ERROR only means no progress without more input or room, so it ends this piece instead
    // of failing.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return Fail(Error::New("corpo gzip invalido"));
    }
    size_t produced = sizeof buf - z_.avail_out;
    // Stopping at out's request leaves ended_ false, so a later Finish reports an incomplete
    // stream.
    if (produced > 0 && !out(std::string_view(buf, produced))) return {};
    if (rc == Z_STREAM_END) {
      ended_ = true;
      break;
    }
    // Done with this piece once the input is used up and inflate had room
    // to spare (nothing of it is held back).
    if (rc == Z_BUF_ERROR || (z_.avail_in == 0 && z_.avail_out > 0)) break;
  }
  return {};
}

// Fails only when input was fed and the stream's end never came.
Status GzipDecoder::Finish() const {
  if (started_ && !ended_) return Fail(Error::New("corpo gzip incompleto"));
  return {};
}

// A list such as "gzip, identity", or any other coding, is kUnsupported.
BodyCoding CodingOf(std::string_view contentEncoding) {
  std::string_view v = TrimBlanks(contentEncoding);
  if (v.empty() || EqualFoldASCII(v, "identity")) return BodyCoding::kIdentity;
  if (EqualFoldASCII(v, "gzip") || EqualFoldASCII(v, "x-gzip") || EqualFoldASCII(v, "deflate")) {
    return BodyCoding::kGzip;
  }
  return BodyCoding::kUnsupported;
}

// ---- error texts ----

std::string FailureText(Failure f) {
  // kOther and any value outside the enum fall through to the generic text.
  switch (f) {
    case Failure::kConnect:
      return "Couldn't connect to server";
    case Failure::kResolve:
      return "Couldn't resolve host name";
    case Failure::kProxy:
      return "Couldn't connect through the proxy";
    case Failure::kTimeout:
      return "Operation timed out";
    case Failure::kTls:
      return "SSL certificate problem: the server's certificate was not accepted";
    case Failure::kTlsOther:
      return "SSL connect error";
    case Failure::kSend:
      return "Failed sending data to the peer";
    case Failure::kReceive:
      return "Failure when receiving data from the peer";
    case Failure::kBadAnswer:
      return "Weird server reply";
    case Failure::kOther:
      break;
  }
  return "HTTP request failed";
}

}  // namespace vx::http
