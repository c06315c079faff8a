// The header rules of HttpClient: which header names and values a request
// may carry at all, and the header lines of each hop (what stays with the
// first URL's origin, what goes with a dropped body, the client's own
// User-Agent and offer of gzip). Portable, so the Linux tests check them for
// both transports.
//
// Thread contract: pure functions of their arguments, safe from any thread.
// Errors: CheckHeader's messages name the header, never its value.
#ifndef VORTANEXA_PLATFORM_HTTP_HTTP_HEADERS_H_
#define VORTANEXA_PLATFORM_HTTP_HTTP_HEADERS_H_

#include <string_view>

#include "base/error.h"
#include "platform/http/http_client.h"

namespace vx::http {

// Refuses header names that are not HTTP tokens and values with control
// characters (a CR LF would start a header of its own). The message names
// the header, never its value, which may be a secret.
Status CheckHeader(std::string_view name, std::string_view value);

// The header lines of one hop: the caller's, less Authorization when the hop
// has left the first URL's origin and less Content-Type and Content-Length
// when the body was dropped (a transport sets Content-Length itself), then
// the client's own User-Agent and offer of gzip unless the caller set them.
HttpHeaders HopHeaders(const HttpHeaders& caller, bool sameOrigin, bool bodyKept);

}  // namespace vx::http

#endif  // VORTANEXA_PLATFORM_HTTP_HTTP_HEADERS_H_
