/*
 * Tests WebViewShell's bridge between page and native code without a window. FakeUiLoop plays the
 * UI thread: the shell posts work to it from any thread, and the test thread pumps it, so
 * delivered scripts land in FakeShell::delivered on the test thread. Messages arrive through
 * HandleMessage as JSON envelopes of id, method and args. Bound operations answer through a
 * CallCompletion, which other threads may use, even after the shell is gone. The shell turns each
 * call into exactly one ResolveScript or RejectScript.
 */
#include "platform/shell/webview.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "platform/os/random.h"

namespace vx {
namespace {

using nlohmann::json;
using std::chrono::steady_clock;

// The UI thread of a fake back end: tasks are queued by any thread and run
// when the test thread pumps them.
class FakeUiLoop {
 public:
  // Post may be called from any thread; the signal wakes a PumpUntil that is waiting on an empty
  // queue.
  void Post(std::function<void()> task) EXCLUDES(mu_) {
    MutexLock l(&mu_);
    tasks_.push_back(std::move(task));
    cv_.SignalAll();
  }
  // Runs tasks until `done` holds, or for at most 10 seconds. `done` is
  // checked after every task and every few milliseconds.
  bool PumpUntil(const std::function<bool()>& done) EXCLUDES(mu_) {
    auto deadline = steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (steady_clock::now() > deadline) return false;
      std::function<void()> task;
      {
        MutexLock l(&mu_);
        // The wait lasts at most 5 ms, so done is checked again even when no task arrives. The
        // second emptiness check covers a wake with nothing queued.
        if (tasks_.empty()) cv_.WaitUntil(steady_clock::now() + std::chrono::milliseconds(5));
        if (tasks_.empty()) continue;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // The task runs outside the lock, so it may Post more work without deadlocking.
      task();
    }
    return true;
  }
  // This runs everything queued, including tasks those tasks post, and returns as soon as the
  // queue is empty, without waiting.
  void PumpPending() EXCLUDES(mu_) {
    for (;;) {
      std::function<void()> task;
      {
        MutexLock l(&mu_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

 private:
  Mutex mu_;
  CondVar cv_{&mu_};
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
};

// A back end without a window: the page is the list of scripts delivered.
class FakeShell : public WebViewShell {
 public:
  // The post function captures the shared loop by value, so tasks posted late still have a queue
  // to go to.
  explicit FakeShell(ShellOptions options, std::shared_ptr<FakeUiLoop> ui)
      : WebViewShell(std::move(options), "fakeChannel",
                     [ui](std::function<void()> task) { ui->Post(std::move(task)); }) {}
  // CloseBridge runs in the derived destructor, while DeliverImpl and delivered still exist.
  ~FakeShell() override { CloseBridge(); }

  using WebViewShell::bridgeKey;
  using WebViewShell::bridgeScript;
  using WebViewShell::HandleMessage;
  using WebViewShell::NewDocument;

  std::vector<std::string> delivered;  // UI thread (the test thread)
  int pageLoads = 0;

 protected:
  Status RunImpl() override {
    // The callback given to RunStartup counts page loads, so tests can see when and how often the
    // page loaded.
    RunStartup([this] { ++pageLoads; });
    return {};
  }
  Result<std::string> SelectFolderImpl(const std::string&) override { return std::string(); }
  void DeliverImpl(const std::string& script) override { delivered.push_back(script); }
};

std::string Envelope(uint64_t id, const std::string& method, json args) {
  // This builds the message format that HandleMessage parses: id, method and args.
  return json{{"id", id}, {"method", method}, {"args", std::move(args)}}.dump();
}

class WebViewShellTest : public testing::Test {
 protected:
  WebViewShellTest() : ui_(std::make_shared<FakeUiLoop>()) {}

  std::unique_ptr<FakeShell> NewShell(ShellOptions options = ShellOptions()) {
    return std::make_unique<FakeShell>(std::move(options), ui_);
  }

  bool WaitForScripts(FakeShell& shell, size_t n) {
    return ui_->PumpUntil([&] { return shell.delivered.size() >= n; });
  }

  std::shared_ptr<FakeUiLoop> ui_;
};

TEST_F(WebViewShellTest, EveryCallIsSettledExactlyOnce) {
  ShellOptions options;
  // Extra is offered but never bound, so calling it is rejected as unknown, just like Logout,
  // which is not offered.
  options.operations.push_back({"Extra", {}});  // offered to the page, never bound
  auto shell = NewShell(std::move(options));
  const std::string key = shell->bridgeKey();
  ASSERT_TRUE(shell->Bind("Login", [](const json& args, CallCompletion done) {
    // Each branch answers twice; only the first answer may reach the page.
    if (args[1] == "certa") {
      done.Resolve("null");
      done.Reject("segunda resposta");  // ignored
    } else {
      done.Reject("falha de " + args[0].get<std::string>());
      done.Resolve("null");  // ignored
    }
  }));
  ASSERT_TRUE(shell->Bind("CheckResume", [](const json&, CallCompletion done) {
    done.Resolve(R"({"has_pending":false})");
  }));
  ASSERT_TRUE(shell->Bind("SelectFolder", [](const json&, CallCompletion done) {
    // AnswerText encodes text as a JSON string. Quotes and backslashes are escaped, and the
    // invalid byte 0xff becomes U+FFFD (EF BF BD), as the expected case for call 4 shows.
    done.AnswerText(std::string("C:\\XMLs\\\"q\" \xff"));
  }));
  // Answers later, from a thread of its own, after the operation returned.
  ASSERT_TRUE(shell->Bind("StartProcess", [](const json&, CallCompletion done) {
    std::thread([done] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      done.Answer(Status());
    }).detach();
  }));
  // Returns without answering: the call must still be settled.
  ASSERT_TRUE(shell->Bind("ClearResume", [](const json&, CallCompletion) {}));

  struct Case {
    std::string message;
    std::string script;  // the one answer expected
  };
  const Case cases[] = {
      {Envelope(1, "Login", {"a@b.c", "certa"}), ResolveScript(key, 1, "null")},
      {Envelope(2, "Login", {"a@b.c", "errada"}), RejectScript(key, 2, "falha de a@b.c")},
      {Envelope(3, "CheckResume", json::array()),
       ResolveScript(key, 3, R"({"has_pending":false})")},
      {Envelope(4, "SelectFolder", json::array()),
       ResolveScript(key, 4, "\"C:\\\\XMLs\\\\\\\"q\\\" \xef\xbf\xbd\"")},
      {Envelope(5, "StartProcess", {"C:\\XML", true}), ResolveScript(key, 5, "null")},
      {Envelope(6, "ClearResume", json::array()), RejectScript(key, 6, kNoAnswerMessage)},
      {Envelope(7, "Extra", json::array()), RejectScript(key, 7, "operacao desconhecida: Extra")},
      {Envelope(8, "Logout", json::array()), RejectScript(key, 8, "operacao desconhecida: Logout")},
      {Envelope(9, "Login", {"a@b.c"}), RejectScript(key, 9, "argumentos invalidos para Login")},
      {Envelope(10, "StartProcess", {"C:\\XML", "sim"}),
       RejectScript(key, 10, "argumentos invalidos para StartProcess")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    shell->delivered.clear();
    shell->HandleMessage(c.message);
    ASSERT_TRUE(WaitForScripts(*shell, 1));
    // Give a second answer every chance to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ui_->PumpPending();
    // Exactly one script per call, whatever the handler did.
    EXPECT_EQ(shell->delivered, std::vector<std::string>{c.script});
  }
}

TEST_F(WebViewShellTest, BrokenEnvelopesAreDropped) {
  auto shell = NewShell();
  ASSERT_TRUE(
      shell->Bind("CheckResume", [](const json&, CallCompletion done) { done.Resolve("null"); }));
  // An envelope without args, and text that is not JSON, are dropped without any answer, so only
  // call 2 is answered.
  shell->HandleMessage("{\"id\":1,\"method\":\"CheckResume\"}");
  shell->HandleMessage("garbage");
  shell->HandleMessage(Envelope(2, "CheckResume", json::array()));
  ASSERT_TRUE(WaitForScripts(*shell, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ui_->PumpPending();
  EXPECT_EQ(shell->delivered,
            std::vector<std::string>{ResolveScript(shell->bridgeKey(), 2, "null")});
}

TEST_F(WebViewShellTest, CallsRunConcurrently) {
  // Login waits until ClearResume has started; with calls run one after
  // the other it would give up after five seconds.
  struct Gate {
    Mutex mu;
    CondVar cv{&mu};
    bool open GUARDED_BY(mu) = false;
  };
  auto gate = std::make_shared<Gate>();
  auto shell = NewShell();
  ASSERT_TRUE(shell->Bind("Login", [gate](const json&, CallCompletion done) {
    MutexLock l(&gate->mu);
    auto deadline = steady_clock::now() + std::chrono::seconds(5);
    while (!gate->open) {
      if (!gate->cv.WaitUntil(deadline)) {
        done.Reject("sem concorrencia");
        return;
      }
    }
    done.Resolve("null");
  }));
  ASSERT_TRUE(shell->Bind("ClearResume", [gate](const json&, CallCompletion done) {
    {
      MutexLock l(&gate->mu);
      gate->open = true;
    }
    gate->cv.SignalAll();
    done.Resolve("null");
  }));
  // Login blocks on the gate until ClearResume opens it. If handlers ran one at a time, Login
  // would time out and reject, and the scripts would differ.
  shell->HandleMessage(Envelope(1, "Login", {"a", "b"}));
  shell->HandleMessage(Envelope(2, "ClearResume", json::array()));
  ASSERT_TRUE(WaitForScripts(*shell, 2));
  const std::string key = shell->bridgeKey();
  std::vector<std::string> want = {ResolveScript(key, 1, "null"), ResolveScript(key, 2, "null")};
  std::vector<std::string> got = shell->delivered;
  // Both lists are sorted because the two answers may arrive in either order.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// The payload of an event script, decoded.
json PayloadOf(const std::string& script) {
  // The payload is the last argument of the script: a JSON string literal between the final `,"`
  // and the closing `);`. It is parsed once to get the string and again to get the payload. Any
  // other shape, or text that fails to parse, gives null or discarded JSON, which fails the
  // is_object check.
  size_t start = script.rfind(",\"");
  if (start == std::string::npos || !script.ends_with(");")) return nullptr;
  json literal = json::parse(script.substr(start + 1, script.size() - start - 3), nullptr, false);
  if (!literal.is_string()) return nullptr;
  return json::parse(literal.get<std::string>(), nullptr, false);
}

TEST_F(WebViewShellTest, EventsReachThePageInTheOrderTheShellReceivedThem) {
  auto shell = NewShell();
  constexpr int kWorkerEvents = 2000;
  std::atomic<int> emitted{0};
  std::thread worker([&] {
    for (int i = 0; i < kWorkerEvents; ++i) {
      // ASSERT may be used here because the lambda returns void.
      ASSERT_TRUE(shell->Emit("process:progress", json{{"src", "worker"}, {"seq", i}}.dump()));
      emitted.store(i + 1);
    }
  });
  // Meanwhile the UI thread emits too, noting how many worker events had
  // been handed over before each of its own. Those must reach the page
  // first: an emit from the UI thread may not overtake queued ones.
  int uiSeq = 0;
  // Each pump round emits at most one UI event, recording how many worker emits had already
  // returned; the page must receive those worker events first.
  ui_->PumpUntil([&] {
    if (uiSeq < 50) {
      int before = emitted.load();
      EXPECT_TRUE(shell->Emit("process:progress",
                              json{{"src", "ui"}, {"seq", uiSeq++}, {"after", before}}.dump()));
    }
    return shell->delivered.size() >= static_cast<size_t>(kWorkerEvents + 50);
  });
  worker.join();
  ui_->PumpPending();
  ASSERT_EQ(shell->delivered.size(), static_cast<size_t>(kWorkerEvents + 50));

  int nextWorker = 0, nextUi = 0;
  for (const std::string& script : shell->delivered) {
    json p = PayloadOf(script);
    ASSERT_TRUE(p.is_object()) << script;
    if (p["src"] == "worker") {
      EXPECT_EQ(p["seq"], nextWorker++);
    } else {
      EXPECT_EQ(p["seq"], nextUi++);
      // after was read before the UI Emit, so at least that many worker events must already have
      // been delivered.
      EXPECT_GE(nextWorker, p["after"].get<int>()) << "a UI-thread event overtook a queued one";
    }
  }
  EXPECT_EQ(nextWorker, kWorkerEvents);
  EXPECT_EQ(nextUi, 50);
}

TEST_F(WebViewShellTest, AnswersForAReplacedDocumentAreDropped) {
  struct Pending {
    Mutex mu;
    std::vector<CallCompletion> calls GUARDED_BY(mu);
  };
  auto pending = std::make_shared<Pending>();
  auto shell = NewShell();
  // Completions are held without answering, so they can be answered after the document is
  // replaced.
  ASSERT_TRUE(shell->Bind("CheckResume", [pending](const json&, CallCompletion done) {
    MutexLock l(&pending->mu);
    pending->calls.push_back(done);
  }));
  auto held = [&](size_t n) {
    MutexLock l(&pending->mu);
    return pending->calls.size() >= n;
  };
  auto answerAll = [&] {
    std::vector<CallCompletion> calls;
    {
      MutexLock l(&pending->mu);
      calls.swap(pending->calls);
    }
    for (const CallCompletion& c : calls) c.Resolve("1");
  };

  shell->HandleMessage(Envelope(1, "CheckResume", json::array()));
  ASSERT_TRUE(ui_->PumpUntil([&] { return held(1); }));
  // The page reloads; its new document numbers its calls from 1 again.
  shell->NewDocument();
  // One argument fails Login's argument check, so this call is rejected at once, with no handler
  // involved.
  shell->HandleMessage(Envelope(1, "Login", json::array({1})));  // rejected at once
  answerAll();
  // The event goes out after answerAll, so once two scripts have arrived, the dropped answer has
  // had its chance to appear first.
  ASSERT_TRUE(shell->Emit("e", "2"));
  ASSERT_TRUE(WaitForScripts(*shell, 2));
  ui_->PumpPending();
  const std::string key = shell->bridgeKey();
  EXPECT_EQ(shell->delivered,
            (std::vector<std::string>{RejectScript(key, 1, "argumentos invalidos para Login"),
                                      *EventScript(key, "e", "2")}));
}

TEST_F(WebViewShellTest, StartupRunsOnItsOwnThreadBeforeThePageLoads) {
  std::atomic<bool> startupDone{false};
  std::thread::id startupThread;
  bool loadedAfterStartup = false;
  ShellOptions options;
  options.startup = [&](WebViewShell&) {
    startupThread = std::this_thread::get_id();
    // The sleep makes a page load that started before startup finished observable through
    // startupDone.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    startupDone = true;
  };
  auto shell = NewShell(std::move(options));
  ASSERT_TRUE(shell->Run());
  ASSERT_TRUE(ui_->PumpUntil([&] {
    if (shell->pageLoads > 0 && !loadedAfterStartup) loadedAfterStartup = startupDone.load();
    return shell->pageLoads > 0;
  }));
  EXPECT_TRUE(loadedAfterStartup);
  EXPECT_NE(startupThread, std::this_thread::get_id());
  EXPECT_EQ(shell->pageLoads, 1);
  // A second Run fails.
  EXPECT_FALSE(shell->Run().has_value()) << "a shell runs once";
}

TEST_F(WebViewShellTest, BindAcceptsOnlyOfferedOperationsOnce) {
  auto shell = NewShell();
  auto noop = [](const json&, CallCompletion) {};
  // Login and CheckResume are offered by the default options. Bind refuses a second binding of the
  // same name, a name not offered such as runProcess, and an empty Operation.
  EXPECT_TRUE(shell->Bind("Login", noop));
  EXPECT_FALSE(shell->Bind("Login", noop).has_value());
  EXPECT_FALSE(shell->Bind("runProcess", noop).has_value());
  EXPECT_FALSE(shell->Bind("CheckResume", Operation()).has_value());
}

TEST_F(WebViewShellTest, WithoutABridgeKeyTheWindowNeverOpens) {
  std::unique_ptr<FakeShell> shell;
  {
    // Random generation fails only while the shell is built. The failure surfaces at Run, and the
    // page never loads.
    ScopedRandomFault fault(Error::New("sem fonte"));
    shell = NewShell();
  }
  Status ran = shell->Run();
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().message(), "erro ao gerar a chave da janela: sem fonte");
  ui_->PumpPending();
  EXPECT_EQ(shell->pageLoads, 0);
}

TEST_F(WebViewShellTest, EmitRefusesAPayloadThatIsNotJSON) {
  auto shell = NewShell();
  // Truncated JSON is refused at once, and nothing is posted to the UI thread.
  EXPECT_FALSE(shell->Emit("process:progress", "{\"done\":").has_value());
  ui_->PumpPending();
  EXPECT_TRUE(shell->delivered.empty());
}

TEST_F(WebViewShellTest, CompletionsMayOutliveTheShell) {
  struct Held {
    Mutex mu;
    std::vector<CallCompletion> calls GUARDED_BY(mu);
  };
  auto held = std::make_shared<Held>();
  auto shell = NewShell();
  ASSERT_TRUE(shell->Bind("CheckResume", [held](const json&, CallCompletion done) {
    MutexLock l(&held->mu);
    held->calls.push_back(done);
  }));
  shell->HandleMessage(Envelope(1, "CheckResume", json::array()));
  shell->HandleMessage(Envelope(2, "CheckResume", json::array()));
  ASSERT_TRUE(ui_->PumpUntil([&] {
    MutexLock l(&held->mu);
    return held->calls.size() == 2;
  }));
  // Both completions outlive the shell: one is answered afterwards and the other is destroyed
  // unanswered. Pumping afterwards must not reach the destroyed shell.
  shell.reset();
  {
    MutexLock l(&held->mu);
    held->calls[0].Resolve("null");  // answered after the shell is gone
    held->calls.clear();             // the other one goes away unanswered
  }
  ui_->PumpPending();  // nothing is delivered, nothing is touched
}

}  // namespace
}  // namespace vx
