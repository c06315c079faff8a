#include "platform/http/http_url.h"

#include <optional>

#include "base/strings.h"
#include "platform/http/http_syntax.h"

namespace vx::http {
namespace {

// Characters that stand in a path or query as they are (RFC 3986 pchar, '/'
// and '?'); '%' too, so existing escapes survive.
bool IsUrlChar(unsigned char c) {
  if (c >= 0x80 || c <= 0x20 || c == 0x7f) return false;
  return std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
}

// `s` with the bytes that may not stand in a URL percent-encoded; spaces
// too when `encodeSpace`. Control characters are refused.
Expected<std::string, std::string> EncodeTarget(std::string_view s, bool encodeSpace) {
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
      size_t next = in.find('/', in.front() == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

int DefaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// Splits "path?query#fragment" into path and "?query"; the fragment goes.
void SplitTarget(std::string_view s, std::string_view& path, std::string_view& query) {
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
  if (a->hasUserInfo) return Unexpected<std::string>("credenciais na url nao suportadas");
  u.host = std::move(a->host);
  u.port = a->port.value_or(DefaultPort(u.scheme));
  std::string_view path, query;
  SplitTarget(rest, path, query);
  auto p = EncodeTarget(path, redirect);
  if (!p) return Unexpected<std::string>(p.error());
  auto q = EncodeTarget(query, redirect);
  if (!q) return Unexpected<std::string>(q.error());
  u.path = p->empty() ? "/" : RemoveDotSegments(*p);
  if (u.path.empty()) u.path.push_back('/');  // not = "/": a false -Wrestrict at -O3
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
    if (!location.substr(0, location.find('#')).empty()) u.query = std::move(*q);
    return u;
  }
  if (p->front() == '/') {
    u.path = RemoveDotSegments(*p);
  } else {
    // Merge with the base path: all of it up to its last '/'.
    u.path = RemoveDotSegments(base.path.substr(0, base.path.rfind('/') + 1) + *p);
  }
  if (u.path.empty() || u.path.front() != '/') {
    // The path appended to a "/", not "/" inserted before it: g++ 12 at -O3
    // takes the insert for an overlapping copy (a false -Wrestrict).
    std::string rooted(1, '/');
    rooted.append(u.path);
    u.path = std::move(rooted);
  }
  u.query = std::move(*q);
  return u;
}

bool SameOrigin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace vx::http
