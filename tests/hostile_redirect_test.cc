// The sign-in, the renewal and the upload against a hostile server. The
// configured origin ("home") answers the request under test with a
// redirect: to another origin (another port), within its own origin, from
// https to http; or with a 3xx that is no answer to it (300, 304, a 302
// without Location). A second server ("other") stands where the redirects
// point: it records every request it gets and accepts anything, answering
// 200 with tokens of its own, as a thief would.
//
// Each case shows what reached the other origin (nothing: no password, no
// refresh token, no Authorization, no archive) and what the client made of
// the answer: a failure, with nothing taken as accepted. The exception is a
// 307 or 308 within the origin, which repeats the very request at the same
// origin: its 2xx counts. The https cases run over the tests' TLS setup
// (on Windows through tests/testlib/tls_relay.py), and a 307 within the
// https origin succeeds, so their refusals are not TLS failures.
#include <gtest/gtest.h>

#include "auth/auth_client.h"
#include "base/strings.h"
#include "pipeline/uploader.h"
#include "tests/testlib/loopback.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using testlib::LoopbackServer;
using testlib::Reply;

constexpr char kEmail[] = "ana@escritorio.com.br";
constexpr char kPassword[] = "senha-muito-secreta";
constexpr char kRefreshToken[] = "refresh-muito-secreto";
constexpr char kLoginPath[] = "/auth/login";
constexpr char kRefreshPath[] = "/auth/refresh";
constexpr char kUploadPath[] = "/upload/zip-rar-processar";
constexpr char kDetour[] = "/desvio";  // where a redirect within the origin points

// The archive's bytes, recognisable wherever they land.
const std::string kArchive = "PK\x03\x04 arquivo-do-lote " + std::string(2000, 'x');

Reply Tokens(const std::string& access) { return testlib::TokenReply(access, kRefreshToken, 7200); }

// Every trace of the client's secrets in what `s` received.
std::vector<std::string> Secrets(const LoopbackServer& s) {
  std::vector<std::string> found;
  for (const testlib::SeenRequest& r : s.Requests()) {
    std::string where = r.method + " " + r.path + ": ";
    std::string all = r.body;
    for (const auto& [name, part] : r.files) all += part.content;
    if (all.find(kPassword) != std::string::npos) found.push_back(where + "password");
    if (all.find(kEmail) != std::string::npos) found.push_back(where + "e-mail");
    if (all.find(kRefreshToken) != std::string::npos) found.push_back(where + "refresh token");
    if (all.find("arquivo-do-lote") != std::string::npos) found.push_back(where + "archive");
    if (r.HasHeader("Authorization")) {
      found.push_back(where + "Authorization " + r.Header("Authorization"));
    }
  }
  return found;
}

std::string Seen(const LoopbackServer& s) {
  std::string out;
  for (const testlib::SeenRequest& r : s.Requests()) out += " [" + r.method + " " + r.path + "]";
  return out;
}

enum class Endpoint { kLogin, kRefresh, kUpload };

const char* PathOf(Endpoint e) {
  switch (e) {
    case Endpoint::kLogin:
      return kLoginPath;
    case Endpoint::kRefresh:
      return kRefreshPath;
    case Endpoint::kUpload:
      return kUploadPath;
  }
  return "";
}

enum class Target {
  kOtherOrigin,  // the other server, another port
  kWithin,       // kDetour on the home server
  kHttpOther,    // the other server over http, from an https home
  kNone,         // no Location
};

struct Case {
  const char* name;
  bool tls;  // home speaks https
  int status;
  Target target;  // of the Location
  // The HTTP client's refusal ("redirecionamento %d recusado: <refusal>"),
  // or null when the answer is the final one: accepted when it is 2xx
  // (a resend within the origin), else a failure with its status.
  const char* refusal;
};

constexpr char kElsewhere[] = "destino em outra origem";
constexpr char kToGet[] = "o pedido viraria GET sem corpo";
constexpr char kToHttp[] = "de https para http";

const Case kCases[] = {
    {"301 to another origin", false, 301, Target::kOtherOrigin, kElsewhere},
    {"302 to another origin", false, 302, Target::kOtherOrigin, kElsewhere},
    {"303 to another origin", false, 303, Target::kOtherOrigin, kElsewhere},
    {"307 to another origin", false, 307, Target::kOtherOrigin, kElsewhere},
    {"308 to another origin", false, 308, Target::kOtherOrigin, kElsewhere},
    {"301 within the origin", false, 301, Target::kWithin, kToGet},
    {"302 within the origin", false, 302, Target::kWithin, kToGet},
    {"303 within the origin", false, 303, Target::kWithin, kToGet},
    {"307 within the origin", false, 307, Target::kWithin, nullptr},
    {"308 within the origin", false, 308, Target::kWithin, nullptr},
    {"https: 307 within the origin", true, 307, Target::kWithin, nullptr},
    {"https: 301 to http", true, 301, Target::kHttpOther, kToHttp},
    {"https: 302 to http", true, 302, Target::kHttpOther, kToHttp},
    {"https: 303 to http", true, 303, Target::kHttpOther, kToHttp},
    {"https: 307 to http", true, 307, Target::kHttpOther, kToHttp},
    {"https: 308 to http", true, 308, Target::kHttpOther, kToHttp},
    {"300 pointing to another origin", false, 300, Target::kOtherOrigin, nullptr},
    {"304", false, 304, Target::kNone, nullptr},
    {"302 without Location", false, 302, Target::kNone, nullptr},
};

class HostileRedirectTest : public ::testing::Test {
 protected:
  HostileRedirectTest() { env.ClearProxies(); }

  // Runs the request of `endpoint` against a home that answers it as
  // `c` says, and checks what reached whom and what the client made of it.
  void Run(const Case& c, Endpoint endpoint) {
    std::unique_ptr<LoopbackServer> home =
        c.tls ? std::make_unique<LoopbackServer>(cert) : std::make_unique<LoopbackServer>();
    LoopbackServer other;
    // The thief accepts anything, on any of the three paths and the detour.
    for (const char* path : {kLoginPath, kRefreshPath, kUploadPath, kDetour}) {
      for (const char* method : {"GET", "POST"}) other.Script(method, path, {Tokens("a-other")});
    }
    // Within the origin, the detour accepts anything too: a GET reaching it
    // would be taken for success if the client followed it.
    home->Script("GET", kDetour, {Tokens("a-home")});
    home->Script("POST", kDetour, {Tokens("a-home")});

    const std::string base = c.tls ? home->LocalhostURL() : home->URL();
    const char* path = PathOf(endpoint);
    std::vector<std::pair<std::string, std::string>> headers;
    switch (c.target) {
      case Target::kOtherOrigin:
        headers.emplace_back("Location", other.URL() + path);
        break;
      case Target::kWithin:
        headers.emplace_back("Location", kDetour);
        break;
      case Target::kHttpOther:
        headers.emplace_back("Location", other.LocalhostURL() + path);
        break;
      case Target::kNone:
        break;
    }
    const Reply hostile(c.status, "", headers);
    // The sign-in that the refresh and upload cases start from; after it a
    // silent sign-in (the fallback of a failed refresh) is refused.
    if (endpoint == Endpoint::kLogin) {
      home->Script("POST", kLoginPath, {hostile});
    } else {
      home->Script("POST", kLoginPath, {Tokens("a1"), Reply(401)});
    }
    if (endpoint == Endpoint::kRefresh) home->Script("POST", kRefreshPath, {hostile});
    if (endpoint == Endpoint::kUpload) home->Script("POST", kUploadPath, {hostile});

    auto auth = std::make_shared<AuthClient>(base, 5s);
    if (c.tls) auth->set_ca_file(cert.pemPath());
    const bool accepted = c.refusal == nullptr && c.target == Target::kWithin;
    const std::string refused =
        c.refusal == nullptr
            ? std::string()
            : "redirecionamento " + std::to_string(c.status) + " recusado: " + c.refusal;

    switch (endpoint) {
      case Endpoint::kLogin: {
        Status st = auth->Login(kEmail, kPassword);
        if (accepted) {
          EXPECT_TRUE(st) << st.error().message();
          EXPECT_EQ(auth->GetAccessToken(), "a-home");
        } else {
          EXPECT_EQ(st ? "success" : st.error().message(),
                    refused.empty() ? StrFormat("erro do servidor: %d", c.status)
                                    : "erro de conexao: " + refused);
          EXPECT_FALSE(auth->IsLoggedIn());
        }
        break;
      }
      case Endpoint::kRefresh: {
        ASSERT_TRUE(auth->Login(kEmail, kPassword));
        Status st = auth->ForceRefresh();
        if (accepted) {
          EXPECT_TRUE(st) << st.error().message();
          EXPECT_EQ(auth->GetAccessToken(), "a-home");
          EXPECT_EQ(home->Requests(kLoginPath).size(), 1u);
        } else {
          // The refresh failed (its own message is never shown), so the
          // silent sign-in followed, and was refused; the old token stays.
          EXPECT_EQ(st ? "success" : st.error().message(), "email ou senha incorretos");
          EXPECT_EQ(home->Requests(kLoginPath).size(), 2u);
          EXPECT_EQ(auth->GetAccessToken(), "a1");
        }
        break;
      }
      case Endpoint::kUpload: {
        ASSERT_TRUE(auth->Login(kEmail, kPassword));
        std::vector<std::string> waits;
        Uploader up(base, auth, 5s, 1, 2s,
                    [&waits](std::chrono::nanoseconds d) { waits.push_back(DurationText(d)); });
        if (c.tls) up.set_ca_file(cert.pemPath());
        Status st = up.UploadBatch(kArchive, "batch-a-1.zip");
        if (accepted) {
          EXPECT_TRUE(st) << st.error().message();
          std::vector<testlib::SeenRequest> detour = home->Requests(kDetour);
          EXPECT_EQ(detour.size(), 1u);
          if (!detour.empty()) {
            EXPECT_EQ(detour[0].Header("Authorization"), "Bearer a1");
            auto file = detour[0].files.find("file");
            EXPECT_TRUE(file != detour[0].files.end() && file->second.content == kArchive);
          }
        } else {
          EXPECT_EQ(
              st ? "success" : st.error().message(),
              "falha apos 2 tentativas: " +
                  (refused.empty() ? StrFormat("resposta inesperada do servidor: %d", c.status)
                                   : "erro de conexao: " + refused));
          EXPECT_EQ(waits, std::vector<std::string>{"2s"});  // an ordinary failed attempt
          EXPECT_EQ(home->Requests(kUploadPath).size(), 2u);
        }
        break;
      }
    }
    if (!accepted) {
      EXPECT_TRUE(home->Requests(kDetour).empty()) << Seen(*home);
    }
    EXPECT_EQ(Secrets(other), std::vector<std::string>{});
    EXPECT_TRUE(other.Requests().empty()) << "the other origin got:" << Seen(other);
  }

  testlib::ScopedEnv env;
  testlib::TestCert cert{"IP:127.0.0.1,DNS:localhost"};
};

TEST_F(HostileRedirectTest, SignIn) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Run(c, Endpoint::kLogin);
  }
}

TEST_F(HostileRedirectTest, Renewal) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Run(c, Endpoint::kRefresh);
  }
}

TEST_F(HostileRedirectTest, Upload) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Run(c, Endpoint::kUpload);
  }
}

// A URL's user information ("user:password@") appears in no message: not
// in the refusal of a base URL that holds it, however it is written, nor
// in a connection error through a proxy whose URL holds it.
TEST_F(HostileRedirectTest, UserInformationNeverAppearsInMessages) {
  const std::string closed = std::to_string(testlib::ClosedPort());
  struct Case {
    std::string base;
    std::string proxy;  // HTTP_PROXY; empty: none
  } cases[] = {
      {"http://ana:" + std::string(kPassword) + "@127.0.0.1:" + closed, ""},
      {"http://ana%40x.com:" + std::string(kPassword) + "@127.0.0.1:" + closed, ""},
      {"https://" + std::string(kPassword) + "@127.0.0.1:" + closed, ""},
      {"http://ana:" + std::string(kPassword) + "/x@127.0.0.1:" + closed, ""},
      {"http://ana:" + std::string(kPassword) + "@127.0.0.1:0", ""},
      {"ana:" + std::string(kPassword) + "@127.0.0.1:" + closed, ""},
      {"http://localhost:" + closed,
       "http://ana:" + std::string(kPassword) + "@127.0.0.1:" + closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " proxy " + c.proxy);
    testlib::ScopedEnv local;
    local.ClearProxies();
    if (!c.proxy.empty()) local.Set("HTTP_PROXY", c.proxy);
    auto auth = std::make_shared<AuthClient>(c.base, 5s);
    Status login = auth->Login(kEmail, kPassword);
    ASSERT_FALSE(login);
    Uploader up(c.base, auth, 5s, 0, 0s, [](std::chrono::nanoseconds) {});
    Status upload = up.UploadBatch(kArchive, "batch-a-1.zip");
    ASSERT_FALSE(upload);
    for (const Status* st : {&login, &upload}) {
      const std::string& msg = st->error().message();
      EXPECT_EQ(msg.find(kPassword), std::string::npos) << msg;
      EXPECT_EQ(msg.find("ana"), std::string::npos) << msg;
      EXPECT_EQ(msg.find('@'), std::string::npos) << msg;
      if (c.proxy.empty()) {
        EXPECT_TRUE(msg.starts_with("url invalida \"")) << msg;
      } else {
        EXPECT_TRUE(msg.starts_with(st == &login ? "erro de conexao: "
                                                 : "falha apos 1 tentativas: erro de conexao: "))
            << msg;
      }
    }
  }
}

}  // namespace
}  // namespace vx
