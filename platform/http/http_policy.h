// The decisions of HttpClient that do not depend on the system's HTTP stack:
// reading and resolving URLs, which redirects are followed and with which
// method and body, which are refused (the origin rules for Authorization,
// for a request's body and for https), the header lines of
// each hop, the choice of proxy from the environment, gzip decoding and the
// error texts. Both transports (libcurl on Linux, WinHTTP on Windows) get
// these answers from here, so the Linux tests check them for both systems.
//
// Thread contract: everything here is a pure function of its arguments, or
// (GzipDecoder) an object used by one thread at a time.
#ifndef VORTANEXA_PLATFORM_HTTP_HTTP_POLICY_H_
#define VORTANEXA_PLATFORM_HTTP_HTTP_POLICY_H_

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http/http_client.h"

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

// A 301, 302, 303, 307 or 308 answer that carries a Location is followed.
bool IsFollowedRedirect(int status);

// The request after a followed redirect of a `method` request: 307 and 308
// repeat method and body; 301, 302 and 303 turn every method but GET and
// HEAD into a GET without a body.
struct AfterRedirect {
  std::string method;
  bool keepBody = true;
};
AfterRedirect NextRequest(int status, std::string_view method);

// Whether the `status` redirect from `from` to `to` may be followed by a
// `method` request that started at `first`; `bodyKept`: no earlier
// redirect has dropped its body. Refused, under every rule: from https to
// http, and a body (kept, of a method that sends one) to an origin other
// than `first`'s. Refused under kSameOriginResend: any other origin than
// `first`'s, and a redirect that would change the method or drop the body.
// The message names the status, never a URL: "redirecionamento %d
// recusado: destino em outra origem" (or "de https para http", or "o
// pedido viraria GET sem corpo").
Status CheckRedirect(RedirectRule rule, int status, std::string_view method, bool bodyKept,
                     const Url& first, const Url& from, const Url& to);

// Refuses header names that are not HTTP tokens and values with control
// characters (a CR LF would start a header of its own). The message names
// the header, never its value, which may be a secret.
Status CheckHeader(std::string_view name, std::string_view value);

// Whether a request with `method` carries a body (with its Content-Length)
// when its body has been kept: every method but GET and HEAD.
bool MethodSendsBody(std::string_view method);

// The header lines of one hop: the caller's, less Authorization when the hop
// has left the first URL's origin and less Content-Type and Content-Length
// when the body was dropped (a transport sets Content-Length itself), then
// the client's own User-Agent and offer of gzip unless the caller set them.
HttpHeaders HopHeaders(const HttpHeaders& caller, bool sameOrigin, bool bodyKept);

// ---- proxy ----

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

// ---- answers ----

// Decodes a body sent with Content-Encoding gzip (or x-gzip, or deflate in
// its zlib wrapping), piece by piece as it arrives. Bytes after the end of
// the compressed stream are ignored.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes `in`, handing each decoded piece to `out`; `out` returns false to
  // stop, and Feed then returns success at once.
  Status Feed(std::string_view in, const std::function<bool(std::string_view)>& out);
  // After the last piece: an error when the stream stopped before its end.
  // An empty body is an empty body.
  Status Finish() const;

 private:
  z_stream z_{};
  bool ready_ = false;
  bool started_ = false;
  bool ended_ = false;
};

// How a Content-Encoding value is handled.
enum class BodyCoding { kIdentity, kGzip, kUnsupported };
BodyCoding CodingOf(std::string_view contentEncoding);

// ---- error texts ----

// Why an exchange failed, as the transport saw it.
enum class Failure {
  kConnect,    // no connection to the server
  kResolve,    // the host name did not resolve
  kProxy,      // the proxy could not be reached or refused the tunnel
  kTimeout,    // the request's time-out ran out
  kTls,        // the server's certificate or name was not accepted
  kTlsOther,   // another TLS failure
  kSend,       // sending the request failed
  kReceive,    // receiving the answer failed
  kBadAnswer,  // the answer is not HTTP or its header block was cut short
  kOther,
};

// The text of each failure, the same on every system.
std::string FailureText(Failure f);

inline constexpr char kTooManyRedirects[] = "Maximum (10) redirects followed";
inline constexpr char kBodyTooLarge[] = "corpo da resposta grande demais";
inline constexpr char kCutHeaders[] = "resposta incompleta do servidor";
inline constexpr char kCutBody[] = "corpo da resposta incompleto";

}  // namespace vx::http

#endif  // VORTANEXA_PLATFORM_HTTP_HTTP_POLICY_H_
