// HttpClient: the one HTTP client of the program, with the same promises on
// every system (http_client.cc says how they are kept).
//
// Each request runs under one overall time-out that covers connecting,
// sending, every redirect and reading the answer's body. Redirects 301, 302,
// 303, 307 and 308 with a Location are followed, at most 10: 307 and 308
// repeat the method and body, 301, 302 and 303 turn any method but GET and
// HEAD into a GET without a body. Whatever a server answers, what is secret
// stays with the origin (scheme, host, port) of the first URL: the
// Authorization header never goes to another origin, a request's body
// follows a 307 or 308 only within that origin (one to elsewhere is
// refused, not followed), and no redirect takes a request from https to
// http. A request may ask for stricter rules (HttpRequest::redirects).
// Proxies come from http_proxy / HTTP_PROXY (http URLs),
// https_proxy / HTTPS_PROXY (https URLs) and no_proxy / NO_PROXY, read anew
// for every request (the lower-case name wins when both are set); when none
// of them is set, Windows uses the user's own proxy settings and Linux goes
// direct. Every request carries the User-Agent "vortanexa-uploader/1.0.0"
// and offers gzip answers, which are decoded before the body is handed
// back. TLS certificates and host names are always verified.
//
// Thread contract: after configuration (the constructor and set_ca_file), a
// client is immutable and Do may run on any number of threads at once; each
// call uses a connection of its own.
#ifndef VORTANEXA_PLATFORM_HTTP_HTTP_CLIENT_H_
#define VORTANEXA_PLATFORM_HTTP_HTTP_CLIENT_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vx {

// Header fields in the order they are sent or were received.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Which redirects a request follows. Under either rule a redirect that
// would take the request from https to http, or its body to another origin,
// is refused.
enum class RedirectRule {
  kStandard,  // every 301, 302, 303, 307 and 308, as described above
  // Only a 307 or 308 within the first URL's origin, which repeats the
  // request as it is; any other redirect is refused. For a request whose
  // answer counts only as the answer to that very request and body (the
  // sign-in, the renewal, the upload): a 2xx reached by any other way
  // would answer something that was never sent there.
  kSameOriginResend,
};

struct HttpRequest {
  std::string method;
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent with its length as Content-Length
  // The answer's body is not read: the transfer ends once the final answer's
  // headers are in, and HttpResponse::body stays empty.
  bool discardBody = false;
  RedirectRule redirects = RedirectRule::kStandard;
};

// A request for an absolute http or https URL. Fails, with an error naming
// the URL (never its user information), when `url` cannot be parsed or has
// another scheme.
Result<HttpRequest> NewHttpRequest(std::string method, std::string url, std::string body = {});

// Whether `req` can be sent at all: its URL is usable and its header names
// and values are (no control character in a value: a CR LF would start a
// header line of its own). Do makes this check first, before anything goes
// out, and fails with this error. It depends on the request alone, so
// sending the same request again can never help.
Status CheckHttpRequest(const HttpRequest& req);

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final answer; values without surrounding blanks
  std::string body;     // decoded when it came gzip-compressed
  // Set when the final answer's status and headers arrived but reading its
  // body failed (time-out, broken connection, bad encoding, too large).
  std::optional<Error> bodyError;

  // The first value of header `name` (matched without regard to letter
  // case), or empty text when there is none.
  std::string Header(std::string_view name) const;
};

class HttpClient {
 public:
  static constexpr int kMaxRedirects = 10;
  static constexpr size_t kMaxBodyBytes = 16 << 20;  // larger answers fail with bodyError
  static constexpr const char* kUserAgent = "vortanexa-uploader/1.0.0";

  explicit HttpClient(std::chrono::milliseconds timeout);

  // Trusts the certificates of the PEM file `path` instead of the system's
  // store. Verification itself stays on. Call before sharing the client.
  // For tests: on Windows the check of the chain is the client's own, made
  // once the TLS handshake is done and before the request is sent.
  void set_ca_file(std::string path) { caFile_ = std::move(path); }

  // Runs one exchange, redirects included. An error means no final answer
  // was received: no connection, a TLS failure, the time-out, too many
  // redirects, a refused redirect ("redirecionamento %d recusado: ..."), or
  // an unusable header, URL or proxy setting. Its message is
  // the failure's text (http::FailureText, with the stack's own words where
  // they are safe to show) or a short Portuguese one for the checks made
  // here; never a header's value, nor a host that a redirect chose.
  Result<HttpResponse> Do(const HttpRequest& req) const;

 private:
  std::chrono::milliseconds timeout_;
  std::string caFile_;
};

}  // namespace vx

#endif  // VORTANEXA_PLATFORM_HTTP_HTTP_CLIENT_H_
