// The proxy of each request, chosen from the environment: the variable of
// the URL's scheme, unless the no-proxy list names the host; when no
// variable is set, the system's own settings. Portable, so the Linux tests
// check the choice for both transports.
//
// Thread contract: pure functions of their arguments, safe from any thread
// (the EnvReader is called on the caller's thread).
// Errors: "proxy invalido em %s: %s", naming the variable but never its
// value, which may hold a password.
#ifndef VORTANEXA_PLATFORM_HTTP_HTTP_PROXY_H_
#define VORTANEXA_PLATFORM_HTTP_HTTP_PROXY_H_

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http/http_url.h"

namespace vx::http {

// Which proxy a request goes through.
struct ProxyChoice {
  enum class Kind {
    kDirect,  // no proxy
    kNamed,   // the http proxy at host:port below
    kSystem,  // no proxy variable is set: the system's own settings, where
              // the system has any (Windows); Linux goes direct
  };
  Kind kind = Kind::kDirect;
  std::string host;  // kNamed: a name or an address, IPv6 without brackets
  int port = 0;
  std::string user, password;  // from the proxy URL, percent-decoded; may be empty

  std::string HostPort() const;
};

// Reads one environment variable; empty text when it is unset.
using EnvReader = std::function<std::string(const char* name)>;

// The proxy for a request to `target`: https_proxy or HTTPS_PROXY for an
// https URL, http_proxy or HTTP_PROXY for an http URL (the lower-case name
// first), unless no_proxy or NO_PROXY (lower case first) names the host.
// A variable counts as set when it is not empty. When none of the six is
// set the choice is kSystem. A proxy is "host[:port]" or
// "http://[user:password@]host[:port][/]"; its port is 1080 when none is
// given. Another scheme, or an unusable value, is an error that names the
// variable but not its value (it may hold a password).
Result<ProxyChoice> ChooseProxy(const Url& target, const EnvReader& env);

// Whether the no-proxy list `list` names the host of `target`. Entries are
// separated by commas or blanks and matched without regard to letter case:
// "*" names every host; a name names itself and every host under it
// ("example.com" and ".example.com" both name example.com and
// a.example.com, not badexample.com); an IP address names itself and a
// block "10.0.0.0/8" or "fd00::/8" every address in it; "[::1]" is the same
// as "::1"; "name:port" or "address:port" names the host at that port only.
bool NoProxyMatches(std::string_view list, const Url& target);

}  // namespace vx::http

#endif  // VORTANEXA_PLATFORM_HTTP_HTTP_PROXY_H_
