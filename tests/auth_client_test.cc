/*
 * Drives AuthClient against a loopback HTTP server and checks sign-in, token renewal and the
 * silent sign-in fallback by what the server received and which token the client then holds.
 * NewClient injects a steady clock that reads the fixture's atomic `now`, so a test moves time by
 * assigning seconds to it. Script gives a route a list of replies that the tests expect to be
 * served in the order given, and Requests lists what arrived, optionally filtered by path.
 * Failures are checked against the client's own Portuguese messages, and several cases also
 * require that the password never appears in them.
 */
#include "auth/auth_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/mutex.h"
#include "base/strings.h"
#include "tests/testlib/loopback.h"
#include "tests/testlib/wine.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using testlib::LoopbackServer;
using testlib::Reply;
using testlib::ScopedEnv;
using testlib::SeenRequest;
using testlib::TestCert;
using testlib::TokenReply;

constexpr char kEmail[] = "ana@escritorio.com.br";
constexpr char kPassword[] = "s3nh@<&>\"\\secreta";

// Request paths in arrival order, used to check the exact sequence of login and refresh calls.
std::vector<std::string> Paths(const LoopbackServer& s) {
  std::vector<std::string> out;
  for (const SeenRequest& r : s.Requests()) out.push_back(r.path);
  return out;
}

// Holds threads until `n` have arrived, then lets them all go. Not
// std::latch: in the Windows build its wait (an atomic wait, which that
// library runs without a futex) was seen to miss its wake-up under wine,
// and the test then hung.
class StartLine {
 public:
  explicit StartLine(int n) : left_(n) {}
  void ArriveAndWait() {
    MutexLock l(&mu_);
    // The last thread to arrive brings left_ to zero and wakes everyone. Earlier threads wait in a
    // loop, so a wake-up that comes while threads are still missing lets none of them go.
    if (--left_ == 0) go_.SignalAll();
    while (left_ > 0) go_.Wait();
  }

 private:
  Mutex mu_;
  CondVar go_{&mu_};
  // Threads still to arrive; it starts at n and only reaches zero once.
  int left_ GUARDED_BY(mu_);
};

class AuthClientTest : public ::testing::Test {
 protected:
  // Proxy variables are cleared so that no proxy setting from the environment stands between the
  // client and the loopback server.
  AuthClientTest() { env.ClearProxies(); }

  std::unique_ptr<AuthClient> NewClient(const std::string& base) {
    // Time is fixed at steady_clock's epoch plus 1000 h plus `now` seconds. For example, now = 180
    // reads as 180 s after sign-in when the sign-in happened at now = 0.
    return std::make_unique<AuthClient>(base, 5s, [this] {
      return std::chrono::steady_clock::time_point{} + 1000h + std::chrono::seconds(now.load());
    });
  }
  // Signs in against `server`, whose login route must answer with success.
  std::unique_ptr<AuthClient> SignedIn() {
    auto c = NewClient(server.URL());
    Status st = c->Login(kEmail, kPassword);
    EXPECT_TRUE(st) << st.error().message();
    return c;
  }

  ScopedEnv env;
  std::atomic<int64_t> now{0};  // seconds on the injected steady clock
  LoopbackServer server;
};

TEST_F(AuthClientTest, LoginPostsTheCredentialsAsCompactSortedJSON) {
  server.Script("POST", "/auth/login", {TokenReply("a1", "r1", 3600)});
  auto c = SignedIn();

  std::vector<SeenRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  const SeenRequest& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/auth/login");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.body,
            R"({"email":"ana@escritorio.com.br","password":"s3nh@\u003c\u0026\u003e\"\\secreta"})");
  nlohmann::json back = nlohmann::json::parse(r.body);
  EXPECT_EQ(back["email"], kEmail);
  EXPECT_EQ(back["password"], kPassword);

  EXPECT_TRUE(c->IsLoggedIn());
  EXPECT_EQ(c->GetAccessToken(), "a1");
  EXPECT_EQ(server.Requests().size(), 1u);  // fresh token: no request
}

TEST_F(AuthClientTest, LoginAnswers) {
  struct Case {
    const char* name;
    Reply reply;
    const char* error;  // empty: success
    const char* token;  // held afterwards
  } cases[] = {
      {"200", TokenReply("new", "r", 3600), "", "new"},
      {"200 null body", Reply(200, "null"), "", ""},
      {"200 empty object", Reply(200, "{}"), "", ""},
      {"401", Reply(401, R"({"error":"bad"})"), "email ou senha incorretos", "old"},
      {"403", Reply(403), "erro do servidor: 403", "old"},
      {"500", Reply(500), "erro do servidor: 500", "old"},
      {"201", Reply(201, TokenReply("new", "r", 3600).body), "erro do servidor: 201", "old"},
      {"204", Reply(204), "erro do servidor: 204", "old"},
      {"200 not json", Reply(200, "<html>"), "resposta invalida: json invalido", "old"},
      {"200 expiry as string", Reply(200, R"({"access_token":"new","expires_in":"60"})"),
       "resposta invalida: json: tipo string invalido para expires_in", "old"},
      {"200 fractional expiry", Reply(200, R"({"access_token":"new","expires_in":1.5})"),
       "resposta invalida: json: expires_in nao e um inteiro: 1.5", "old"},
      {"200 empty body", Reply(200, ""), "resposta invalida: ", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer s;
    // Each case first signs in against the "old" reply to store credentials, then signs in as
    // another user against c.reply. On failure the "old" token must stay, and the second password
    // must not show in the message.
    s.Script("POST", "/auth/login", {TokenReply("old", "r0", 3600), c.reply});
    auto client = NewClient(s.URL());
    ASSERT_TRUE(client->Login(kEmail, kPassword));
    Status st = client->Login("outra@x.com", "outra-senha");
    // A 200 with a null or {} body counts as success and leaves an empty token. Here, other
    // statuses and unparsable bodies keep "old".
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
      EXPECT_EQ(st.error().message().find("outra-senha"), std::string::npos);
    }
    EXPECT_EQ(client->GetAccessToken(), c.token);
    // The stored credentials are those of the last successful sign-in: the
    // silent sign-in after ForceRefresh (no refresh route: 404) shows them.
    IgnoreError(client->ForceRefresh(),
                "its outcome differs by case; the sign-in it makes is checked");
    // There are at least three logins: the first, the second and the silent one. The email in the
    // last body shows whose credentials were stored.
    std::vector<SeenRequest> logins = s.Requests("/auth/login");
    ASSERT_GE(logins.size(), 3u);
    EXPECT_EQ(nlohmann::json::parse(logins.back().body)["email"],
              *c.error == '\0' ? "outra@x.com" : kEmail);
  }
}

TEST_F(AuthClientTest, ExchangeFailuresAreConnectionErrors) {
  TestCert cert("IP:127.0.0.1");
  LoopbackServer tls(cert);
  tls.Script("POST", "/auth/login", {TokenReply("a", "r", 3600)});
  const int closedPort = testlib::ClosedPort();
  struct Case {
    std::string base;
    const char* prefix;
    // `part` is a substring searched for in the message. "onnect" matches both "connect" and
    // "Connect".
    const char* part;
  } cases[] = {
      {tls.URL(), "erro de conexao: ", "certificate"},  // self-signed: refused
      {"http://127.0.0.1:" + std::to_string(closedPort), "erro de conexao: ", "onnect"},
      {"htp//sem-esquema", "url invalida", ""},  // the forming error, unchanged
      // Never shown: the URL's user information.
      {"http://ana:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(closedPort),
       "url invalida \"http://127.0.0.1:", "/auth/login\": credenciais na url nao suportadas"},
  };
  std::vector<std::string> skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto client = NewClient(c.base);
    Status st = client->Login(kEmail, kPassword);
    ASSERT_FALSE(st);
    const std::string& msg = st.error().message();
    EXPECT_TRUE(msg.starts_with(c.prefix)) << msg;
    if (c.base == tls.URL() && testlib::UnderWine()) {
      // WinHTTP names the refused certificate; wine's only a failed channel.
      skipped.push_back("wine's WinHTTP reports a refused certificate as a channel error "
                        "(12157, Windows: 12175)");
    } else {
      EXPECT_NE(msg.find(c.part), std::string::npos) << msg;
    }
    EXPECT_EQ(msg.find(kPassword), std::string::npos) << msg;
    EXPECT_FALSE(client->IsLoggedIn());
  }
  EXPECT_TRUE(tls.Requests().empty());
  // A skip is reported only after every case has run, so the other cases' assertions still count.
  if (!skipped.empty()) GTEST_SKIP() << testlib::SkipReasons(skipped);
}

TEST_F(AuthClientTest, RenewsWithTwoMinutesOrLessLeft) {
  struct Case {
    int64_t elapsed;  // seconds after a sign-in granting 300 s
    bool renews;
  } cases[] = {{0, false}, {179, false}, {180, true}, {300, true}, {10000, true}};
  // With 300 s granted, renewal begins once 120 s or less remain: at 179 s elapsed 121 s are left
  // and a1 stays, while at 180 s a refresh returns a2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsed);
    LoopbackServer s;
    s.Script("POST", "/auth/login", {TokenReply("a1", "r1", 300)});
    s.Script("POST", "/auth/refresh", {TokenReply("a2", "r2", 3600)});
    // `now` belongs to the fixture and is shared across cases, so each case resets it before
    // signing in.
    now = 0;
    auto client = NewClient(s.URL());
    ASSERT_TRUE(client->Login(kEmail, kPassword));
    now = c.elapsed;
    EXPECT_EQ(client->GetAccessToken(), c.renews ? "a2" : "a1");
    std::vector<SeenRequest> refreshes = s.Requests("/auth/refresh");
    ASSERT_EQ(refreshes.size(), c.renews ? 1u : 0u);
    if (c.renews) {
      // The refresh posts the refresh token that the sign-in granted, as compact JSON.
      EXPECT_EQ(refreshes[0].body, R"({"refresh_token":"r1"})");
      EXPECT_EQ(refreshes[0].Header("Content-Type"), "application/json");
      EXPECT_EQ(refreshes[0].Header("Accept"), "application/json");
    }
  }
}

TEST_F(AuthClientTest, ShortLifetimesRenewOnEveryCall) {
  // A lifetime of 120 s, zero, a negative value, or a missing one (INT64_MIN) makes the token due
  // at once. The refreshed token gets the same lifetime, so each GetAccessToken call refreshes:
  // two calls, two refresh requests.
  for (int64_t expires : {int64_t{120}, int64_t{0}, int64_t{-5}, INT64_MIN /* missing */}) {
    SCOPED_TRACE(expires);
    LoopbackServer s;
    s.Script("POST", "/auth/login", {TokenReply("a", "r", expires)});
    s.Script("POST", "/auth/refresh", {TokenReply("b", "r", expires)});
    auto client = NewClient(s.URL());
    ASSERT_TRUE(client->Login(kEmail, kPassword));
    client->GetAccessToken();
    client->GetAccessToken();
    EXPECT_EQ(s.Requests("/auth/refresh").size(), 2u);
  }
}

TEST_F(AuthClientTest, SignedOutNeverSendsARequest) {
  auto client = NewClient(server.URL());
  EXPECT_EQ(client->GetAccessToken(), "");
  Status st = client->ForceRefresh();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errSessionExpired));
  EXPECT_EQ(st.error().message(), "sessao expirada, necessario re-login");
  // errSessionExpired is matched by identity, not by text: a new error with the same message does
  // not count as Is(errSessionExpired).
  EXPECT_FALSE(Error::New("sessao expirada, necessario re-login").Is(errSessionExpired));
  EXPECT_FALSE(client->IsLoggedIn());
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(AuthClientTest, RefreshWithoutRefreshTokenLeadsToSilentSignIn) {
  // The refresh grants only 60 s and an empty refresh token, so the next call is due again. With
  // no refresh token to send, that call signs in again with the stored credentials, and its body
  // must equal the first login's.
  server.Script("POST", "/auth/login", {TokenReply("a1", "r1", 60), TokenReply("a3", "r3", 3600)});
  server.Script("POST", "/auth/refresh", {TokenReply("a2", "", 60)});
  auto client = SignedIn();
  EXPECT_EQ(client->GetAccessToken(), "a2");  // refreshed, refresh token now empty
  EXPECT_EQ(client->GetAccessToken(), "a3");  // no refresh request: signed in again
  EXPECT_EQ(Paths(server),
            (std::vector<std::string>{"/auth/login", "/auth/refresh", "/auth/login"}));
  std::vector<SeenRequest> logins = server.Requests("/auth/login");
  EXPECT_EQ(logins[1].body, logins[0].body);
}

TEST_F(AuthClientTest, FailedRefreshFallsBackToSilentSignIn) {
  const int closedPort = testlib::ClosedPort();
  // An address on a port nothing listens on, used as a redirect target the client cannot reach.
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(closedPort) + "/x";
  struct Case {
    const char* name;
    Reply refresh;
    Reply login;
    const char* error;  // of ForceRefresh; empty: success
  } cases[] = {
      {"refresh 401, sign-in ok", Reply(401), TokenReply("a2", "r2", 3600), ""},
      {"refresh 500, sign-in ok", Reply(500), TokenReply("a2", "r2", 3600), ""},
      {"refresh 200 bad body, sign-in ok", Reply(200, "{"), TokenReply("a2", "r2", 3600), ""},
      {"refresh redirected elsewhere (refused), sign-in ok",
       Reply(307, "", {{"Location", unreachable}}), TokenReply("a2", "r2", 3600), ""},
      {"refresh 401, sign-in 401", Reply(401), Reply(401), "email ou senha incorretos"},
      {"refresh 500, sign-in 503", Reply(500), Reply(503), "erro do servidor: 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer s;
    // The first sign-in grants two hours, so only the forced renewal reaches the refresh route.
    // The second login reply answers the silent sign-in that follows the failed refresh.
    s.Script("POST", "/auth/login", {TokenReply("a1", "r1", 7200), c.login});
    s.Script("POST", "/auth/refresh", {c.refresh});
    auto client = NewClient(s.URL());
    ASSERT_TRUE(client->Login(kEmail, kPassword));
    Status st = client->ForceRefresh();  // hours left: renews all the same
    EXPECT_EQ(s.Requests("/auth/refresh").size(), 1u);
    EXPECT_EQ(s.Requests("/auth/login").size(), 2u);
    if (*c.error == '\0') {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(client->GetAccessToken(), "a2");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      // The old token stays, and every later call tries to renew again.
      EXPECT_EQ(client->GetAccessToken(), "a1");
      EXPECT_EQ(client->GetAccessToken(), "a1");
      EXPECT_EQ(s.Requests("/auth/refresh").size(), 3u);
    }
  }
}

TEST_F(AuthClientTest, RefreshWithoutAnswerFallsBackToSilentSignIn) {
  // Closes the connection on every refresh without a word.
  std::atomic<int> logins{0};
  testlib::RawServer s([&](const testlib::RawRequest& r) {
    if (r.RequestLine().find("/auth/refresh") != std::string::npos) return std::string();
    // Appended, not `"a" + std::to_string(...)`: g++ 12 at -O3 takes that
    // for an overlapping copy (a false -Wrestrict).
    const std::string token = std::string(1, 'a').append(std::to_string(++logins));
    return testlib::RawReply(200, TokenReply(token, "r", 7200).body,
                             {{"Content-Type", "application/json"}});
  });
  auto client = NewClient(s.URL());
  ASSERT_TRUE(client->Login(kEmail, kPassword));
  Status st = client->ForceRefresh();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(client->GetAccessToken(), "a2");
  // Three requests: the sign-in that gave a1, the refresh that was closed unanswered, and the
  // silent sign-in that gave a2.
  ASSERT_EQ(s.Requests().size(), 3u);
  EXPECT_EQ(s.Requests()[1].RequestLine(), "POST /auth/refresh HTTP/1.1");
}

TEST_F(AuthClientTest, ConcurrentRenewalsMakeOneRequestWhenTheNewTokenLasts) {
  constexpr int kThreads = 6;
  struct Case {
    int64_t granted;
    size_t refreshes;
  } cases[] = {{3600, 1}, {60, kThreads}};  // with 60 s each waiting thread renews again
  for (const Case& c : cases) {
    SCOPED_TRACE(c.granted);
    LoopbackServer s;
    // The sign-in grants 30 s, inside the two-minute margin, so every thread's GetAccessToken is
    // due to renew.
    s.Script("POST", "/auth/login", {TokenReply("a1", "r1", 30)});
    std::atomic<int> n{0};
    s.Route("POST", "/auth/refresh", [&](const testlib::Request&, testlib::Response& res) {
      std::this_thread::sleep_for(100ms);  // let every thread reach refreshMu
      int i = ++n;
      // Each refresh answers with the next token (a2, a3, …), so every thread must end up with a
      // token other than the first sign-in's a1.
      res.set_content(TokenReply(StrFormat("a%d", i + 1), "r", c.granted).body, "application/json");
    });
    auto client = NewClient(s.URL());
    ASSERT_TRUE(client->Login(kEmail, kPassword));
    // StartLine releases all six threads together so that their GetAccessToken calls overlap on
    // the renewal.
    StartLine start(kThreads);
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.ArriveAndWait();
        got[i] = client->GetAccessToken();
      });
    }
    for (std::thread& t : threads) t.join();
    // With 3600 s the first renewal also serves the threads waiting behind it, so one request is
    // made. With 60 s the new token is itself due, so each of the six threads renews.
    EXPECT_EQ(s.Requests("/auth/refresh").size(), c.refreshes);
    for (const std::string& token : got) EXPECT_NE(token, "a1");
  }
}

}  // namespace
}  // namespace vx
