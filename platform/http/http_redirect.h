// The redirect rules of HttpClient: which answers are followed, what the
// request becomes after one (method and body), and which are refused
// because they would take a request's secrets or body elsewhere. Portable,
// so the Linux tests check them for both transports.
//
// Thread contract: pure functions of their arguments, safe from any thread.
// Errors: CheckRedirect's "redirecionamento %d recusado: %s", which names the
// status and never a URL; kTooManyRedirects past HttpClient::kMaxRedirects.
#ifndef VORTANEXA_PLATFORM_HTTP_HTTP_REDIRECT_H_
#define VORTANEXA_PLATFORM_HTTP_HTTP_REDIRECT_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http/http_client.h"
#include "platform/http/http_url.h"

namespace vx::http {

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

// Whether a request with `method` carries a body (with its Content-Length)
// when its body has been kept: every method but GET and HEAD.
bool MethodSendsBody(std::string_view method);

// The error once HttpClient::kMaxRedirects redirects have been followed.
inline constexpr char kTooManyRedirects[] = "Maximum (10) redirects followed";

}  // namespace vx::http

#endif  // VORTANEXA_PLATFORM_HTTP_HTTP_REDIRECT_H_
