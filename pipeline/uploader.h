// Uploader: delivers one batch archive to POST "/upload/zip-rar-processar"
// as the single file of a multipart/form-data request with the bearer token
// of the shared AuthClient, and retries: exponential back-off, the waits of
// 429 answers, and one forced token renewal plus an immediate second try
// after a 401.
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

#include "auth/auth_client.h"
#include "base/error.h"
#include "platform/http_client.h"

namespace vx {

// The server answered 401 to an upload: kind ErrorKind::kAuth, value() the
// status; "nao autorizado: %d".
Error authError(int status);

// The server answered 429: kind ErrorKind::kRateLimit, value() the wait in
// nanoseconds; "rate limited, retry after %s" with the wait as duration text.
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

  // Uploads `archive` under the file name `name`, with up to maxRetries + 1
  // attempts. Success means an answer with a status below 400.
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
  // its answer mapped to success or an error.
  Status doUpload(std::string& body);
  // The back-off before `attempt` (1 and later).
  std::chrono::nanoseconds backoff(int attempt) const;

  const std::string baseURL;
  const HttpClient httpClient;
  const int maxRetries;
  const std::chrono::nanoseconds baseDelay;
  const Sleeper sleeper;
};

}  // namespace vx

#endif  // VORTANEXA_PIPELINE_UPLOADER_H_
