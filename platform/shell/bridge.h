// The page bridge: the protocol between the embedded page and the back end,
// written once for every web-view back end.
//
// The page reaches the back end only through `window.App`, whose methods each
// post one envelope {"id":N,"method":"Name","args":[...]} as a JSON text over
// the back end's message channel and return a Promise. The back end answers
// by evaluating a script in the page that settles the promise with that id,
// and pushes events the same way. This module owns the texts on both sides:
// the script injected into every document before its own scripts, the strict
// envelope parser, the argument check of each operation, and the builders of
// the answer and event scripts. Every value is carried into those scripts as
// a JSON string literal of pure ASCII, so no text can leave its literal.
//
// The answer and event scripts call one hidden hook that acts only when given
// the key that was baked into the injected script; page scripts cannot read
// that key, so they cannot settle a pending call or forge an event.
//
// Thread contract: stateless; every function may be called from any thread.
#ifndef VORTANEXA_PLATFORM_SHELL_BRIDGE_H_
#define VORTANEXA_PLATFORM_SHELL_BRIDGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vx {

enum class ArgType { kText, kBool };

// One operation the page may call: its name (an identifier) and the JSON
// types of its positional arguments.
struct OperationSignature {
  std::string name;
  std::vector<ArgType> args;
};

// The uploader's seven operations: Login(text, text), CheckResume(),
// SelectFolder(), StartProcess(text, bool), ClearResume(), ServerInfo(),
// SetServer(text).
const std::vector<OperationSignature>& AppOperations();

// One call as the page sent it. `args` is always a JSON array.
struct BridgeCall {
  uint64_t id = 0;
  std::string method;
  nlohmann::json args;
};

// Envelopes longer than this are refused unread.
inline constexpr size_t kMaxBridgeMessage = 64 * 1024;
// Ids run from 1 to the largest integer a JS number holds exactly.
inline constexpr uint64_t kMaxBridgeId = (uint64_t{1} << 53) - 1;

// Parses one envelope. Strict: a JSON object with exactly the keys "id" (an
// integer from 1 to kMaxBridgeId), "method" (a string) and "args" (an array),
// each once; at most kMaxBridgeMessage bytes and nested at most 32 deep;
// valid UTF-8. Never throws.
Result<BridgeCall> ParseBridgeMessage(std::string_view text);

// The signature of `call.method` in `ops`, once the call's arguments match
// it in number and type. Fails with "operacao desconhecida: <method>" or
// "argumentos invalidos para <method>".
Result<const OperationSignature*> CheckCall(const std::vector<OperationSignature>& ops,
                                            const BridgeCall& call);

// Messages of calls that end without an answer of their operation.
inline constexpr const char* kNoAnswerMessage = "operacao sem resposta";
inline constexpr const char* kBadAnswerMessage = "resposta invalida";

// The script injected at document start. It defines `window.App` (one method
// per entry of `ops`, each returning a Promise) and `window.AppEvents.on(name,
// listener)`, both frozen, non-writable and non-configurable, plus the hidden
// hook the answer and event scripts call. `channel` is a JS expression that
// yields the back end's message channel, an object with postMessage(text);
// it is read once, before any page script runs. `key` is the secret the
// answer and event scripts must present (see BridgeKey).
// REQUIRES: every name in `ops` is an identifier ([A-Za-z_][A-Za-z0-9_]*).
std::string BridgeScript(const std::vector<OperationSignature>& ops, std::string_view key,
                         std::string_view channel);

// A fresh secret for BridgeScript: 32 hexadecimal digits from the system's
// random source. Fails, rather than make a weaker key, when that source does.
Result<std::string> BridgeKey();

// Settles call `id` with the JSON value `resultJSON` ("null" for none). When
// `resultJSON` is not one valid JSON text, the call is rejected with
// kBadAnswerMessage instead, so the page never receives a broken value.
std::string ResolveScript(std::string_view key, uint64_t id, std::string_view resultJSON);

// Rejects call `id` with `message` as a plain string. Invalid UTF-8 in the
// message is replaced by U+FFFD.
std::string RejectScript(std::string_view key, uint64_t id, std::string_view message);

// Calls every listener of `event` with the JSON value `payloadJSON` as its one
// argument. Fails when `payloadJSON` is not one valid JSON text.
Result<std::string> EventScript(std::string_view key, std::string_view event,
                                std::string_view payloadJSON);

}  // namespace vx

#endif  // VORTANEXA_PLATFORM_SHELL_BRIDGE_H_
