// ParseBridgeMessage over arbitrary page messages. An accepted envelope has
// an id in range and an array of arguments, and its canonical form parses
// back to the same call; CheckCall then either refuses it or names the
// operation whose arguments it matched.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "platform/shell/bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vx::Result<vx::BridgeCall> call = vx::ParseBridgeMessage(text);
  if (!call) {
    FUZZ_CHECK(!call.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(call->id >= 1 && call->id <= vx::kMaxBridgeId);
  FUZZ_CHECK(call->args.is_array());
  FUZZ_CHECK(size <= vx::kMaxBridgeMessage);

  const nlohmann::json canonical = {
      {"id", call->id}, {"method", call->method}, {"args", call->args}};
  const std::string again = canonical.dump();
  if (again.size() <= vx::kMaxBridgeMessage) {
    vx::Result<vx::BridgeCall> back = vx::ParseBridgeMessage(again);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(back->id == call->id && back->method == call->method && back->args == call->args);
  }

  vx::Result<const vx::OperationSignature*> op = vx::CheckCall(vx::AppOperations(), *call);
  if (op) FUZZ_CHECK((*op)->name == call->method && (*op)->args.size() == call->args.size());
  return 0;
}
