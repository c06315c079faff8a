// URLs as HttpClient reads them: an absolute http or https URL taken apart
// and normalised, a redirect's Location resolved against the URL it came
// from (RFC 3986), and the origin that may receive a request's secrets.
// Portable, so the Linux tests check it for both transports.
//
// Thread contract: pure functions of their arguments, safe from any thread.
// Errors: "url invalida \"%s\": %s", naming the URL less any user
// information, and "redirecionamento invalido: %s", which never shows the
// Location value.
#ifndef VORTANEXA_PLATFORM_HTTP_HTTP_URL_H_
#define VORTANEXA_PLATFORM_HTTP_HTTP_URL_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace vx::http {

// An absolute http or https URL, taken apart and normalised: scheme and host
// in lower case, the port filled in, dot segments removed, and the bytes
// that may not stand in a URL (non-ASCII, quotes, angle brackets, ...)
// percent-encoded. The fragment is gone.
struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // a name, an IPv4 address, or an IPv6 address without brackets
  int port = 0;        // 1 to 65535
  std::string path;    // starts with '/'
  std::string query;   // empty, or '?' and the query

  bool IPv6() const { return host.find(':') != std::string::npos; }
  // "host:port", the IPv6 host in brackets.
  std::string HostPort() const;
  // Path and query: what follows the method in the request line.
  std::string Target() const { return path + query; }
  // The whole URL; the port is left out when it is the scheme's own.
  std::string Text() const;
};

// Parses an absolute URL. The error names the URL, less any user
// information (what stands before an '@', back to the "//" or the start:
// it may hold a password): "url invalida \"%s\": %s". A URL with user
// information is refused.
Result<Url> ParseUrl(std::string_view text);

// The URL that a redirect's Location value `location` points to from
// `base`, resolved as RFC 3986 says (absolute, "//host/...", "/path",
// "path", "?query"). Spaces become %20. The error never shows the value
// (a server chose it): "redirecionamento invalido: %s".
Result<Url> ResolveRedirect(const Url& base, std::string_view location);

// Scheme, host and port agree: the unit that may receive Authorization.
bool SameOrigin(const Url& a, const Url& b);

}  // namespace vx::http

#endif  // VORTANEXA_PLATFORM_HTTP_HTTP_URL_H_
