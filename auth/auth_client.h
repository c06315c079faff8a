// AuthClient: the token session with the processing server. It signs in
// with e-mail and password (POST "/auth/login"), holds the bearer access
// token, renews it by refresh token (POST "/auth/refresh") once 2 minutes or
// less remain, and otherwise signs in again silently with the credentials of
// the last successful sign-in. Expiry is measured on a steady clock.
//
// Thread contract: every public operation may be called from any number of
// threads at once. `refreshMu` serialises renewals and is held across their
// requests; `mu` guards the tokens, the expiry and the credentials and is
// held only while they are copied or written, never across a request. Lock
// order: `refreshMu` before `mu`. The password lives in process memory only
// and appears in no error text.
//
// Redirects: the e-mail, the password and the refresh token go to baseURL's
// origin and nowhere else. Both requests follow only a 307 or 308 within
// that origin (HttpClient's RedirectRule::kSameOriginResend); any other
// redirect fails as "erro de conexao: redirecionamento %d recusado: ...",
// with nothing sent to its target, and an answer other than 200 (an
// unfollowed 3xx among them) fails as every other status does.
#ifndef VORTANEXA_AUTH_AUTH_CLIENT_H_
#define VORTANEXA_AUTH_AUTH_CLIENT_H_

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "platform/http/http_client.h"

namespace vx {

// "sessao expirada, necessario re-login": renewal impossible and no stored
// credentials. Always this one value; recognise it with Error::Is.
extern const Error errSessionExpired;

class AuthClient {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `baseURL`: scheme, host and port, without a trailing slash. `clock`
  // (steady_clock::now when empty) is read for every expiry decision, with
  // `mu` held: it must be quick and must not call back into the client.
  AuthClient(std::string baseURL, std::chrono::milliseconds timeout = std::chrono::seconds(15),
             Clock clock = {});

  // Signs in and, on success, replaces the tokens, the expiry and the
  // stored credentials. Failures leave all of them as they were.
  Status Login(const std::string& email, const std::string& password) EXCLUDES(mu);
  // The access token held once a renewal has been tried when due: possibly
  // stale, empty before the first sign-in. Never fails.
  std::string GetAccessToken() EXCLUDES(refreshMu, mu);
  // Renews now, whatever time the token has left.
  Status ForceRefresh() EXCLUDES(refreshMu, mu);
  bool IsLoggedIn() EXCLUDES(mu);

  // For tests: trusts only the certificates of the PEM file `path`
  // (HttpClient::set_ca_file). Call before sharing the client.
  void set_ca_file(std::string path) { httpClient.set_ca_file(std::move(path)); }

 private:
  Status ensureValidToken() EXCLUDES(refreshMu, mu);
  Status doRefresh(const std::string& refreshToken) EXCLUDES(mu);
  // Sends `body` to `path` and answers with the exchange's outcome.
  Result<HttpResponse> post(const char* path, std::string body);
  // True when more than 2 minutes remain before `expiresAt`.
  bool freshLocked() REQUIRES(mu);

  const std::string baseURL;
  std::string accessToken GUARDED_BY(mu);
  std::string refreshToken GUARDED_BY(mu);
  std::chrono::steady_clock::time_point expiresAt GUARDED_BY(mu);  // epoch: long past
  std::string email GUARDED_BY(mu);
  std::string password GUARDED_BY(mu);
  Mutex mu;
  Mutex refreshMu ACQUIRED_BEFORE(mu);
  HttpClient httpClient;  // configured before sharing, then only read
  const Clock clock;
};

}  // namespace vx

#endif  // VORTANEXA_AUTH_AUTH_CLIENT_H_
