#include "pipeline/uploader.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "platform/os/random.h"

namespace vx {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

constexpr nanoseconds kDefaultRetryAfter = 5s;
constexpr nanoseconds kMaxBackoff = 30s;
constexpr nanoseconds kMaxRateLimitWait = 60s;
constexpr size_t kBoundaryDigits = 60;

// The Content-Disposition file name: backslashes doubled, a backslash before
// every double quotation mark, nothing else changed.
std::string EscapeQuoted(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 8);
  for (char c : name) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The request body is one part, field "file", holding the archive:
//   "--" boundary CRLF, the part's headers, CRLF, the archive,
//   CRLF "--" boundary "--" CRLF.
// UploadBatchInPlace makes it around the archive in the archive's own
// buffer, so no second copy of an archive exists; UploadBatch writes it into
// a new buffer. Each attempt writes its own boundary into the same two
// places.
constexpr size_t kTailLength = 2 + 2 + kBoundaryDigits + 2 + 2;

// The part's head up to the archive, with a boundary of zeros.
std::string PartHead(std::string_view name) {
  std::string head;
  head.append("--").append(kBoundaryDigits, '0').append("\r\n");
  head.append("Content-Disposition: form-data; name=\"file\"; filename=\"")
      .append(EscapeQuoted(name))
      .append("\"\r\n");
  head.append("Content-Type: application/octet-stream\r\n");
  head.append("\r\n");
  return head;
}

// Appends what follows the archive, with a boundary of zeros.
void AppendTail(std::string& body) {
  body.append("\r\n--").append(kBoundaryDigits, '0').append("--\r\n");
}

// Writes `boundary` into both of its places in a framed body.
void SetBoundary(std::string& body, const std::string& boundary) {
  body.replace(2, kBoundaryDigits, boundary);
  body.replace(body.size() - kTailLength + 4, kBoundaryDigits, boundary);
}

Status StatusResult(const HttpResponse& res) {
  const int s = res.status;
  if (s == 401) return Fail(authError(s));
  if (s == 429) return Fail(parseRateLimitError(res));
  if (s >= 500) return Fail(Error::New(StrFormat("servidor retornou %d", s)));
  if (s >= 200 && s < 300) return {};
  if (s >= 400) return Fail(Error::New(StrFormat("erro do cliente: %d", s)));
  // A 3xx that was not followed (300, 304, no Location) says nothing about
  // the archive: it did not reach the endpoint's handler, or not whole.
  return Fail(Error::New(StrFormat("resposta inesperada do servidor: %d", s)));
}

}  // namespace

Error authError(int status) { return Error::Auth(StrFormat("nao autorizado: %d", status), status); }

Error rateLimitError(nanoseconds retryAfter) {
  return Error::RateLimit("rate limited, retry after " + DurationText(retryAfter), retryAfter);
}

nanoseconds ParseRetryAfter(std::string_view value) {
  bool negative = false;
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
    negative = value.front() == '-';
    value.remove_prefix(1);
  }
  if (value.empty()) return kDefaultRetryAfter;
  int64_t seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return kDefaultRetryAfter;
    int d = c - '0';
    // Beyond the 64-bit range it is no number; a negative one within the
    // range (down to INT64_MIN) gets the default as well.
    if (seconds > (INT64_MAX - d) / 10) return kDefaultRetryAfter;
    seconds = seconds * 10 + d;
  }
  if (negative || seconds == 0) return kDefaultRetryAfter;
  if (seconds > nanoseconds::max().count() / 1'000'000'000) return nanoseconds::max();
  return std::chrono::seconds(seconds);
}

Error parseRateLimitError(const HttpResponse& res) {
  return rateLimitError(ParseRetryAfter(res.Header("Retry-After")));
}

Uploader::Uploader(std::string baseURL, std::shared_ptr<AuthClient> auth,
                   std::chrono::milliseconds timeout, int maxRetries, nanoseconds baseDelay,
                   Sleeper sleeper)
    : auth(std::move(auth)),
      baseURL(std::move(baseURL)),
      httpClient(timeout),
      maxRetries(maxRetries),
      baseDelay(baseDelay),
      sleeper(sleeper ? std::move(sleeper)
                      : Sleeper([](nanoseconds d) { std::this_thread::sleep_for(d); })) {}

Status Uploader::doUpload(std::string& body, bool* hopeless) {
  Result<std::string> boundary = RandomHex(kBoundaryDigits);
  if (!boundary) return Fail(Error::Wrap("erro ao criar form: %w", boundary.error()));
  Result<HttpRequest> req = NewHttpRequest("POST", baseURL + "/upload/zip-rar-processar");
  if (!req) {
    *hopeless = true;
    return Fail(req.error());
  }
  SetBoundary(body, *boundary);
  req->body = std::move(body);
  req->discardBody = true;
  req->redirects = RedirectRule::kSameOriginResend;
  req->headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + *boundary);
  std::string token = auth->GetAccessToken();  // may renew first
  req->headers.emplace_back("Authorization", token.empty() ? "Bearer" : "Bearer " + token);
  req->headers.emplace_back("Accept", "application/json");

  // A token with a CR LF (the server's, as it came) could never be sent.
  if (Status st = CheckHttpRequest(*req); !st) {
    body = std::move(req->body);
    *hopeless = true;
    return st;
  }
  Result<HttpResponse> res = httpClient.Do(*req);
  body = std::move(req->body);
  if (!res) return Fail(Error::Wrap("erro de conexao: %w", res.error()));
  return StatusResult(*res);
}

nanoseconds Uploader::backoff(int attempt) const {
  nanoseconds d = baseDelay;
  for (int i = 1; i < attempt && d < kMaxBackoff; ++i) d *= 2;
  return std::min(d, kMaxBackoff);
}

Status Uploader::UploadBatch(const std::string& archive, const std::string& name) {
  const std::string head = PartHead(name);
  std::string body;
  body.reserve(head.size() + archive.size() + kTailLength);
  body.append(head).append(archive);
  AppendTail(body);
  return sendFramed(body);
}

Status Uploader::UploadBatchInPlace(std::string& archive, const std::string& name) {
  const std::string head = PartHead(name);
  archive.reserve(head.size() + archive.size() + kTailLength);
  archive.insert(0, head);
  AppendTail(archive);
  return sendFramed(archive);
}

Status Uploader::sendFramed(std::string& body) {
  const int attempts = std::max(maxRetries, 0) + 1;
  std::optional<Error> last;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0 && baseDelay > 0ns) sleeper(backoff(attempt));

    bool hopeless = false;  // the request itself is at fault: no attempt can mend it
    Status st = doUpload(body, &hopeless);
    if (st || hopeless) return st;
    if (st.error().Is(ErrorKind::kAuth)) {
      if (Status renewed = auth->ForceRefresh(); !renewed) {
        return Fail(Error::Wrap("autenticacao falhou: %w", renewed.error()));
      }
      Status second = doUpload(body, &hopeless);
      if (second || hopeless) return second;
      if (second.error().Is(ErrorKind::kAuth)) {
        return Fail(Error::Wrap("falha apos re-autenticacao: %w", second.error()));
      }
      last = second.error();  // a 429 here brings no wait of its own
      continue;
    }
    if (std::optional<Error> limited = st.error().Find(ErrorKind::kRateLimit)) {
      sleeper(std::min(limited->retryAfter(), kMaxRateLimitWait));
    }
    last = st.error();
  }
  return Fail(Error::Wrap(StrFormat("falha apos %d tentativas: %%w", attempts), *last));
}

}  // namespace vx
