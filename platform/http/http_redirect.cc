/*
 * Implements the redirect rules: which statuses are followed, how method and body change after
 * each, and whether a hop may be followed under a RedirectRule. CheckRedirect asks NextRequest and
 * MethodSendsBody whether the next hop would carry a body.
 */
#include "platform/http/http_redirect.h"

#include "base/strings.h"

namespace vx::http {

// The limit is spelled out in kTooManyRedirects' text, so changing kMaxRedirects alone stops the
// build.
static_assert(HttpClient::kMaxRedirects == 10, "kTooManyRedirects names the limit");

bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

AfterRedirect NextRequest(int status, std::string_view method) {
  if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
    return {"GET", false};
  }
  return {std::string(method), true};
}

Status CheckRedirect(RedirectRule rule, int status, std::string_view method, bool bodyKept,
                     const Url& first, const Url& from, const Url& to) {
  auto refuse = [status](const char* why) {
    return Fail(Error::New(StrFormat("redirecionamento %d recusado: %s", status, why)));
  };
  if (from.scheme == "https" && to.scheme != "https") return refuse("de https para http");
  AfterRedirect after = NextRequest(status, method);
  // A 303 turns a POST into a bodiless GET, so under a rule other than kSameOriginResend that hop
  // may leave the first origin.
  const bool carriesBody = bodyKept && after.keepBody && MethodSendsBody(after.method);
  const bool sameOrigin = SameOrigin(first, to);
  if (!sameOrigin && (carriesBody || rule == RedirectRule::kSameOriginResend)) {
    return refuse("destino em outra origem");
  }
  if (rule == RedirectRule::kSameOriginResend && (after.method != method || !after.keepBody)) {
    return refuse("o pedido viraria GET sem corpo");
  }
  return {};
}

bool MethodSendsBody(std::string_view method) { return method != "GET" && method != "HEAD"; }

}  // namespace vx::http
