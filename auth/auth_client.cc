/*
 * Keeps a bearer-token session. Login and doRefresh each send JSON through post and decode a 200
 * answer with DecodeAnswer. Only after that do they store the tokens, and an expiry of clock()
 * plus Lifetime(expires_in), under mu. GetAccessToken and ForceRefresh go through
 * ensureValidToken. It checks freshness under mu, then takes refreshMu so that one renewal runs at
 * a time, and checks again. It tries the refresh token first and then falls back to a silent Login
 * with the stored credentials.
 */
#include "auth/auth_client.h"

#include <algorithm>
#include <utility>

#include "auth/token_response.h"
#include "base/strings.h"

namespace vx {

// A single shared value, so callers can still recognise it with Error::Is after it has been
// wrapped.
const Error errSessionExpired = Error::New("sessao expirada, necessario re-login");

namespace {

using SteadyClock = std::chrono::steady_clock;

// A token is renewed once this much time or less is left.
constexpr auto kRenewMargin = std::chrono::seconds(120);

// `expires_in` as a duration, kept within about a century either way so that
// adding it to a clock reading cannot overflow.
SteadyClock::duration Lifetime(int64_t seconds) {
  // With nanosecond ticks this is about 3.2e18 ticks, well under the int64 maximum of about
  // 9.2e18.
  constexpr int64_t kLimit = int64_t{100} * 366 * 24 * 3600;
  // Example: 3600 passes unchanged and INT64_MAX becomes kLimit. A negative value gives an expiry
  // already past, which freshLocked treats as stale.
  return std::chrono::seconds(std::clamp(seconds, -kLimit, kLimit));
}

// The token answer of a status-200 reply.
Result<TokenResponse> DecodeAnswer(const HttpResponse& res) {
  if (res.bodyError) return Fail(Error::Wrap("resposta invalida: %w", *res.bodyError));
  Result<TokenResponse> tr = DecodeTokenResponse(res.body);
  if (!tr) return Fail(Error::Wrap("resposta invalida: %w", tr.error()));
  return tr;
}

}  // namespace

AuthClient::AuthClient(std::string baseURL, std::chrono::milliseconds timeout, Clock clock)
    : baseURL(std::move(baseURL)),
      httpClient(timeout),
      clock(clock ? std::move(clock) : Clock([] { return SteadyClock::now(); })) {}

Result<HttpResponse> AuthClient::post(const char* path, std::string body) {
  Result<HttpRequest> req = NewHttpRequest("POST", baseURL + path, std::move(body));
  if (!req) return Fail(req.error());
  req->headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  // The credentials in the body stay with baseURL's origin, and only that
  // endpoint's own answer to them counts.
  req->redirects = RedirectRule::kSameOriginResend;
  Result<HttpResponse> res = httpClient.Do(*req);
  if (!res) return Fail(Error::Wrap("erro de conexao: %w", res.error()));
  return res;
}

Status AuthClient::Login(const std::string& email, const std::string& password) {
  Result<HttpResponse> res =
      post("/auth/login", EncodeJSONObject({{"email", email}, {"password", password}}));
  if (!res) return Fail(res.error());
  // Only 401 is read as bad credentials. Any other non-200 status, an unfollowed redirect
  // included, reports its status code.
  if (res->status == 401) return Fail(Error::New("email ou senha incorretos"));
  if (res->status != 200) return Fail(Error::New(StrFormat("erro do servidor: %d", res->status)));
  Result<TokenResponse> tr = DecodeAnswer(*res);
  if (!tr) return Fail(tr.error());

  MutexLock l(&mu);
  accessToken = std::move(tr->AccessToken);
  refreshToken = std::move(tr->RefreshToken);
  expiresAt = clock() + Lifetime(tr->ExpiresIn);
  this->email = email;
  this->password = password;
  return {};
}

Status AuthClient::doRefresh(const std::string& token) {
  Result<HttpResponse> res = post("/auth/refresh", EncodeJSONObject({{"refresh_token", token}}));
  if (!res) return Fail(res.error());
  if (res->status != 200) return Fail(Error::New(StrFormat("refresh falhou: %d", res->status)));
  Result<TokenResponse> tr = DecodeAnswer(*res);
  if (!tr) return Fail(tr.error());

  MutexLock l(&mu);
  accessToken = std::move(tr->AccessToken);
  refreshToken = std::move(tr->RefreshToken);
  expiresAt = clock() + Lifetime(tr->ExpiresIn);
  return {};
}

bool AuthClient::freshLocked() {
  // The default time_point means no usable token: either no sign-in yet, or the expiry was cleared
  // by ForceRefresh.
  if (expiresAt == SteadyClock::time_point{}) return false;
  // Example: 119 s left is stale and triggers a renewal, while 121 s left is fresh.
  return expiresAt - clock() > kRenewMargin;
}

Status AuthClient::ensureValidToken() {
  {
    MutexLock l(&mu);
    if (freshLocked()) return {};
  }
  // Concurrent callers queue here behind one renewal, and the recheck below lets them return
  // without sending a request of their own.
  MutexLock renewal(&refreshMu);
  std::string token, user, secret;
  {
    MutexLock l(&mu);
    if (freshLocked()) return {};  // another thread renewed meanwhile
    token = refreshToken;
    user = email;
    secret = password;
  }
  // A failed refresh is not reported: the silent sign-in decides.
  if (!token.empty() && doRefresh(token)) return {};
  // Login takes mu while refreshMu is still held, which keeps the lock order of refreshMu before
  // mu.
  if (!user.empty() && !secret.empty()) return Login(user, secret);
  return Fail(errSessionExpired);
}

Status AuthClient::ForceRefresh() {
  {
    MutexLock l(&mu);
    // Clearing the expiry makes both freshness checks fail, so even a fresh token is renewed.
    expiresAt = SteadyClock::time_point{};
  }
  return ensureValidToken();
}

std::string AuthClient::GetAccessToken() {
  IgnoreError(ensureValidToken(),
              "a failed renewal leaves the last token; the request it goes on shows the refusal");
  MutexLock l(&mu);
  return accessToken;
}

bool AuthClient::IsLoggedIn() {
  MutexLock l(&mu);
  // An expired token still counts as signed in.
  return !accessToken.empty();
}

}  // namespace vx
