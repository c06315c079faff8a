// Uploader: delivers one batch archive to POST "/upload/zip-rar-processar"
// as the single file of a multipart/form-data request with the bearer token
// of the shared AuthClient, and retries: exponential back-off, the waits of
// 429 answers, and one forced token renewal plus an immediate second try
// after a 401.
//
// Delivered means answered 2xx by the endpoint itself, at baseURL's origin,
// reached at most through 307 or 308 redirects within that origin, which
// repeat the whole request (RedirectRule::kSameOriginResend). Any other
// redirect (to another origin, from https to http, or one that would turn
// the upload into a GET) is refused before anything is sent to its target,
// and is a failed attempt ("erro de conexao: redirecionamento %d recusado:
// ..."); so is every other final answer that is not 2xx (300, 304, a 3xx
// without Location: "resposta inesperada do servidor: %d"). A request that
// can never be sent as it stands (an unusable base URL, a token holding a
// control character) fails at once with that error, without further
// attempts.
//
// Thread contract: an Uploader keeps no state between calls and takes no
// lock of its own; its fields are only read after construction, so several
// threads may call UploadBatch at once. UploadBatch blocks its caller for
// its requests and waits, which nothing interrupts.
#ifndef VORTANEXA_PIPELINE_UPLOADER_H_
#define VORTANEXA_PIPELINE_UPLOADER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "auth/auth_client.h"
#include "base/error.h"
#include "platform/http/http_client.h"

namespace vx {

// The server answered 401 to an upload: kind ErrorKind::kAuth, httpStatus()
// the status; "nao autorizado: %d".
Error authError(int status);

// The server answered 429: kind ErrorKind::kRateLimit, retryAfter() the
// wait; "rate limited, retry after %s" with the wait as duration text.
Error rateLimitError(std::chrono::nanoseconds retryAfter);

// The wait asked for by a Retry-After value: a decimal number of seconds
// (optional sign, digits only, within the signed 64-bit range) above zero.
// Anything else (absent, empty, zero, negative, the date form) asks for 5 s.
// Not capped; a wait too long for a nanosecond count saturates.
std::chrono::nanoseconds ParseRetryAfter(std::string_view value);

// The rateLimitError of a 429 answer, from its first "Retry-After" header.
Error parseRateLimitError(const HttpResponse& res);

class Uploader {
 public:
  using Sleeper = std::function<void(std::chrono::nanoseconds)>;

  // REQUIRES: `auth` is not null. `sleeper` (std::this_thread::sleep_for
  // when empty) performs every wait between attempts.
  Uploader(std::string baseURL, std::shared_ptr<AuthClient> auth,
           std::chrono::milliseconds timeout = std::chrono::seconds(120), int maxRetries = 5,
           std::chrono::nanoseconds baseDelay = std::chrono::seconds(2), Sleeper sleeper = {});

  const std::shared_ptr<AuthClient> auth;

  // For tests: trusts only the certificates of the PEM file `path`
  // (HttpClient::set_ca_file). Call before sharing the uploader.
  void set_ca_file(std::string path) { httpClient.set_ca_file(std::move(path)); }

  // Uploads `archive` under the file name `name`, with up to maxRetries + 1
  // attempts. Success means a 2xx answer of the endpoint (see above).
  Status UploadBatch(const std::string& archive, const std::string& name);
  // UploadBatch without a copy of the archive: the request body is made
  // around it in its own buffer, so that afterwards `archive` holds the last
  // request's body. For a caller that is done with the archive once sent.
  Status UploadBatchInPlace(std::string& archive, const std::string& name);

 private:
  // The attempts of one upload of the framed `body`: back-off, the waits
  // of 429 answers, one renewal after a 401.
  Status sendFramed(std::string& body);
  // One upload request of the framed `body` (its boundary is written anew),
  // its answer mapped to success or an error. Sets `*hopeless` when the
  // request itself cannot be sent (CheckHttpRequest), which no later
  // attempt can mend.
  Status doUpload(std::string& body, bool* hopeless);
  // The back-off before `attempt` (1 and later).
  std::chrono::nanoseconds backoff(int attempt) const;

  const std::string baseURL;
  HttpClient httpClient;  // configured before sharing, then only read
  const int maxRetries;
  const std::chrono::nanoseconds baseDelay;
  const Sleeper sleeper;
};

}  // namespace vx

#endif  // VORTANEXA_PIPELINE_UPLOADER_H_
