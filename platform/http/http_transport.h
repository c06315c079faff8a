// The one job that HttpClient leaves to the system's HTTP stack: a single
// request and its answer, with no redirect followed and no body decoded.
// Each back end defines Exchange once: http_client_curl.cc (libcurl, Linux)
// and http_client_win32.cc (WinHTTP, Windows). Everything that HttpClient
// promises beyond moving the bytes (redirects, the origin rule, gzip, the
// overall time-out across hops, the answer cap, the proxy choice, the error
// texts) is decided by the portable code in http_client.cc and the rules
// beside it (http_url.h, http_redirect.h, http_headers.h, http_proxy.h,
// http_gzip.h, http_failure.h).
//
// Thread contract: Exchange may run on any number of threads at once; each
// call uses connections of its own. It calls its AnswerSink on the calling
// thread or, inside the call, on a thread of the HTTP stack; never after it
// returns, and never two sink calls at once.
#ifndef VORTANEXA_PLATFORM_HTTP_HTTP_TRANSPORT_H_
#define VORTANEXA_PLATFORM_HTTP_HTTP_TRANSPORT_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http/http_client.h"
#include "platform/http/http_failure.h"
#include "platform/http/http_proxy.h"
#include "platform/http/http_url.h"

namespace vx::http {

// One request as it goes on the wire.
struct Hop {
  std::string method;
  Url url;
  // Complete but for Host and Content-Length, which the transport adds. The
  // transport adds no header line of its own beyond these two.
  HttpHeaders headers;
  bool sendBody = false;  // send `body` (perhaps empty) with its Content-Length
  std::string_view body;
  ProxyChoice proxy;
  // The transport fails with Failure::kTimeout once this passes, whatever
  // it is doing; none: no time limit.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A PEM file whose certificates are the only trusted roots; empty: the
  // system's store.
  std::string caFile;
};

// Receives one answer. Calls never throw.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  // The final (non-1xx) answer's status and header fields, called once.
  // Returns whether to read the body; false ends the exchange with success.
  virtual bool OnHead(int status, HttpHeaders headers) noexcept = 0;
  // The next piece of the body as it came off the wire. Returns false to end
  // the exchange, with success, without reading further.
  virtual bool OnBody(std::string_view piece) noexcept = 0;
};

struct TransportError {
  Failure failure = Failure::kOther;
  // The stack's own words for it (may name the host), or empty; the client
  // shows it in place of FailureText(failure) where it is safe to.
  std::string detail;
};

// Sends `hop` and hands its answer to `sink`. Success means the whole answer
// arrived, or the sink asked to stop; an error may come before or after
// OnHead.
Expected<void, TransportError> Exchange(const Hop& hop, AnswerSink& sink);

}  // namespace vx::http

#endif  // VORTANEXA_PLATFORM_HTTP_HTTP_TRANSPORT_H_
