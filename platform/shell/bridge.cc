/*
 * Builds both sides of the page bridge as text. ParseBridgeMessage and then CheckCall validate
 * each envelope the page posts: first its shape and limits, then its method and argument types
 * against an operation list such as AppOperations. BridgeScript fills kScriptTemplate with one
 * method per operation, the hook name, a key from BridgeKey and the channel expression;
 * ResolveScript, RejectScript and EventScript then produce calls to that hook carrying the same
 * key. Every value that enters a generated script goes through Quote.
 */
#include "platform/shell/bridge.h"

#include <algorithm>
#include <utility>

#include "platform/os/random.h"

namespace vx {
namespace {

using nlohmann::json;

// Nesting limit for envelopes: the callback sees the top-level container at depth 0, so a
// container starting at depth 32 or more sets tooDeep and the message is refused.
constexpr int kMaxDepth = 32;

// The hidden hook that answer and event scripts call.
constexpr std::string_view kHook = "__vxBridge";

// `text` as a JSON string literal of pure ASCII: quotes, backslashes, control
// characters and every non-ASCII character (U+2028 and U+2029 included) are
// escaped, and invalid UTF-8 becomes U+FFFD. Such a literal is also a valid
// JavaScript string literal, so nothing in `text` can end it early.
std::string Quote(std::string_view text) {
  try {
    return json(std::string(text)).dump(-1, ' ', true, json::error_handler_t::replace);
  } catch (...) {
    return "\"\"";
  }
}

// True when `text` is exactly one valid JSON text (UTF-8 checked).
bool IsJSONText(std::string_view text) {
  // nlohmann's reader takes a NUL byte for the end of its input and would
  // leave the rest unread; JSON never holds a raw NUL.
  if (text.find('\0') != std::string_view::npos) return false;
  try {
    // accept only checks the text and builds no value, returning false for trailing text after the
    // first value.
    return json::accept(text);
  } catch (...) {
    return false;
  }
}

// Every envelope failure shares this prefix, followed by a short reason.
Error BadMessage(const char* what) {
  return Error::New(std::string("mensagem invalida da pagina: ") + what);
}

// Checks [A-Za-z_][A-Za-z0-9_]* in ASCII, so the name can stand unquoted as a key of the object
// literal that BridgeScript writes.
bool IsIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The page side of the bridge. %KEY% and %CHANNEL% are filled in; %METHODS%
// becomes one "Name: function () {...}," line per operation. Everything the
// script needs from the page's globals is read once, up front, so a page
// script that later replaces JSON, Reflect, Promise or postMessage changes
// nothing here.
constexpr std::string_view kScriptTemplate = R"JS((function () {
  'use strict';
  var key = %KEY%;
  var channel = null;
  try { channel = %CHANNEL%; } catch (e) {}
  var send = channel ? channel.postMessage : undefined;
  var apply = Reflect.apply;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var define = Object.defineProperty;
  var freeze = Object.freeze;
  var create = Object.create;
  var later = setTimeout;
  var PromiseCtor = Promise;
  var pending = create(null);
  var listeners = create(null);
  var nextId = 1;

  function put(target, name, value) {
    define(target, name, { value: value, writable: true, enumerable: true, configurable: true });
  }

  function encode(value) {
    var text = apply(stringify, undefined, [value]);
    return typeof text === 'string' ? text : 'null';
  }

  function call(method, argv) {
    return new PromiseCtor(function (resolve, reject) {
      var text;
      try {
        text = '';
        for (var i = 0; i < argv.length; i++) text += (i > 0 ? ',' : '') + encode(argv[i]);
      } catch (e) {
        reject('argumentos invalidos para ' + method);
        return;
      }
      if (typeof send !== 'function') {
        reject('ponte indisponivel');
        return;
      }
      var id = nextId++;
      text = '{"id":' + id + ',"method":' + encode(method) + ',"args":[' + text + ']}';
      put(pending, id, { resolve: resolve, reject: reject });
      try {
        apply(send, channel, [text]);
      } catch (e) {
        delete pending[id];
        reject('ponte indisponivel');
      }
    });
  }

  function settle(k, id, ok, text) {
    if (k !== key) return;
    var p = pending[id];
    if (p === undefined) return;
    delete pending[id];
    if (!ok) {
      p.reject(text);
      return;
    }
    var value;
    try {
      value = parse(text);
    } catch (e) {
      p.reject('resposta invalida');
      return;
    }
    p.resolve(value);
  }

  function emit(k, name, text) {
    if (k !== key) return;
    var list = listeners[name];
    if (list === undefined) return;
    var payload;
    try {
      payload = parse(text);
    } catch (e) {
      return;
    }
    var n = list.length;
    for (var i = 0; i < n; i++) {
      try {
        apply(list[i], undefined, [payload]);
      } catch (e) {
        later(function () { throw e; }, 0);
      }
    }
  }

  function on(name, listener) {
    if (typeof name !== 'string' || typeof listener !== 'function') {
      throw new TypeError('AppEvents.on(name, listener)');
    }
    var list = listeners[name];
    if (list === undefined) {
      list = [];
      put(listeners, name, list);
    }
    put(list, list.length, listener);
  }

  var app = {
%METHODS%  };
  define(window, 'App', { value: freeze(app), enumerable: true });
  define(window, 'AppEvents', { value: freeze({ on: on }), enumerable: true });
  define(window, '%HOOK%', { value: freeze({ settle: settle, emit: emit }) });
})();
)JS";

// The search resumes after the inserted text, so a replacement that itself contains `from` is
// never replaced again and cannot loop forever.
void ReplaceAll(std::string* s, std::string_view from, std::string_view to) {
  for (size_t pos = s->find(from); pos != std::string::npos; pos = s->find(from, pos + to.size())) {
    s->replace(pos, from.size(), to);
  }
}

}  // namespace

const std::vector<OperationSignature>& AppOperations() {
  // Allocated once and never freed, so the returned reference stays valid even during static
  // destruction; C++11 makes the first-call initialisation of this static thread-safe.
  static const std::vector<OperationSignature>* ops = new std::vector<OperationSignature>{
      {"Login", {ArgType::kText, ArgType::kText}},
      {"CheckResume", {}},
      {"SelectFolder", {}},
      {"StartProcess", {ArgType::kText, ArgType::kBool}},
      {"ClearResume", {}},
      {"ServerInfo", {}},
      {"SetServer", {ArgType::kText}},
  };
  return *ops;
}

Result<BridgeCall> ParseBridgeMessage(std::string_view text) {
  // The size is checked before any parsing, so an oversized envelope is refused without being
  // read.
  if (text.size() > kMaxBridgeMessage) return Fail(BadMessage("grande demais"));
  // A raw NUL is never valid JSON, and nlohmann's reader would stop at it.
  if (text.find('\0') != std::string_view::npos) return Fail(BadMessage("nao e JSON"));
  // nlohmann's object keeps one entry per key, so doc.size() alone would pass a duplicated key;
  // counting key events at depth 1 catches it, e.g. id, method, args and a second id give size 3
  // but topKeys 4.
  int topKeys = 0;
  bool tooDeep = false;
  json doc;
  try {
    auto cb = [&](int depth, json::parse_event_t event, json&) {
      if ((event == json::parse_event_t::object_start ||
           event == json::parse_event_t::array_start) &&
          depth >= kMaxDepth) {
        tooDeep = true;
        return false;
      }
      if (event == json::parse_event_t::key && depth == 1) ++topKeys;
      return true;
    };
    // allow_exceptions=false turns a syntax error into a discarded value instead of an exception;
    // the catch covers anything that still throws.
    doc = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  } catch (...) {
    return Fail(BadMessage("nao e JSON"));
  }
  if (tooDeep) return Fail(BadMessage("aninhada demais"));
  if (doc.is_discarded()) return Fail(BadMessage("nao e JSON"));
  if (!doc.is_object() || doc.size() != 3 || topKeys != 3) {
    return Fail(BadMessage("esperado um objeto com id, method e args"));
  }
  auto id = doc.find("id");
  auto method = doc.find("method");
  auto args = doc.find("args");
  if (id == doc.end() || method == doc.end() || args == doc.end()) {
    return Fail(BadMessage("esperado um objeto com id, method e args"));
  }
  // is_number_unsigned rejects negative integers and floats such as 1.0, since nlohmann stores
  // non-negative integer literals as unsigned; the upper bound keeps the id exact as a JS number.
  if (!id->is_number_unsigned()) return Fail(BadMessage("id invalido"));
  uint64_t idValue = id->get<uint64_t>();
  if (idValue < 1 || idValue > kMaxBridgeId) return Fail(BadMessage("id invalido"));
  if (!method->is_string()) return Fail(BadMessage("method invalido"));
  if (!args->is_array()) return Fail(BadMessage("args invalido"));

  BridgeCall call;
  call.id = idValue;
  // The strings and the array are moved out of doc, which is not used after this.
  call.method = std::move(method->get_ref<std::string&>());
  call.args = std::move(*args);
  return call;
}

Result<const OperationSignature*> CheckCall(const std::vector<OperationSignature>& ops,
                                            const BridgeCall& call) {
  // Linear search by exact, case-sensitive name; if names repeat, the first match wins.
  auto op = std::find_if(ops.begin(), ops.end(),
                         [&](const OperationSignature& s) { return s.name == call.method; });
  if (op == ops.end()) return Fail(Error::New("operacao desconhecida: " + call.method));
  Error bad = Error::New("argumentos invalidos para " + call.method);
  // Arity must match exactly; e.g. StartProcess with ["x"] or with ["x", true, 1] is refused.
  if (!call.args.is_array() || call.args.size() != op->args.size()) return Fail(bad);
  for (size_t i = 0; i < op->args.size(); ++i) {
    const json& arg = call.args[i];
    // kBool needs a JSON true or false; 0, 1 and "true" all fail.
    bool ok = op->args[i] == ArgType::kText ? arg.is_string() : arg.is_boolean();
    if (!ok) return Fail(bad);
  }
  // Points into `ops`, so it is valid only as long as that vector is.
  return &*op;
}

std::string BridgeScript(const std::vector<OperationSignature>& ops, std::string_view key,
                         std::string_view channel) {
  std::string methods;
  for (const OperationSignature& op : ops) {
    // Names that are not identifiers are left out of the script rather than emitted, so the object
    // literal stays valid.
    if (!IsIdentifier(op.name)) continue;
    methods +=
        "    " + op.name + ": function () { return call(" + Quote(op.name) + ", arguments); },\n";
  }
  std::string script(kScriptTemplate);
  // Placeholders are filled in this order, channel last, so text inserted by one step is scanned
  // only by later steps and the channel expression, inserted verbatim, is never searched for a
  // placeholder.
  ReplaceAll(&script, "%METHODS%", methods);
  ReplaceAll(&script, "%HOOK%", kHook);
  ReplaceAll(&script, "%KEY%", Quote(key));
  ReplaceAll(&script, "%CHANNEL%", channel);
  return script;
}

Result<std::string> BridgeKey() {
  // 32 hexadecimal digits carry 128 random bits; a failing random source fails the key rather than
  // yielding a guessable one.
  Result<std::string> key = RandomHex(32);
  if (!key) return Fail(Error::Wrap("erro ao gerar a chave da janela: %w", key.error()));
  return key;
}

std::string ResolveScript(std::string_view key, uint64_t id, std::string_view resultJSON) {
  // The page parses the result with JSON.parse; checking it here means the page's parse cannot
  // fail on it.
  if (!IsJSONText(resultJSON)) return RejectScript(key, id, kBadAnswerMessage);
  // E.g. key "ab", id 7 and result {"n":1} give __vxBridge.settle("ab",7,true,"{\"n\":1}"); the id
  // is written as a bare number.
  return std::string(kHook) + ".settle(" + Quote(key) + "," + std::to_string(id) + ",true," +
         Quote(resultJSON) + ");";
}

std::string RejectScript(std::string_view key, uint64_t id, std::string_view message) {
  return std::string(kHook) + ".settle(" + Quote(key) + "," + std::to_string(id) + ",false," +
         Quote(message) + ");";
}

Result<std::string> EventScript(std::string_view key, std::string_view event,
                                std::string_view payloadJSON) {
  // There is no pending call to reject here, so an invalid payload fails the build and no script
  // is produced.
  if (!IsJSONText(payloadJSON)) {
    return Fail(Error::New("carga invalida para o evento " + std::string(event)));
  }
  return std::string(kHook) + ".emit(" + Quote(key) + "," + Quote(event) + "," +
         Quote(payloadJSON) + ");";
}

}  // namespace vx
