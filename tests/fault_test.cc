// Server faults against the upload path: 503 bursts, 429 with and without
// Retry-After, tokens that expire mid-run with a refresh endpoint that fails,
// connections reset mid-body, answers slower than the time-out, answers cut
// short, and a server that goes away and comes back. The faults come from
// the development server's fault settings (in process) and from raw-socket
// servers. Every wait goes through a recording sleeper, so the schedule is
// asserted exactly and nothing really waits.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth_client.h"
#include "base/strings.h"
#include "pipeline/pipeline.h"
#include "pipeline/uploader.h"
#include "pipeline/zip_batch.h"
#include "state/upload_state.h"
#include "tests/testlib/loopback.h"
#include "tools/devserver/devserver.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Strings = std::vector<std::string>;

constexpr char kEmail[] = "ana@exemplo.com.br";
constexpr char kPassword[] = "senha-de-teste";
constexpr char kSession[] = "0123abcd-0000-4000-8000-000000000000";

// Records every wait instead of sleeping. `hook`, when set, runs on the
// waiting thread after the wait is recorded, with its 1-based number: the
// moment at which a test changes what the server does.
class WaitRecorder {
 public:
  std::function<void(size_t)> hook;

  Uploader::Sleeper sleeper() {
    return [this](nanoseconds d) {
      size_t n;
      {
        std::lock_guard<std::mutex> l(mu_);
        waits_.push_back(DurationText(d));
        n = waits_.size();
      }
      if (hook) hook(n);
    };
  }
  Strings Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(waits_, {});
  }

 private:
  std::mutex mu_;
  Strings waits_;
};

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.ClearProxies();
    char tmpl[] = "/tmp/vx-fault-XXXXXX";
    root_ = mkdtemp(tmpl);
    folder_ = root_ + "/docs";
    fs::create_directories(folder_);
    statePath_ = root_ + "/state/upload-state.json";
  }
  void TearDown() override {
    server_.reset();  // cuts delayed answers short
    fs::remove_all(root_);
  }

  devserver::DevServer& Serve(const devserver::Faults& faults = {}) {
    devserver::Options o;
    o.accounts = {{kEmail, kPassword}};
    o.faults = faults;
    server_ = std::make_unique<devserver::DevServer>(o);
    auto port = server_->Start();
    EXPECT_TRUE(port.has_value()) << port.error().message();
    return *server_;
  }

  std::shared_ptr<AuthClient> SignedIn(const std::string& url, AuthClient::Clock clock = {}) {
    auto auth = std::make_shared<AuthClient>(url, 5s, std::move(clock));
    Status st = auth->Login(kEmail, kPassword);
    EXPECT_TRUE(st) << st.error().message();
    return auth;
  }

  // The uploader as the application makes it (5 retries from 2 s), with the
  // recording sleeper and a time-out of the test's choice.
  std::shared_ptr<Uploader> NewUploader(std::shared_ptr<AuthClient> auth, const std::string& url,
                                        milliseconds timeout = 10s, int maxRetries = 5) {
    return std::make_shared<Uploader>(url, std::move(auth), timeout, maxRetries, 2s,
                                      waits_.sleeper());
  }

  // `n` NF-e documents, nota-<from>.xml on, in walk order.
  Strings MakeDocs(int n, int from = 0) {
    Strings names;
    for (int i = from; i < from + n; ++i) {
      std::string name = StrFormat("nota-%05d.xml", i);
      std::ofstream(folder_ + "/" + name)
          << "<?xml version=\"1.0\"?><nfeProc><NFe><infNFe Id=\"NFe" << i << "\"/></NFe></nfeProc>";
      names.push_back(name);
    }
    return names;
  }

  std::shared_ptr<UploadState> NewState() {
    auto st = std::make_shared<UploadState>();
    st->SessionID = kSession;
    st->Folder = folder_;
    st->Server = "http://test";
    return st;
  }

  // Runs a pipeline over the folder and returns its final record.
  PipelineProgress RunPipeline(std::shared_ptr<Uploader> up, std::shared_ptr<UploadState> st,
                               int64_t batchSize) {
    std::mutex mu;
    std::vector<PipelineProgress> records;
    PipelineSettings settings;
    settings.folder = folder_;
    settings.uploader = std::move(up);
    settings.batchSize = batchSize;
    settings.statePath = statePath_;
    settings.onProgress = [&](PipelineProgress pr) {
      std::lock_guard<std::mutex> l(mu);
      records.push_back(std::move(pr));
    };
    Pipeline p(std::move(settings), std::move(st));
    p.Run();
    EXPECT_FALSE(records.empty());
    return records.empty() ? PipelineProgress{} : records.back();
  }

  std::optional<UploadState> SavedState() {
    auto loaded = LoadState(statePath_);
    EXPECT_TRUE(loaded.has_value()) << "state file does not load";
    if (!loaded) return std::nullopt;
    return *loaded;
  }

  static std::set<std::string> Recorded(const UploadState& st) {
    std::set<std::string> out;
    for (const auto& [name, sent] : st.SentFiles) {
      if (sent) out.emplace(name);
    }
    return out;
  }

  // Names of the archives the server stored, in arrival order.
  Strings ArchiveNames() {
    Strings out;
    for (const auto& a : server_->Archives()) out.push_back(a.name);
    return out;
  }

  // How often each file arrived, over every stored archive.
  std::map<std::string, int> Arrivals() {
    std::map<std::string, int> out;
    for (const auto& a : server_->Archives()) {
      for (const std::string& n : a.entryNames) ++out[n];
    }
    return out;
  }

  // A valid batch archive of 256 KiB that does not compress, so that a
  // reset after the server's first read lands in the middle of the body.
  std::string SomeArchive() {
    std::string path = root_ + "/avulso.xml";
    std::string bytes(256 << 10, '\0');
    uint64_t x = 88172645463325252u;
    for (char& b : bytes) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<char>(x);
    }
    std::ofstream(path, std::ios::binary) << bytes;
    Result<std::string> zip = CreateZipBatch({path});
    EXPECT_TRUE(zip.has_value());
    return zip.value_or("");
  }

  testlib::ScopedEnv env_;
  std::unique_ptr<devserver::DevServer> server_;
  WaitRecorder waits_;
  std::string root_, folder_, statePath_;
};

// The server's counters, for failure messages.
std::string Describe(const devserver::Counters& n) {
  auto num = [](int64_t v) { return std::to_string(v); };
  return "server saw " + num(n.uploadRequests) + " uploads: " + num(n.uploadsAccepted) +
         " accepted, " + num(n.unauthorized) + " 401, " + num(n.unavailable) + " 503, " +
         num(n.rateLimited) + " 429, " + num(n.resets) + " resets; " + num(n.logins) +
         " sign-ins, " + num(n.refreshFailures) + " failed refreshes";
}

// `error` empty: success. Otherwise the whole message, or its start when
// `error` ends in '*'.
void ExpectOutcome(const Status& st, const std::string& error) {
  if (error.empty()) {
    EXPECT_TRUE(st) << st.error().message();
  } else if (st) {
    ADD_FAILURE() << "succeeded; expected " << error;
  } else if (error.back() == '*') {
    EXPECT_TRUE(st.error().message().starts_with(error.substr(0, error.size() - 1)))
        << st.error().message();
  } else {
    EXPECT_EQ(st.error().message(), error);
  }
}

std::set<std::string> Set(std::initializer_list<std::string> names) { return names; }

std::map<std::string, int> Once(const Strings& names) {
  std::map<std::string, int> out;
  for (const std::string& n : names) out[n] = 1;
  return out;
}

// One upload under each fault: the waits between attempts, the outcome and
// what the server keeps.
TEST_F(FaultTest, ScheduleAndMessagePerFault) {
  const Strings allBackoffs = {"2s", "4s", "8s", "16s", "30s"};
  using F = devserver::Faults;
  struct Case {
    const char* name;
    devserver::Faults faults;
    size_t warmup;      // uploads that pass before the one under test
    size_t liftAtWait;  // the faults are lifted during this wait; 0: never
    milliseconds timeout;
    Strings waits;
    std::string error;  // empty: success; a trailing '*' matches any rest
    size_t stored;      // archives the server holds from the upload under test
  } cases[] = {
      {"503 burst of three, then accepted",
       F{.failEvery = 4, .failBurst = 3},
       1,
       0,
       10s,
       {"2s", "4s", "8s"},
       "",
       1},
      {"503 on every attempt", F{.failEvery = 1}, 0, 0, 10s, allBackoffs,
       "falha apos 6 tentativas: servidor retornou 503", 0},
      {"429 without Retry-After, then accepted",
       F{.rateLimitEvery = 1, .retryAfter = ""},
       0,
       1,
       10s,
       {"5s", "2s"},
       "",
       1},
      {"429 with Retry-After 7, then accepted",
       F{.rateLimitEvery = 2, .retryAfter = "7"},
       1,
       0,
       10s,
       {"7s", "2s"},
       "",
       1},
      {"429 with Retry-After 120 on every attempt: capped waits",
       F{.rateLimitEvery = 1, .retryAfter = "120"},
       0,
       0,
       10s,
       {"1m0s", "2s", "1m0s", "4s", "1m0s", "8s", "1m0s", "16s", "1m0s", "30s", "1m0s"},
       "falha apos 6 tentativas: rate limited, retry after 2m0s",
       0},
      {"connection reset mid-body, then accepted", F{.resetEvery = 2}, 1, 0, 10s, {"2s"}, "", 1},
      {"connection reset on every attempt", F{.resetEvery = 1}, 0, 0, 10s, allBackoffs,
       "falha apos 6 tentativas: erro de conexao: *", 0},
      // The server stores an archive before it answers: an answer that
      // comes too late leaves the archive there, and the retry brings it
      // again. Only the client's record stays single.
      {"answer slower than the time-out, then a quick one",
       F{.delay = 5s},
       0,
       1,
       500ms,
       {"2s"},
       "",
       2},
      {"answer slower than the time-out on every attempt", F{.delay = 5s}, 0, 0, 500ms, allBackoffs,
       "falha apos 6 tentativas: erro de conexao: *", 6},
      {"token used up, refresh refused: silent sign-in, no wait",
       F{.expireTokensAfter = 1, .failRefresh = true},
       1,
       0,
       10s,
       {},
       "",
       1},
  };
  const std::string archive = SomeArchive();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devserver::DevServer& s = Serve(c.faults);
    auto up = NewUploader(SignedIn(s.URL()), s.URL(), c.timeout);
    for (size_t i = 0; i < c.warmup; ++i) ASSERT_TRUE(up->UploadBatch(archive, "aquece.zip"));
    waits_.Take();
    waits_.hook = [&](size_t n) {
      if (n == c.liftAtWait) s.SetFaults({});
    };

    Status st = up->UploadBatch(archive, "lote.zip");
    waits_.hook = nullptr;
    EXPECT_EQ(waits_.Take(), c.waits) << Describe(s.counters());
    ExpectOutcome(st, c.error);
    // A request cut off by the time-out may still be being stored.
    for (int i = 0; i < 500 && s.Archives().size() < c.warmup + c.stored; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(s.Archives().size() - c.warmup, c.stored);
    server_.reset();
  }
}

// Answers that break off, from a raw socket: the upload is retried like any
// other exchange failure, unless a 2xx status arrived, which is
// success whatever follows (the body is never read).
TEST_F(FaultTest, AnswersCutShort) {
  struct Case {
    const char* name;
    std::string answer;  // sent after the whole request was read, then the socket closes
    Strings waits;
    std::string error;
  } cases[] = {
      {"closed without a byte", "", {"2s"}, "falha apos 2 tentativas: erro de conexao: *"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n", {"2s"}, "falha apos 2 tentativas: erro de conexao: *"},
      {"status line cut short",
       "HTTP/1.1 20",
       {"2s"},
       "falha apos 2 tentativas: erro de conexao: *"},
      {"headers cut short",
       "HTTP/1.1 200 OK\r\nContent-Le",
       {"2s"},
       "falha apos 2 tentativas: erro de conexao: *"},
      {"200 with its body cut short",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"st",
       {},
       ""},
      {"503 with its body cut short",
       "HTTP/1.1 503 X\r\nContent-Length: 1000\r\n\r\n{",
       {"2s"},
       "falha apos 2 tentativas: servidor retornou 503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testlib::LoopbackServer auth;
    auth.Script(
        "POST", "/auth/login",
        {testlib::Reply(200, R"({"access_token":"t","refresh_token":"r","expires_in":3600})")});
    testlib::RawServer raw([&](const testlib::RawRequest&) { return c.answer; });
    auto up = NewUploader(SignedIn(auth.URL()), raw.URL(), 5s, 1);
    Status st = up->UploadBatch("PK", "lote.zip");
    EXPECT_EQ(waits_.Take(), c.waits);
    ExpectOutcome(st, c.error);
    EXPECT_EQ(raw.Requests().size(), c.waits.size() + 1);
  }
}

// A run through a burst of 503 answers: each batch starts its back-off
// afresh; a burst longer than the retries fails its batch, which leaves no
// trace in the state but the count, and the run goes on with the next one.
// A resumed run sends exactly the failed batch's files.
TEST_F(FaultTest, BurstOf503InARunFailsOneBatchAndResumeSendsIt) {
  // Of every 8 uploads the last 7 are answered 503: upload 1 passes, 2 to 8
  // fail, 9 passes. Batch 1 is upload 1; batch 2 is uploads 2 to 7 and gives
  // up; batch 3 is upload 8, refused, and 9.
  devserver::Faults f;
  f.failEvery = 8;
  f.failBurst = 7;
  devserver::DevServer& s = Serve(f);
  Strings docs = MakeDocs(6);
  PipelineProgress end = RunPipeline(NewUploader(SignedIn(s.URL()), s.URL()), NewState(), 2);
  EXPECT_EQ(waits_.Take(), (Strings{"2s", "4s", "8s", "16s", "30s", "2s"}));
  EXPECT_EQ(end.BatchesSent, 3);
  EXPECT_EQ(end.Errors, 1);
  EXPECT_EQ(end.FilesSent, 4);
  EXPECT_EQ(ArchiveNames(), (Strings{"batch-0123abcd-1.zip", "batch-0123abcd-3.zip"}));
  std::optional<UploadState> st = SavedState();
  ASSERT_TRUE(st && st->SessionID == kSession);
  EXPECT_EQ(st->BatchesSent, 3);
  EXPECT_EQ(Recorded(*st), Set({docs[0], docs[1], docs[4], docs[5]}));

  s.SetFaults({});
  end = RunPipeline(NewUploader(SignedIn(s.URL()), s.URL()), std::make_shared<UploadState>(*st), 2);
  EXPECT_EQ(waits_.Take(), Strings{});
  EXPECT_EQ(end.Errors, 0);
  EXPECT_EQ(end.FilesSent, 6);
  EXPECT_EQ(ArchiveNames().back(), "batch-0123abcd-1.zip");
  EXPECT_EQ(Arrivals(), Once(docs));
  EXPECT_FALSE(fs::exists(statePath_));
}

// Tokens that run out during a run while the refresh endpoint fails: the
// client signs in again silently and no batch is lost or delayed.
TEST_F(FaultTest, TokensExpireMidRunWhileRefreshFails) {
  struct Case {
    const char* name;
    int expireAfter;        // the server refuses a token after this many uploads
    bool clientClockJumps;  // the client's clock jumps an hour every 2 accepted uploads
    int64_t unauthorized;   // 401 answers
  } cases[] = {
      // Uploads 3 and 5 are refused; each 401 brings a failed refresh, a
      // sign-in and an immediate second try.
      {"the server retires tokens", 2, false, 2},
      // The client sees its token expire before batches 3 and 5 and renews
      // it ahead of the upload: the server never refuses one.
      {"the client's token runs out", 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    Strings docs = MakeDocs(5);
    devserver::Faults f;
    f.expireTokensAfter = c.expireAfter;
    f.failRefresh = true;
    devserver::DevServer& s = Serve(f);
    AuthClient::Clock clock;
    if (c.clientClockJumps) {
      clock = [&s] {
        return std::chrono::steady_clock::now() + s.counters().uploadsAccepted / 2 * 1h;
      };
    }
    PipelineProgress end =
        RunPipeline(NewUploader(SignedIn(s.URL(), clock), s.URL()), NewState(), 1);
    EXPECT_EQ(waits_.Take(), Strings{});
    EXPECT_EQ(end.Errors, 0);
    EXPECT_EQ(end.FilesSent, 5);
    EXPECT_EQ(Arrivals(), Once(docs));
    devserver::Counters n = s.counters();
    EXPECT_EQ(n.unauthorized, c.unauthorized);
    EXPECT_EQ(n.refreshFailures, 2);
    EXPECT_EQ(n.logins, 3);  // the first sign-in and two silent ones
    EXPECT_FALSE(fs::exists(statePath_));
    server_.reset();
  }
}

// When no renewal is possible (refresh refused, sign-in refused), each batch
// fails at its first 401 without waiting or retrying, and the run still
// takes up every batch.
TEST_F(FaultTest, RenewalImpossibleFailsEachBatchAtOnceAndTheRunGoesOn) {
  testlib::LoopbackServer srv;
  srv.Script("POST", "/auth/login",
             {testlib::Reply(200, R"({"access_token":"t","refresh_token":"r","expires_in":3600})"),
              testlib::Reply(401)});
  srv.Script("POST", "/auth/refresh", {testlib::Reply(500)});
  srv.Script("POST", "/upload/zip-rar-processar", {testlib::Reply(401)});
  MakeDocs(3);
  PipelineProgress end = RunPipeline(NewUploader(SignedIn(srv.URL()), srv.URL()), NewState(), 2);
  EXPECT_EQ(waits_.Take(), Strings{});
  EXPECT_EQ(end.BatchesSent, 2);
  EXPECT_EQ(end.Errors, 2);
  EXPECT_EQ(end.FilesSent, 0);
  EXPECT_EQ(srv.Requests("/upload/zip-rar-processar").size(), 2u);
  std::optional<UploadState> st = SavedState();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->SentFiles.empty());
  EXPECT_EQ(st->BatchesSent, 2);
}

// The server goes away during a run (after answering batch 2 with a 503)
// and comes back on the same port while batch 3 waits: batch 2 fails after
// its six attempts, batch 3 goes through, and a resumed run sends batch 2.
TEST_F(FaultTest, ServerGoesAwayMidRunAndComesBack) {
  devserver::Faults f;
  f.failEvery = 2;
  f.failBurst = 1;
  devserver::DevServer& s = Serve(f);
  const int port = s.port();
  Strings docs = MakeDocs(6);
  waits_.hook = [&](size_t n) {
    if (n == 1) {  // batch 2's first back-off
      s.Stop();
      s.SetFaults({});
    } else if (n == 6) {  // batch 3's first back-off
      ASSERT_TRUE(s.Start());
    }
  };
  PipelineProgress end = RunPipeline(NewUploader(SignedIn(s.URL()), s.URL()), NewState(), 2);
  waits_.hook = nullptr;
  EXPECT_EQ(s.port(), port);
  EXPECT_EQ(waits_.Take(), (Strings{"2s", "4s", "8s", "16s", "30s", "2s"}));
  EXPECT_EQ(end.Errors, 1);
  EXPECT_EQ(end.FilesSent, 4);
  EXPECT_EQ(ArchiveNames(), (Strings{"batch-0123abcd-1.zip", "batch-0123abcd-3.zip"}));
  std::optional<UploadState> st = SavedState();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(Recorded(*st), Set({docs[0], docs[1], docs[4], docs[5]}));

  end = RunPipeline(NewUploader(SignedIn(s.URL()), s.URL()), std::make_shared<UploadState>(*st), 2);
  EXPECT_EQ(end.Errors, 0);
  EXPECT_EQ(Arrivals(), Once(docs));
  EXPECT_FALSE(fs::exists(statePath_));
}

// Every fault at once, none long enough to exhaust a batch's retries: each
// file arrives exactly once, since all these faults strike before the
// server keeps an archive.
TEST_F(FaultTest, MixedFaultsNeitherLoseNorDuplicate) {
  devserver::Faults f;
  f.resetEvery = 5;
  f.failEvery = 3;
  f.rateLimitEvery = 4;
  f.retryAfter = "";
  f.expireTokensAfter = 3;
  f.failRefresh = true;
  devserver::DevServer& s = Serve(f);
  Strings docs = MakeDocs(40);
  PipelineProgress end = RunPipeline(NewUploader(SignedIn(s.URL()), s.URL()), NewState(), 4);
  EXPECT_EQ(end.BatchesSent, 10);
  EXPECT_EQ(end.Errors, 0);
  EXPECT_EQ(end.FilesSent, 40);
  EXPECT_EQ(Arrivals(), Once(docs));
  devserver::Counters n = s.counters();
  EXPECT_GT(n.resets, 0);
  EXPECT_GT(n.unavailable, 0);
  EXPECT_GT(n.rateLimited, 0);
  EXPECT_GT(n.unauthorized, 0);
  EXPECT_FALSE(fs::exists(statePath_));
}

}  // namespace
}  // namespace vx
