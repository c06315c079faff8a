/*
 * Tests the runtime check that runs before the window opens. JudgeRuntime classifies a probed
 * version. EnsureWebViewRuntime drives a RuntimeSystem through probe and ask, then, on yes,
 * through obtaining, verifying and running the bootstrapper and probing again. FakeSystem records
 * each call in log, so the tests compare exact sequences and can show that nothing runs unless its
 * signer matched. Every failure is told to the user and also returned as the same error text.
 */
#include "platform/shell/webview_runtime.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vx {
namespace {

// An empty version means missing, while a non-empty version that does not parse counts as too old
// rather than missing.
TEST(JudgeRuntime, NeedsARecentRuntime) {
  struct Case {
    const char* version;
    RuntimeState want;
  };
  const Case cases[] = {
      {"120.0.2210.91", RuntimeState::kReady},
      {kMinWebViewRuntime.data(), RuntimeState::kReady},
      {"", RuntimeState::kMissing},
      {"86.0.616.0", RuntimeState::kTooOld},
      {"99.0.1150.37", RuntimeState::kTooOld},  // just below the minimum
      {"not a version", RuntimeState::kTooOld},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgeRuntime({c.version}), c.want) << c.version;
  }
}

// Plays the system's part and records, in order, what the check did.
class FakeSystem : public RuntimeSystem {
 public:
  // Probe indexes by call count, clamped to the last entry, so {kNone, kReady} gives missing first
  // and ready on every later probe. With probes empty, size() - 1 wraps and at() throws
  // std::out_of_range.
  std::vector<RuntimeProbe> probes;  // one per Probe call; the last repeats
  bool answer = false;
  std::string shipped;
  // These defaults describe the success path: a download path, the expected signer and exit code
  // 0. Each failure case overrides one of them.
  Result<std::string> download = std::string("C:\\temp\\baixado.exe");
  Result<std::string> signer = std::string(kBootstrapperSigner);
  Result<long> exitCode = 0L;
  std::vector<std::string> log;
  std::string question;
  std::string told;

  RuntimeProbe Probe() override {
    log.push_back("probe");
    RuntimeProbe p = probes.at(std::min(probeCalls_, probes.size() - 1));
    ++probeCalls_;
    return p;
  }
  bool Ask(const std::string& q) override {
    log.push_back("ask");
    question = q;
    return answer;
  }
  void Tell(const std::string& message) override {
    log.push_back("tell");
    told = message;
  }
  // This call is not logged. An empty result means no bootstrapper ships beside the exe, which
  // sends the check to DownloadBootstrapper.
  std::string ShippedBootstrapper() override { return shipped; }
  Result<std::string> DownloadBootstrapper() override {
    log.push_back("download");
    return download;
  }
  Result<std::string> VerifiedSigner(const std::string& path) override {
    log.push_back("verify " + path);
    return signer;
  }
  Result<long> RunSilently(const std::string& path) override {
    log.push_back("run " + path);
    return exitCode;
  }

 private:
  size_t probeCalls_ = 0;
};

const RuntimeProbe kNone{""};
const RuntimeProbe kReady{"120.0.2210.91"};
const RuntimeProbe kOld{"86.0.616.0"};

TEST(EnsureWebViewRuntime, ReadyRuntimeAsksNothing) {
  FakeSystem sys;
  sys.probes = {kReady};
  EXPECT_TRUE(EnsureWebViewRuntime(sys));
  EXPECT_EQ(sys.log, std::vector<std::string>{"probe"});
}

TEST(EnsureWebViewRuntime, NoEndsWithAMessageAndRunsNothing) {
  // With answer left false, both a missing and an old runtime stop after ask with one tell. The
  // shipped bootstrapper is neither verified nor run.
  for (const RuntimeProbe& probe : {kNone, kOld}) {
    FakeSystem sys;
    sys.probes = {probe};
    sys.shipped = "C:\\Vortanexa\\MicrosoftEdgeWebview2Setup.exe";
    Status st = EnsureWebViewRuntime(sys);
    ASSERT_FALSE(st);
    EXPECT_EQ(sys.log, (std::vector<std::string>{"probe", "ask", "tell"}));
    EXPECT_EQ(sys.told, st.error().message());
    EXPECT_NE(sys.told.find("sera fechado"), std::string::npos) << sys.told;
  }
}

TEST(EnsureWebViewRuntime, QuestionNamesTheOldVersion) {
  FakeSystem sys;
  sys.probes = {kOld};
  IgnoreError(EnsureWebViewRuntime(sys), "only the question it asks is checked here");
  EXPECT_NE(sys.question.find("(86.0.616.0) e antiga demais"), std::string::npos) << sys.question;
}

TEST(EnsureWebViewRuntime, YesRunsTheVerifiedBootstrapperThenChecksAgain) {
  struct Case {
    const char* name;
    std::string shipped;
    std::vector<std::string> wantLog;
  };
  const std::string kShipped = "C:\\Vortanexa\\MicrosoftEdgeWebview2Setup.exe";
  // A shipped bootstrapper skips the download. Either way, verify comes before run, and a second
  // probe confirms the install.
  const Case cases[] = {
      {"shipped beside the exe", kShipped,
       {"probe", "ask", "verify " + kShipped, "run " + kShipped, "probe"}},
      {"downloaded", "",
       {"probe", "ask", "download", "verify C:\\temp\\baixado.exe", "run C:\\temp\\baixado.exe",
        "probe"}},
  };
  for (const Case& c : cases) {
    FakeSystem sys;
    sys.probes = {kNone, kReady};
    sys.answer = true;
    sys.shipped = c.shipped;
    EXPECT_TRUE(EnsureWebViewRuntime(sys)) << c.name;
    EXPECT_EQ(sys.log, c.wantLog) << c.name;
  }
}

TEST(EnsureWebViewRuntime, FailuresAreToldAndNothingUnverifiedRuns) {
  struct Case {
    const char* name;
    void (*setup)(FakeSystem&);
    std::vector<std::string> wantLog;
    const char* wantMessage;
  };
  const Case cases[] = {
      {"download fails", [](FakeSystem& s) { s.download = Fail(Error::New("erro de conexao")); },
       {"probe", "ask", "download", "tell"},
       "nao foi possivel baixar o instalador do webview2: erro de conexao"},
      {"signature invalid",
       [](FakeSystem& s) { s.signer = Fail(Error::New("assinatura ausente")); },
       {"probe", "ask", "download", "verify C:\\temp\\baixado.exe", "tell"},
       "o instalador do webview2 nao tem assinatura valida e nao foi executado: assinatura "
       "ausente"},
      {"signed by someone else", [](FakeSystem& s) { s.signer = std::string("Outra Empresa"); },
       {"probe", "ask", "download", "verify C:\\temp\\baixado.exe", "tell"},
       "o instalador do webview2 nao foi assinado pela microsoft (Outra Empresa) e nao foi "
       "executado"},
      {"bootstrapper cannot start",
       [](FakeSystem& s) { s.exitCode = Fail(Error::New("acesso negado")); },
       {"probe", "ask", "download", "verify C:\\temp\\baixado.exe",
        "run C:\\temp\\baixado.exe", "tell"},
       "nao foi possivel executar o instalador do webview2: acesso negado"},
      {"bootstrapper fails", [](FakeSystem& s) { s.exitCode = static_cast<long>(0x80040c01L); },
       {"probe", "ask", "download", "verify C:\\temp\\baixado.exe",
        "run C:\\temp\\baixado.exe", "tell"},
       "a instalacao do webview2 falhou (codigo 0x80040c01)"},
      {"still missing afterwards", [](FakeSystem& s) { s.probes = {kNone, kOld}; },
       {"probe", "ask", "download", "verify C:\\temp\\baixado.exe",
        "run C:\\temp\\baixado.exe", "probe", "tell"},
       "o microsoft edge webview2 continua indisponivel depois da instalacao"},
  };
  for (const Case& c : cases) {
    FakeSystem sys;
    sys.probes = {kNone, kReady};
    sys.answer = true;
    c.setup(sys);
    Status st = EnsureWebViewRuntime(sys);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(sys.log, c.wantLog) << c.name;
    EXPECT_EQ(sys.told, c.wantMessage) << c.name;
    EXPECT_EQ(st.error().message(), c.wantMessage) << c.name;
  }
}

}  // namespace
}  // namespace vx
