// The bytes travel over the system's own stack, one exchange at a time
// (libcurl on Linux, WinHTTP with Schannel and the Windows certificate store
// on Windows: http_transport.h). Everything HttpClient promises beyond moving
// the bytes is decided here and by the portable rules beside this file
// (http_url.h, http_redirect.h, http_headers.h, http_proxy.h, http_gzip.h,
// http_failure.h), the same on both systems: Do follows the redirects hop
// by hop, each hop with its own header lines and proxy under the one overall
// deadline, and AnswerReader decodes and caps the answer's body as it arrives.
#include "platform/http/http_client.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>

#include "base/strings.h"
#include "platform/http/http_failure.h"
#include "platform/http/http_gzip.h"
#include "platform/http/http_headers.h"
#include "platform/http/http_proxy.h"
#include "platform/http/http_redirect.h"
#include "platform/http/http_transport.h"
#include "platform/os/env.h"

namespace vx {
namespace {

using Clock = std::chrono::steady_clock;

// Reads one hop's answer: keeps the status and headers, decides whether the
// body is read at all, decodes it and holds it to the size cap.
class AnswerReader : public http::AnswerSink {
 public:
  // `head`: the request was a HEAD, whose answer has no body whatever its
  // Content-Length says.
  AnswerReader(bool discardBody, bool head) : discardBody_(discardBody), head_(head) {}

  bool OnHead(int status, HttpHeaders headers) noexcept override {
    status_ = status;
    headers_ = std::move(headers);
    gotHead_ = true;
    location_.reset();
    std::string_view coding;
    bool chunked = false;
    for (const auto& [name, value] : headers_) {
      if (!location_ && EqualFoldASCII(name, "location")) location_ = value;
      if (coding.empty() && EqualFoldASCII(name, "content-encoding")) coding = value;
      if (EqualFoldASCII(name, "transfer-encoding")) chunked = true;
      if (!length_ && EqualFoldASCII(name, "content-length")) length_ = ParseLength(value);
    }
    if (chunked || head_ || status_ == 204 || status_ == 304) length_.reset();
    if (Followable() || discardBody_) {
      length_.reset();  // not read, so never short
      return false;
    }
    switch (http::CodingOf(coding)) {
      case http::BodyCoding::kIdentity:
        break;
      case http::BodyCoding::kGzip:
        gzip_.emplace();
        break;
      case http::BodyCoding::kUnsupported:
        bodyError_ = Error::New("codificacao do corpo nao suportada");
        return false;
    }
    return true;
  }

  bool OnBody(std::string_view piece) noexcept override {
    received_ += piece.size();
    if (!gzip_) return Append(piece);
    Status st = gzip_->Feed(piece, [this](std::string_view out) { return Append(out); });
    if (!st) bodyError_ = st.error();
    return !bodyError_;
  }

  bool gotHead() const { return gotHead_; }
  int status() const { return status_; }
  bool Followable() const { return http::IsFollowedRedirect(status_) && location_.has_value(); }
  const std::string& location() const { return *location_; }

  // The answer once the exchange ended; `failure` is the transport's error
  // when it ended in one after the head.
  HttpResponse Take(std::optional<Error> failure) {
    HttpResponse res{status_, std::move(headers_), {}, std::move(bodyError_)};
    if (!res.bodyError && failure) res.bodyError = std::move(failure);
    // A connection closed before the announced length is a body cut short,
    // whether or not the stack noticed.
    if (!res.bodyError && length_ && received_ < *length_) {
      res.bodyError = Error::New(http::kCutBody);
    }
    if (!res.bodyError && gzip_) {
      if (Status st = gzip_->Finish(); !st) res.bodyError = st.error();
    }
    if (!res.bodyError) res.body = std::move(body_);
    return res;
  }

 private:
  bool Append(std::string_view piece) {
    if (body_.size() + piece.size() > HttpClient::kMaxBodyBytes) {
      bodyError_ = Error::New(http::kBodyTooLarge);
      return false;
    }
    body_.append(piece);
    return true;
  }

  static std::optional<uint64_t> ParseLength(std::string_view v) {
    if (v.empty() || v.size() > 18) return std::nullopt;
    uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
  }

  const bool discardBody_;
  const bool head_;
  std::optional<uint64_t> length_;  // the announced length of the body on the wire
  uint64_t received_ = 0;
  bool gotHead_ = false;
  int status_ = 0;
  HttpHeaders headers_;
  std::optional<std::string> location_;
  std::optional<http::GzipDecoder> gzip_;
  std::string body_;
  std::optional<Error> bodyError_;
};

// The message of a failed hop. The transport's own text may name the host;
// on a hop that a redirect chose, a server picked that host (and could
// fill it with anything, the credentials it was just sent among them), so
// such a text gives way to the generic one.
Error FailureError(const http::TransportError& e, const http::Url& url, bool redirected) {
  std::string msg = e.detail.empty() ? http::FailureText(e.failure) : e.detail;
  if (redirected) {
    std::string lower = msg;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower.find(url.host) != std::string::npos) msg = http::FailureText(e.failure);
  }
  return Error::New(std::move(msg));
}

// The request's first URL, once the request has passed CheckHttpRequest.
Result<http::Url> CheckedUrl(const HttpRequest& req) {
  for (const auto& [name, value] : req.headers) {
    if (Status st = http::CheckHeader(name, value); !st) return Fail(st.error());
  }
  return http::ParseUrl(req.url);
}

}  // namespace

Status CheckHttpRequest(const HttpRequest& req) {
  if (Result<http::Url> u = CheckedUrl(req); !u) return Fail(u.error());
  return {};
}

Result<HttpRequest> NewHttpRequest(std::string method, std::string url, std::string body) {
  if (Result<http::Url> u = http::ParseUrl(url); !u) return Fail(u.error());
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  return req;
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFoldASCII(n, name)) return v;
  }
  return {};
}

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

Result<HttpResponse> HttpClient::Do(const HttpRequest& req) const {
  Result<http::Url> first = CheckedUrl(req);
  if (!first) return Fail(first.error());

  std::optional<Clock::time_point> deadline;
  if (timeout_.count() > 0) deadline = Clock::now() + timeout_;

  std::string method = req.method;
  http::Url url = *first;
  bool bodyKept = true;
  for (int followed = 0;; ++followed) {
    if (deadline && Clock::now() >= *deadline) {
      return Fail(Error::New(http::FailureText(http::Failure::kTimeout)));
    }
    Result<http::ProxyChoice> proxy =
        http::ChooseProxy(url, [](const char* name) { return GetEnv(name).value_or(""); });
    if (!proxy) return Fail(proxy.error());

    http::Hop hop;
    hop.method = method;
    hop.url = url;
    hop.headers = http::HopHeaders(req.headers, http::SameOrigin(url, *first), bodyKept);
    hop.sendBody = bodyKept && http::MethodSendsBody(method);
    if (hop.sendBody) hop.body = req.body;
    hop.proxy = std::move(*proxy);
    hop.deadline = deadline;
    hop.caFile = caFile_;

    AnswerReader reader(req.discardBody, method == "HEAD");
    Expected<void, http::TransportError> done = http::Exchange(hop, reader);
    if (!done) {
      Error e = FailureError(done.error(), url, followed > 0);
      if (!reader.gotHead() || reader.Followable()) return Fail(std::move(e));
      return reader.Take(std::move(e));
    }
    if (!reader.gotHead()) return Fail(Error::New(http::kCutHeaders));
    if (!reader.Followable()) return reader.Take(std::nullopt);

    if (followed == kMaxRedirects) return Fail(Error::New(http::kTooManyRedirects));
    Result<http::Url> next = http::ResolveRedirect(url, reader.location());
    if (!next) return Fail(next.error());
    // Nothing goes to a refused target: not even a connection is opened.
    if (Status st = http::CheckRedirect(req.redirects, reader.status(), method, bodyKept, *first,
                                        url, *next);
        !st) {
      return Fail(st.error());
    }
    http::AfterRedirect after = http::NextRequest(reader.status(), method);
    method = std::move(after.method);
    bodyKept = bodyKept && after.keepBody;
    url = std::move(*next);
  }
}

}  // namespace vx
