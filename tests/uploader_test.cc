/*
 * Tests the Uploader's multipart upload, status handling and retry schedule against in-process
 * loopback servers. The fixture scripts the login and refresh routes and signs in through
 * SignedIn. ScriptUploads answers the upload route from a scripted list and logs each status.
 * NewUploader passes a wait callback that logs every back-off, so most tests compare one ordered
 * list of "upload N" and "wait D" events with the expected run. RealWaitsWithASmallBaseDelay
 * passes no callback and measures elapsed time instead.
 */
#include "pipeline/uploader.h"

#include <gtest/gtest.h>

#include <atomic>

#include <mutex>
#include <regex>

#include "base/strings.h"
#include "tests/testlib/loopback.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testlib::LoopbackServer;
using testlib::RawReply;
using testlib::RawRequest;
using testlib::RawServer;
using testlib::Reply;
using testlib::ScopedEnv;
using testlib::SeenRequest;

constexpr char kUploadPath[] = "/upload/zip-rar-processar";
// Tests search error messages for this password to check that the uploader never echoes
// credentials back.
constexpr char kPassword[] = "senha-muito-secreta";

// The refresh token is derived from the access token, e.g. Tokens("tok") carries refresh token
// "r-tok" and a lifetime of 3600.
Reply Tokens(const std::string& access) { return testlib::TokenReply(access, "r-" + access, 3600); }

// What happened, in order: uploads with the status they got and waits.
class EventLog {
 public:
  // The upload route handler and the uploader's wait callback both append here, so every access
  // goes through mu_.
  void Add(std::string e) {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(std::move(e));
  }
  // Returns the events and leaves the log empty, so each call sees only what happened since the
  // previous Take.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

class UploaderTest : public ::testing::Test {
 protected:
  UploaderTest() {
    env.ClearProxies();
    // Login issues "tok" and refresh issues "tok2", so tests can tell from the Authorization
    // header whether a renewal happened.
    server.Script("POST", "/auth/login", {Tokens("tok")});
    server.Script("POST", "/auth/refresh", {Tokens("tok2")});
  }

  std::shared_ptr<AuthClient> SignedIn() {
    auto auth = std::make_shared<AuthClient>(server.URL(), 5s);
    // EXPECT rather than ASSERT, because ASSERT cannot return from a function that returns a
    // value; a failed login still hands back the client.
    EXPECT_TRUE(auth->Login("ana@x.com", kPassword));
    return auth;
  }

  // The upload route answers with `replies` in turn and logs each answer.
  void ScriptUploads(std::vector<Reply> replies) {
    // The counter and the replies live in shared_ptrs so the route lambda keeps them alive after
    // this function returns.
    auto shared = std::make_shared<std::vector<Reply>>(std::move(replies));
    auto next = std::make_shared<size_t>(0);
    server.Route("POST", kUploadPath,
                 [this, shared, next](const testlib::Request&, testlib::Response& res) {
                   // The index is clamped to the last reply, so it repeats for every later
                   // attempt: with {Reply(503)}, calls 0, 1, 2… all answer 503.
                   const Reply& r = (*shared)[std::min((*next)++, shared->size() - 1)];
                   log.Add("upload " + std::to_string(r.status));
                   res.status = r.status;
                   for (const auto& [k, v] : r.headers) res.set_header(k, v);
                 });
  }

  // An empty base means the fixture's server. With maxRetries 5 the uploader makes six attempts,
  // as the "falha apos 6 tentativas" messages below show.
  Uploader NewUploader(std::shared_ptr<AuthClient> auth, std::string base = {},
                       int maxRetries = 5) {
    // The 2s argument is the base back-off that the expected schedules double from: 2s, 4s, 8s,
    // 16s, then 30s.
    return Uploader(base.empty() ? server.URL() : base, std::move(auth), 5s, maxRetries, 2s,
                    [this](nanoseconds d) { log.Add("wait " + DurationText(d)); });
  }

  ScopedEnv env;
  LoopbackServer server;
  EventLog log;
};

// Each request carries exactly its archive and a boundary of its own: a
// retry of the same body, and a body framed in the archive's own buffer.
TEST_F(UploaderTest, RequestBytes) {
  // The length is given explicitly because the head holds a NUL; CR LF, "--" and 0xFF check that
  // the body is framed as bytes, not text.
  const std::string head("PK\x03\x04\r\n--\0\xFF\r\n", 12);
  const std::string archives[] = {head + std::string(3000, 'z'), head + std::string(100, 'y')};
  // Quotes and a backslash in the name must come out escaped in the filename parameter, as the
  // expected body below spells out.
  const std::string name = "lote \"7\" de C:\\dados.zip";
  std::atomic<int> answered{0};
  // Only the first request gets 500, so archives[0] is sent twice and archives[1] once, three
  // requests in all.
  RawServer raw([&](const RawRequest&) { return RawReply(answered++ == 0 ? 500 : 200); });
  Uploader up = NewUploader(SignedIn(), raw.URL());
  ASSERT_TRUE(up.UploadBatch(archives[0], name));  // 500, then 200
  std::string inPlace = archives[1];
  ASSERT_TRUE(up.UploadBatchInPlace(inPlace, name));

  std::vector<RawRequest> seen = raw.Requests();
  ASSERT_EQ(seen.size(), 3u);
  // After the in-place upload, the caller's string holds the framed multipart body, not the bare
  // archive.
  EXPECT_EQ(inPlace, seen[2].body) << "the buffer holds the body it sent";
  std::vector<std::string> boundaries;
  for (size_t i = 0; i < seen.size(); ++i) {
    const RawRequest& r = seen[i];
    // Requests 0 and 1 are the failed attempt and its retry of archives[0]; request 2 is the
    // in-place upload.
    const std::string& archive = archives[i < 2 ? 0 : 1];
    EXPECT_EQ(r.RequestLine(), "POST /upload/zip-rar-processar HTTP/1.1");
    std::smatch m;
    std::string type = r.Header("Content-Type");
    ASSERT_TRUE(
        std::regex_match(type, m, std::regex("multipart/form-data; boundary=([0-9a-f]{60})")))
        << type;
    const std::string b = m[1];
    boundaries.push_back(b);
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.body, "--" + b +
                          "\r\n"
                          "Content-Disposition: form-data; name=\"file\"; "
                          "filename=\"lote \\\"7\\\" de C:\\\\dados.zip\"\r\n"
                          "Content-Type: application/octet-stream\r\n"
                          "\r\n" +
                          archive + "\r\n--" + b + "--\r\n");
  }
  // The retry of the same archive gets a fresh boundary, and so does the next upload.
  EXPECT_NE(boundaries[0], boundaries[1]);
  EXPECT_NE(boundaries[1], boundaries[2]);
}

TEST_F(UploaderTest, MultipartParserReadsTheArchiveBack) {
  std::string archive(100000, '\0');
  // Each byte is i*7 truncated to a char, so the archive cycles through every byte value,
  // including NUL, CR and LF.
  for (size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>(i * 7);
  ScriptUploads({Reply(200)});
  Uploader up = NewUploader(SignedIn());
  ASSERT_TRUE(up.UploadBatch(archive, "batch-20240101-1.zip"));
  std::vector<SeenRequest> seen = server.Requests(kUploadPath);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].files.size(), 1u);
  const testlib::MultipartFormData& f = seen[0].files.begin()->second;
  EXPECT_EQ(f.name, "file");
  EXPECT_EQ(f.filename, "batch-20240101-1.zip");
  EXPECT_EQ(f.content_type, "application/octet-stream");
  EXPECT_EQ(f.content, archive);
}

// Every non-2xx status is retried with doubling back-off. A 429 first waits its Retry-After (5s
// when absent, at most 1m0s) and then the back-off. A 401 renews the token at once and starts a
// fresh count of six attempts; a second 401 fails. After a renewal, a 429 gets only the back-off.
TEST_F(UploaderTest, StatusesAndRetrySchedule) {
  const std::vector<std::string> sixFailures = [] {
    std::vector<std::string> e;
    // The empty first entry adds no wait: the first attempt goes out at once, and each later one
    // is preceded by its back-off.
    for (const char* w : {"", "2s", "4s", "8s", "16s", "30s"}) {
      if (*w) e.push_back(std::string("wait ") + w);
      e.push_back("upload STATUS");
    }
    return e;
  }();
  auto with = [&](const char* status) {
    std::vector<std::string> e = sixFailures;
    // STATUS is a placeholder in the template that each case replaces with its own status text.
    for (std::string& s : e) s = std::regex_replace(s, std::regex("STATUS"), status);
    return e;
  };
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::vector<std::string> events;
    const char* error;  // empty: success
  } cases[] = {
      {"200", {Reply(200)}, {"upload 200"}, ""},
      {"201", {Reply(201)}, {"upload 201"}, ""},
      {"204", {Reply(204)}, {"upload 204"}, ""},
      {"206", {Reply(206)}, {"upload 206"}, ""},
      // Only a 2xx is the endpoint's word that it holds the archive.
      {"302 without Location", {Reply(302)}, with("302"),
       "falha apos 6 tentativas: resposta inesperada do servidor: 302"},
      {"300 with Location", {Reply(300, "", {{"Location", kUploadPath}})}, with("300"),
       "falha apos 6 tentativas: resposta inesperada do servidor: 300"},
      {"304", {Reply(304)}, with("304"),
       "falha apos 6 tentativas: resposta inesperada do servidor: 304"},
      {"304 then 200", {Reply(304), Reply(200)}, {"upload 304", "wait 2s", "upload 200"}, ""},
      {"503 always", {Reply(503)}, with("503"), "falha apos 6 tentativas: servidor retornou 503"},
      {"500 always", {Reply(500)}, with("500"), "falha apos 6 tentativas: servidor retornou 500"},
      {"404 always", {Reply(404)}, with("404"), "falha apos 6 tentativas: erro do cliente: 404"},
      {"400 always", {Reply(400)}, with("400"), "falha apos 6 tentativas: erro do cliente: 400"},
      {"503 then 200",
       {Reply(503), Reply(503), Reply(200)},
       {"upload 503", "wait 2s", "upload 503", "wait 4s", "upload 200"},
       ""},
      {"429 without Retry-After, then 200",
       {Reply(429), Reply(200)},
       {"upload 429", "wait 5s", "wait 2s", "upload 200"},
       ""},
      {"429 always, Retry-After 120",
       {Reply(429, "", {{"Retry-After", "120"}})},
       {"upload 429", "wait 1m0s", "wait 2s", "upload 429", "wait 1m0s", "wait 4s", "upload 429",
        "wait 1m0s", "wait 8s", "upload 429", "wait 1m0s", "wait 16s", "upload 429", "wait 1m0s",
        "wait 30s", "upload 429", "wait 1m0s"},
       "falha apos 6 tentativas: rate limited, retry after 2m0s"},
      {"401, renewal, 200", {Reply(401), Reply(200)}, {"upload 401", "upload 200"}, ""},
      {"401 twice",
       {Reply(401), Reply(401), Reply(200)},
       {"upload 401", "upload 401"},
       "falha apos re-autenticacao: nao autorizado: 401"},
      {"401, renewal, 429: only the back-off",
       {Reply(401), Reply(429, "", {{"Retry-After", "10"}}), Reply(200)},
       {"upload 401", "upload 429", "wait 2s", "upload 200"},
       ""},
      {"401, renewal, 503 on every try",
       {Reply(401), Reply(503)},
       {"upload 401", "upload 503", "wait 2s", "upload 503", "wait 4s", "upload 503", "wait 8s",
        "upload 503", "wait 16s", "upload 503", "wait 30s", "upload 503"},
       "falha apos 6 tentativas: servidor retornou 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptUploads(c.replies);
    Uploader up = NewUploader(SignedIn());
    // Clears events left over from earlier cases, so the comparison below sees only this upload.
    log.Take();
    Status st = up.UploadBatch("PK", "b.zip");
    EXPECT_EQ(log.Take(), c.events);
    // An empty error string marks a case that must succeed.
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST_F(UploaderTest, ErrorKindsStayReachableThroughTheChain) {
  ScriptUploads({Reply(429, "", {{"Retry-After", "90"}})});
  // maxRetries 0 allows a single attempt, so the 429 error is wrapped only once before Find looks
  // for it.
  Status limited = NewUploader(SignedIn(), {}, 0).UploadBatch("PK", "b.zip");
  ASSERT_FALSE(limited);
  std::optional<Error> rl = limited.error().Find(ErrorKind::kRateLimit);
  ASSERT_TRUE(rl);
  // The wait itself is capped at 1m0s, but the error keeps the 90s the server asked for.
  EXPECT_EQ(rl->retryAfter(), 90s);  // the error keeps the uncapped wait
  EXPECT_EQ(rl->message(), "rate limited, retry after 1m30s");

  // The single reply repeats, so the upload after renewal also gets 401 and the chain carries an
  // auth error.
  ScriptUploads({Reply(401)});
  Status refused = NewUploader(SignedIn()).UploadBatch("PK", "b.zip");
  ASSERT_FALSE(refused);
  std::optional<Error> ae = refused.error().Find(ErrorKind::kAuth);
  ASSERT_TRUE(ae);
  EXPECT_EQ(ae->httpStatus(), 401);
  EXPECT_EQ(ae->message(), "nao autorizado: 401");
}

TEST_F(UploaderTest, RenewalUsesTheNewToken) {
  ScriptUploads({Reply(401), Reply(200)});
  // The first upload gets 401 and the second 200, with exactly one refresh between them.
  ASSERT_TRUE(NewUploader(SignedIn()).UploadBatch("PK", "b.zip"));
  std::vector<SeenRequest> uploads = server.Requests(kUploadPath);
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(uploads[1].Header("Authorization"), "Bearer tok2");
  EXPECT_EQ(server.Requests("/auth/refresh").size(), 1u);
}

TEST_F(UploaderTest, UnauthorizedWithoutPossibleRenewal) {
  // Never signed in: empty token, no refresh token, no credentials.
  ScriptUploads({Reply(401)});
  auto signedOut = std::make_shared<AuthClient>(server.URL(), 5s);
  Status st = NewUploader(signedOut).UploadBatch("PK", "b.zip");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "autenticacao falhou: sessao expirada, necessario re-login");
  EXPECT_TRUE(st.error().Is(errSessionExpired));
  EXPECT_EQ(log.Take(), std::vector<std::string>{"upload 401"});
  std::vector<SeenRequest> uploads = server.Requests(kUploadPath);
  ASSERT_EQ(uploads.size(), 1u);
  // With an empty token the header carries only the scheme word.
  EXPECT_EQ(uploads[0].Header("Authorization"), "Bearer");
}

TEST_F(UploaderTest, UnauthorizedAndRenewalRefused) {
  auto auth = SignedIn();
  // These scripts replace the routes after SignedIn has logged in, so only the renewal fails:
  // refresh answers 500 and the fallback login answers 401.
  server.Script("POST", "/auth/refresh", {Reply(500)});
  server.Script("POST", "/auth/login", {Reply(401)});
  ScriptUploads({Reply(401)});
  Status st = NewUploader(auth).UploadBatch("PK", "b.zip");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "autenticacao falhou: email ou senha incorretos");
  // The login failure message must not contain the password used to sign in.
  EXPECT_EQ(st.error().message().find(kPassword), std::string::npos);
  EXPECT_EQ(server.Requests(kUploadPath).size(), 1u);
}

TEST(RetryAfterTest, Values) {
  // Only a plain positive decimal count of seconds is accepted. An optional "+" is allowed. Zero,
  // negatives, dates, fractions, a leading space or trailing junk fall back to 5s, as do values
  // beyond the int64 range. The int64 maximum saturates to nanoseconds::max().
  struct Case {
    const char* value;  // nullptr: no header
    nanoseconds wait;
  } cases[] = {
      {nullptr, 5s},
      {"", 5s},
      {"120", 120s},
      {"0", 5s},
      {"-5", 5s},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 5s},
      {"abc", 5s},
      {"+7", 7s},
      {"1.5", 5s},
      {"12a", 5s},
      {" 3", 5s},
      {"-0", 5s},
      {"9223372036854775807", nanoseconds::max()},
      {"9223372036854775808", 5s},
      {"-9223372036854775808", 5s},
      {"99999999999999999999999", 5s},
  };
  for (const Case& c : cases) {
    // An absent header is passed as an empty string, so the two cases must agree.
    EXPECT_EQ(ParseRetryAfter(c.value ? c.value : ""), c.wait) << (c.value ? c.value : "absent");
  }
}

TEST_F(UploaderTest, RetryAfterFromTheAnswer) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    const char* waited;
    const char* error;
  } cases[] = {
      {{}, "5s", "rate limited, retry after 5s"},
      {{{"Retry-After", "120"}}, "1m0s", "rate limited, retry after 2m0s"},
      {{{"retry-after", "7"}, {"Retry-After", "9"}}, "7s", "rate limited, retry after 7s"},
      {{{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "5s", "rate limited, retry after 5s"},
      {{{"Retry-After", "-5"}}, "5s", "rate limited, retry after 5s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waited);
    ScriptUploads({Reply(429, "", c.headers)});
    log.Take();
    // maxRetries 0 makes the message read "1 tentativas", and the Retry-After wait is still logged
    // although no attempt follows.
    Status st = NewUploader(SignedIn(), {}, 0).UploadBatch("PK", "b.zip");
    // A 429 on the last attempt still waits before giving up.
    EXPECT_EQ(log.Take(),
              (std::vector<std::string>{"upload 429", std::string("wait ") + c.waited}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), std::string("falha apos 1 tentativas: ") + c.error);
  }
}

TEST_F(UploaderTest, ExchangeFailuresAreRetried) {
  Status st =
      NewUploader(SignedIn(), "http://127.0.0.1:" + std::to_string(testlib::ClosedPort()), 1)
          .UploadBatch("PK", "b.zip");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("falha apos 2 tentativas: erro de conexao: "))
      << st.error().message();
  EXPECT_EQ(log.Take(), std::vector<std::string>{"wait 2s"});
}

// A request that could never be sent as it stands is not tried again: one
// attempt, no wait, its own error. A token carrying CR LF never leaves the
// client, so the server sees no upload at all (or only the one before the
// renewal that brought the token).
TEST_F(UploaderTest, RequestsThatCanNeverBeSentFailAtOnce) {
  const std::string injected = "tok\r\nX-Injected: 1";
  const std::string port = std::to_string(server.port());
  struct Case {
    const char* name;
    std::string base;  // empty: the server
    Reply login, refresh;
    std::vector<Reply> uploads;
    std::string error;
    std::vector<std::string> events;
  } cases[] = {
      {"unusable URL", "sem-esquema", Tokens("tok"), Tokens("tok2"), {Reply(200)},
       "url invalida \"sem-esquema/upload/zip-rar-processar\": sem esquema", {}},
      {"user information in the URL", "http://ana:" + std::string(kPassword) + "@127.0.0.1:" + port,
       Tokens("tok"), Tokens("tok2"), {Reply(200)},
       "url invalida \"http://127.0.0.1:" + port +
           "/upload/zip-rar-processar\": credenciais na url nao suportadas",
       {}},
      {"token with CR LF", "", Tokens(injected), Tokens(injected), {Reply(200)},
       "valor invalido no cabecalho Authorization", {}},
      {"renewed token with CR LF", "", Tokens("tok"), Tokens(injected), {Reply(401), Reply(200)},
       "valor invalido no cabecalho Authorization", {"upload 401"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Script("POST", "/auth/login", {c.login});
    server.Script("POST", "/auth/refresh", {c.refresh});
    ScriptUploads(c.uploads);
    size_t before = server.Requests(kUploadPath).size();
    Uploader up = NewUploader(SignedIn(), c.base);
    log.Take();
    Status st = up.UploadBatch("PK", "b.zip");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(log.Take(), c.events);  // a second attempt would have waited first
    // The server saw exactly the uploads that were logged: none, or only the 401 that led to the
    // bad renewed token.
    EXPECT_EQ(server.Requests(kUploadPath).size(), before + c.events.size());
    EXPECT_EQ(st.error().message().find(kPassword), std::string::npos);
    EXPECT_EQ(st.error().message().find("Injected"), std::string::npos);
  }
  // Checks every request the server received on any route, so no header injection ever reached it.
  for (const SeenRequest& r : server.Requests()) EXPECT_FALSE(r.HasHeader("X-Injected"));
}

TEST_F(UploaderTest, RealWaitsWithASmallBaseDelay) {
  ScriptUploads({Reply(503), Reply(503), Reply(200)});
  // Without a wait callback the uploader really sleeps, here with a 20ms base delay.
  Uploader up(server.URL(), SignedIn(), 5s, 5, 20ms);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(up.UploadBatch("PK", "b.zip"));
  // Two 503s mean two back-offs, 20ms then 40ms, so at least 60ms must pass.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);  // 20 ms + 40 ms
  EXPECT_EQ(server.Requests(kUploadPath).size(), 3u);
}

}  // namespace
}  // namespace vx
