/*
 * Sends scripts to the page and answers its calls. A ScriptOutbox collects scripts from any thread
 * and delivers them in posting order through a single drain queued on the UI thread. Each page
 * call gets a CallCompletion: copies of it share one State, and the first answer wins, so a call
 * that is never answered is still rejected when its last copy goes away. WebViewShell checks each
 * call against the listed operations, runs the bound operation on its own detached thread, and
 * routes every answer and event through the one outbox. A script tagged with a document is dropped
 * if a different page has loaded since.
 */
#include "platform/shell/webview.h"

#include <thread>
#include <utility>

namespace vx {

// ---- ScriptOutbox ----

ScriptOutbox::ScriptOutbox(UiPoster post, Deliver deliver)
    : post_(std::move(post)), deliver_(std::move(deliver)) {}

void ScriptOutbox::Post(std::string script, int64_t document) {
  {
    MutexLock l(&mu_);
    if (closed_) return;
    queue_.push_back(Item{std::move(script), document});
    // A drain is already waiting on the UI thread and will take this item too, so only the first
    // post after a drain schedules one.
    if (scheduled_) return;
    scheduled_ = true;
  }
  // One drain at a time is queued on the UI thread; it takes everything
  // posted until it runs, so the page sees scripts in posting order whatever
  // thread posted them.
  post_([self = shared_from_this()] { self->Drain(); });
}

void ScriptOutbox::Drain() {
  std::deque<Item> items;
  {
    MutexLock l(&mu_);
    // scheduled_ is cleared under the same lock as the swap. A Post that comes after the swap
    // therefore schedules a fresh drain, and its item is not stranded.
    scheduled_ = false;
    if (closed_) return;
    items.swap(queue_);
  }
  // Delivery runs without the lock, so a script delivered here can lead to a new Post without
  // deadlocking.
  for (const Item& item : items) deliver_(item.script, item.document);
}

void ScriptOutbox::Close() {
  MutexLock l(&mu_);
  // Any drain already queued still runs, because the queued task holds a shared_ptr to the outbox,
  // but it returns at the closed_ check.
  closed_ = true;
  queue_.clear();
}

// ---- CallCompletion ----

struct CallCompletion::State {
  State(std::shared_ptr<ScriptOutbox> outbox, std::string key, uint64_t id, int64_t document)
      : outbox(std::move(outbox)), key(std::move(key)), id(id), document(document) {}
  // The last copy of a completion that was never answered rejects the call, so the page's promise
  // does not wait forever.
  ~State() {
    if (!answered.exchange(true)) outbox->Post(RejectScript(key, id, kNoAnswerMessage), document);
  }
  const std::shared_ptr<ScriptOutbox> outbox;
  const std::string key;
  const uint64_t id;
  const int64_t document;
  // exchange(true) lets only the first of Resolve, Reject or the destructor post anything; each
  // later one sees true and returns.
  std::atomic<bool> answered{false};
};

void CallCompletion::Resolve(std::string_view resultJSON) const {
  // A completion without state ignores every answer.
  if (!state_ || state_->answered.exchange(true)) return;
  state_->outbox->Post(ResolveScript(state_->key, state_->id, resultJSON), state_->document);
}

void CallCompletion::Reject(std::string_view message) const {
  if (!state_ || state_->answered.exchange(true)) return;
  state_->outbox->Post(RejectScript(state_->key, state_->id, message), state_->document);
}

void CallCompletion::ResolveText(std::string_view text) const {
  std::string quoted;
  try {
    // Encodes the text as a JSON string, with invalid UTF-8 replaced rather than thrown. For
    // example, a"b becomes "a\"b".
    quoted = nlohmann::json(std::string(text))
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    Reject(kBadAnswerMessage);
    return;
  }
  Resolve(quoted);
}

void CallCompletion::AnswerText(const Result<std::string>& text) const {
  if (text) {
    ResolveText(*text);
  } else {
    Reject(text.error().message());
  }
}

void CallCompletion::Answer(const Status& status) const {
  if (status) {
    // Success with no value resolves the page's promise with JSON null.
    Resolve("null");
  } else {
    Reject(status.error().message());
  }
}

// ---- WebViewShell ----

WebViewShell::WebViewShell(ShellOptions options, std::string_view channel,
                           ScriptOutbox::UiPoster poster)
    : options_(std::move(options)),
      key_(BridgeKey()),
      bridgeScript_(BridgeScript(options_.operations, bridgeKey(), channel)),
      poster_(poster),
      outbox_(std::make_shared<ScriptOutbox>(
          std::move(poster), [this](const std::string& script, int64_t document) {
            // Answers carry the document they were asked in and reach only that document. Events
            // use kAnyDocument and go to whatever page is loaded.
            if (document != ScriptOutbox::kAnyDocument && document != document_) return;
            DeliverImpl(script);
          })) {}

WebViewShell::~WebViewShell() { CloseBridge(); }

void WebViewShell::CloseBridge() { outbox_->Close(); }

Status WebViewShell::Bind(std::string_view name, Operation op) {
  bool listed = false;
  // The name must appear among the operation signatures given to the page, so nothing can be bound
  // that the page was not told about.
  for (const OperationSignature& sig : options_.operations) listed = listed || sig.name == name;
  if (!listed) return Fail(Error::New("operacao nao oferecida a pagina: " + std::string(name)));
  if (!op) return Fail(Error::New("operacao vazia: " + std::string(name)));
  // emplace keeps the first binding; a second Bind of the same name fails and leaves it in place.
  if (!ops_.emplace(std::string(name), std::move(op)).second) {
    return Fail(Error::New("operacao ja ligada: " + std::string(name)));
  }
  return {};
}

const std::string& WebViewShell::bridgeKey() const {
  static const std::string kNone;
  // A static empty string stands in when key_ holds an error, so callers always get a valid
  // reference.
  return key_ ? *key_ : kNone;
}

Status WebViewShell::Run() {
  // A guessable key would let page scripts settle calls and forge events.
  if (!key_) return Fail(key_.error());
  // The window opens at most once; a second Run fails.
  if (ran_) return Fail(Error::New("a janela ja foi aberta"));
  ran_ = true;
  return RunImpl();
}

Status WebViewShell::Emit(std::string_view event, std::string_view payloadJSON) {
  auto script = EventScript(bridgeKey(), event, payloadJSON);
  if (!script) return Fail(script.error());
  outbox_->Post(std::move(*script), ScriptOutbox::kAnyDocument);
  return {};
}

Result<std::string> WebViewShell::SelectFolder(const std::string& title) {
  return SelectFolderImpl(title);
}

// The completion records the current document_, so an answer that arrives after a reload is
// filtered out at delivery.
CallCompletion WebViewShell::NewCompletion(uint64_t id) {
  return CallCompletion(
      std::make_shared<CallCompletion::State>(outbox_, bridgeKey(), id, document_));
}

void WebViewShell::HandleMessage(std::string_view text) {
  auto call = ParseBridgeMessage(text);
  // A message that does not parse has no id to answer, so it is dropped without a reply.
  if (!call) return;
  CallCompletion done = NewCompletion(call->id);
  auto sig = CheckCall(options_.operations, *call);
  if (!sig) {
    done.Reject(sig.error().message());
    return;
  }
  auto it = ops_.find(call->method);
  if (it == ops_.end()) {
    done.Reject("operacao desconhecida: " + call->method);
    return;
  }
  // The operation is copied out of ops_ so the worker thread never touches the map. The completion
  // copy keeps State alive until the operation finishes.
  auto task = [op = it->second, args = std::move(call->args), done]() {
    try {
      op(args, done);
    } catch (...) {
      // If the operation had already answered before throwing, this Reject does nothing.
      done.Reject("erro interno na operacao");
    }
  };
  try {
    std::thread(std::move(task)).detach();
  } catch (...) {
    done.Reject("erro interno: nao foi possivel iniciar a operacao");
  }
}

void WebViewShell::RunStartup(std::function<void()> then) {
  // With no startup hook, `then` runs at once on the calling thread.
  if (!options_.startup) {
    then();
    return;
  }
  try {
    std::thread([this, then] {
      try {
        options_.startup(*this);
      } catch (...) {
        // The page still loads; its calls report what is missing.
      }
      // `then` runs on the UI thread after startup, whether startup succeeded or threw.
      poster_(then);
    }).detach();
  } catch (...) {
    // If no thread can be started, startup and `then` both run here, in order, on the calling
    // thread.
    options_.startup(*this);
    then();
  }
}

}  // namespace vx
