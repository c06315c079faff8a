// App and the server's address: a change reaches the next sign-in, a
// refused address sends nothing, and a pending session of another server is
// not continued. Loopback servers of tests/testlib, so the same test runs
// under wine against the Windows HTTP client.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cmd/uploader/app.h"
#include "cmd/uploader/server_setting.h"
#include "platform/os/file.h"
#include "state/upload_state.h"
#include "tests/testlib/loopback.h"
#include "tests/testlib/temp_tree.h"

namespace vx {
namespace {

using testlib::LoopbackServer;
using testlib::RawReply;
using testlib::RawRequest;
using testlib::RawServer;
using testlib::Reply;
using testlib::ScopedEnv;

// Sign-in credentials used throughout; the email is checked again inside the JSON body that the
// second server receives.
constexpr char kEmail[] = "ana@escritorio.com.br";
constexpr char kPassword[] = "s3nh@ secreta";
// The upload route, so that a refused run can be shown never to reach it on the configured server.
constexpr char kUploadPath[] = "/upload/zip-rar-processar";

// A successful sign-in reply, scripted for the login route of both loopback servers in the
// fixture.
Reply Tokens() {
  return Reply(200, R"({"access_token":"a","refresh_token":"r","expires_in":3600})");
}

// Keeps the final record of a run.
class RecordingShell : public ShellContext {
 public:
  // Events and the folder dialog play no part here: events are dropped and the dialog answers with
  // an empty path.
  void Emit(const std::string&, const std::string&) override {}
  Result<std::string> SelectFolder(const std::string&) override { return std::string(); }
  // Called from the run while the test may be reading, so it appends under mu_; records() copies
  // under the same lock.
  void Progress(const PipelineProgress& p) override {
    std::lock_guard<std::mutex> l(mu_);
    records_.push_back(p);
  }
  std::vector<PipelineProgress> records() {
    std::lock_guard<std::mutex> l(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<PipelineProgress> records_;
};

// Each test gets a scratch folder holding the state and config files, plus two loopback servers a_
// and b_, so a test can tell which server a request went to.
class AppServerTest : public ::testing::Test {
 protected:
  AppServerTest() {
    // Proxies and the server variable are cleared so that only what a test sets decides the
    // address and the route of its requests.
    env_.ClearProxies().Unset(kServerEnvVar);
    a_.Script("POST", "/auth/login", {Tokens()});
    b_.Script("POST", "/auth/login", {Tokens()});
  }

  std::string StatePath() const { return dir_.Join("Vortanexa/upload-state.json"); }
  // The config file sits beside the state file, so both live in the scratch folder.
  std::string ConfigPath() const { return ConfigPathBeside(StatePath()); }

  // An App whose config.json names `configured`, nothing else being set.
  std::unique_ptr<App> AppWithConfig(const std::string& configured) {
    // The config is written before the App is built, so ResolveServer reports it with source
    // "config" and that file as origin, ahead of the build default below.
    EXPECT_TRUE(WriteConfigServer(ConfigPath(), configured).has_value());
    ServerInputs in;
    in.configPath = ConfigPath();
    in.buildDefault = "http://127.0.0.1:1";
    in.env = ProcessEnv;
    auto app = std::make_unique<App>(ResolveServer(in), StatePath());
    app->startup(&shell_);
    return app;
  }

  ScopedEnv env_;
  testing::TempDir dir_;
  RecordingShell shell_;
  LoopbackServer a_, b_;
};

TEST_F(AppServerTest, AChangedAddressIsSavedAndReachesTheNextSignIn) {
  std::unique_ptr<App> app = AppWithConfig(a_.URL());
  ServerDetails before = app->ServerInfo();
  EXPECT_EQ(before.Server, a_.URL());
  EXPECT_EQ(before.Source, "config");
  EXPECT_EQ(before.Origin, ConfigPath());
  // The first sign-in goes to a_ and creates the uploader kept in `first`.
  ASSERT_TRUE(app->Login(kEmail, kPassword).has_value());
  ASSERT_EQ(a_.Requests("/auth/login").size(), 1u);
  std::shared_ptr<Uploader> first = app->currentUploader();

  // The surrounding spaces and the trailing slash are trimmed before the address is stored, as the
  // ToJSON comparison shows; the source stays "config" because the change is written to that file.
  Result<ServerDetails> changed = app->SetServer("  " + b_.URL() + "/ ");
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  // ordered_json fixes the key order, so the test also pins the order of the fields and the empty
  // error and warning texts.
  EXPECT_EQ(changed->ToJSON(),
            nlohmann::ordered_json({{"server", b_.URL()},
                                    {"source", "config"},
                                    {"origin", ConfigPath()},
                                    {"error", ""},
                                    {"warning", ""}})
                .dump());
  EXPECT_EQ(ReadConfigServer(ConfigPath()).value(), b_.URL());
  // Nothing is sent by the change itself.
  EXPECT_TRUE(b_.Requests().empty());
  EXPECT_EQ(app->currentUploader(), first) << "the earlier sign-in stays until the next one";

  // This sign-in uses the stored address: a_'s count stays at 1 and b_ receives the request.
  ASSERT_TRUE(app->Login(kEmail, kPassword).has_value());
  EXPECT_EQ(a_.Requests("/auth/login").size(), 1u) << "the old server got the second sign-in";
  ASSERT_EQ(b_.Requests("/auth/login").size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(b_.Requests("/auth/login")[0].body)["email"], kEmail);
  EXPECT_NE(app->currentUploader(), first);

  // A program started later reads the saved address.
  std::unique_ptr<App> later = AppWithConfig(ReadConfigServer(ConfigPath()).value().value());
  EXPECT_EQ(later->ServerInfo().Server, b_.URL());
}

TEST_F(AppServerTest, ARefusedChangeChangesNothing) {
  std::unique_ptr<App> app = AppWithConfig(a_.URL());
  // The config file's exact bytes, kept to show that no refusal rewrites it.
  const std::string saved = ReadWholeFile(ConfigPath()).value();
  struct Case {
    const char* url;
    const char* error;
  };
  for (const Case& c : {
           Case{"http://10.255.255.1/", "o endereco http://10.255.255.1 nao e seguro: use https://"},
           Case{"http://example.invalid:8080",
                "o endereco http://example.invalid:8080 nao e seguro: use https://"},
           Case{"", "informe o endereco do servidor"},
       }) {
    // Each case checks the exact message, that the App still reports a_, and that the file is
    // unchanged.
    SCOPED_TRACE(c.url);
    Result<ServerDetails> r = app->SetServer(c.url);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(app->ServerInfo().Server, a_.URL());
    EXPECT_EQ(ReadWholeFile(ConfigPath()).value(), saved);
  }
  // After all the refusals, sign-in still goes to a_, and only once.
  ASSERT_TRUE(app->Login(kEmail, kPassword).has_value());
  EXPECT_EQ(a_.Requests("/auth/login").size(), 1u);
}

// The refusal comes before any connection: a proxy on loopback that the
// request would have gone through sees nothing, while an address that is
// allowed does reach it.
TEST_F(AppServerTest, PlainHttpElsewhereSendsNothing) {
  // A raw server that answers 502 to anything and records each request it gets.
  RawServer proxy([](const RawRequest&) { return RawReply(502); });
  env_.Set("http_proxy", proxy.URL());
  ServerInputs in;
  // The address comes from the environment entry, so its Problem text is prefixed with the
  // variable's name.
  in.environment = "http://10.255.255.1:8080";
  in.configPath = ConfigPath();
  in.env = ProcessEnv;
  App app(ResolveServer(in), StatePath());
  app.startup(&shell_);
  ServerDetails info = app.ServerInfo();
  // A refused address resolves to an empty server, with the reason kept in Problem.
  EXPECT_EQ(info.Server, "");
  EXPECT_EQ(info.Source, "environment");
  EXPECT_EQ(info.Problem,
            "VORTANEXA_SERVER_URL: o endereco http://10.255.255.1:8080 nao e seguro: use https://");
  Status st = app.Login(kEmail, kPassword);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), info.Problem);
  // The streamed message is built only on failure, when the list is non-empty, so indexing element
  // 0 there is valid.
  EXPECT_TRUE(proxy.Requests().empty()) << proxy.Requests()[0].RequestLine();

  // The control: an address that passes goes out through that proxy.
  App allowed("http://localhost:1", StatePath());
  allowed.startup(&shell_);
  EXPECT_FALSE(allowed.Login(kEmail, kPassword).has_value());
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // The request line carries the absolute URL, the form an HTTP client uses when talking to a
  // proxy.
  EXPECT_EQ(proxy.Requests()[0].RequestLine(), "POST http://localhost:1/auth/login HTTP/1.1");
}

TEST_F(AppServerTest, APendingSessionOfAnotherServerIsNotContinued) {
  // The App is configured for b_, while the pending state below names a_.
  std::unique_ptr<App> app = AppWithConfig(b_.URL());
  const std::string docs = dir_.Join("docs");
  testing::WriteFile(dir_.Join("docs/nfe-1.xml"), "<nfeProc><NFe/></nfeProc>");
  UploadState pending;
  pending.SessionID = "abcdef01-2345-4678-9abc-def012345678";
  pending.Folder = docs;
  pending.Server = a_.URL();
  pending.StartedAt = *Timestamp::ParseRFC3339("2024-05-06T07:08:09-03:00");
  pending.SentFiles = {{"nfe-1.xml", true}};
  ASSERT_TRUE(SaveState(pending, StatePath()).has_value());
  // The state file's bytes, kept to show that the refused run leaves the pending session as it
  // was.
  const std::string before = ReadWholeFile(StatePath()).value();

  ASSERT_TRUE(app->Login(kEmail, kPassword).has_value());
  // A resuming run loads the pending state and ends before any upload, because the Server it
  // records differs from the App's.
  Result<RunEnd> end = app->runProcess(docs, true);
  ASSERT_FALSE(end.has_value());
  const std::string want = "o envio pendente foi feito para o servidor " + a_.URL() +
                           ", nao para " + b_.URL() +
                           ": volte a esse servidor para continua-lo ou descarte-o";
  EXPECT_EQ(end.error().message(), want);
  // The refusal still reaches the shell, as exactly one final record carrying the same message.
  std::vector<PipelineProgress> records = shell_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].Done);
  EXPECT_EQ(records[0].ErrorMsg, want);
  EXPECT_EQ(ReadWholeFile(StatePath()).value(), before) << "the pending session was changed";
  EXPECT_TRUE(b_.Requests(kUploadPath).empty());
  EXPECT_TRUE(a_.Requests().empty());
}

}  // namespace
}  // namespace vx
