/*
 * Tests the shell bridge between the page and the native side. ParseBridgeMessage turns a message
 * text into a call of id, method and args, and CheckCall matches that call against AppOperations
 * by name, argument count and argument types. RejectScript, ResolveScript and EventScript build
 * the answer scripts, which must reach the evaluator as printable-ASCII JSON string literals
 * whatever text they carry. The page-side script from BridgeScript and the random key from
 * BridgeKey are checked last.
 */
#include "platform/shell/bridge.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/os/random.h"

namespace vx {
namespace {

using nlohmann::json;

TEST(ParseBridgeMessageTest, AcceptsWellFormedEnvelopes) {
  struct Case {
    std::string text;
    uint64_t id;
    std::string method;
    json args;
  };
  const Case cases[] = {
      {R"({"id":1,"method":"CheckResume","args":[]})", 1, "CheckResume", json::array()},
      {R"({"args":["a@b.c","s3nh\"a"],"method":"Login","id":42})", 42, "Login",
       json::array({"a@b.c", "s3nh\"a"})},
      {R"( {"id":9007199254740991,"method":"StartProcess","args":["C:\\XML",true]} )",
       9007199254740991ull, "StartProcess", json::array({"C:\\XML", true})},
      // Keys of nested objects do not count as envelope keys.
      {R"({"id":3,"method":"X","args":[{"id":1,"method":2},[[1]]]})", 3, "X",
       json::parse(R"([{"id":1,"method":2},[[1]]])")},
      {"{\"id\":5,\"method\":\"Login\",\"args\":[\"p\xc3\xa1ssaro \xe2\x80\xa8\",\"\"]}", 5,
       "Login", json::array({"p\xc3\xa1ssaro \xe2\x80\xa8", ""})},
  };
  // Envelope keys may come in any order and with surrounding whitespace, and ids up to
  // 9007199254740991 (2^53 − 1) are accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto call = ParseBridgeMessage(c.text);
    ASSERT_TRUE(call.has_value()) << call.error().message();
    EXPECT_EQ(call->id, c.id);
    EXPECT_EQ(call->method, c.method);
    EXPECT_EQ(call->args, c.args);
  }
}

TEST(ParseBridgeMessageTest, RefusesAnythingElse) {
  // `deep` nests args 40 arrays deep and `huge` adds kMaxBridgeMessage bytes of string; both are
  // otherwise well formed, so depth or length alone must refuse them.
  std::string deep =
      R"({"id":1,"method":"X","args":)" + std::string(40, '[') + std::string(40, ']') + "}";
  std::string huge =
      R"({"id":1,"method":"X","args":[")" + std::string(kMaxBridgeMessage, 'a') + R"("]})";
  // Also refused: an id of 0, a negative, fractional or exponent-form id, an id of 2^53, a string
  // id, missing, extra or repeated keys, non-array args, trailing text, invalid UTF-8, and
  // anything after a NUL byte.
  const std::string cases[] = {
      "",
      "null",
      "not json",
      R"([1,"Login",[]])",
      R"({"id":1,"method":"X"})",
      R"({"id":1,"method":"X","args":[],"extra":0})",
      R"({"id":1,"id":2,"method":"X","args":[]})",
      R"({"id":1,"method":"X","args":[],"id":1})",
      R"({"id":0,"method":"X","args":[]})",
      R"({"id":-1,"method":"X","args":[]})",
      R"({"id":1.5,"method":"X","args":[]})",
      R"({"id":1e3,"method":"X","args":[]})",
      R"({"id":9007199254740992,"method":"X","args":[]})",
      R"({"id":"1","method":"X","args":[]})",
      R"({"id":1,"method":7,"args":[]})",
      R"({"id":1,"method":"X","args":{}})",
      R"({"id":1,"method":"X","args":"[]"})",
      R"({"id":1,"method":"X","args":[]} trailing)",
      R"({"id":1,"method":"X","args":[]}{"id":2,"method":"X","args":[]})",
      R"({"id":1,"method":"X","args":[1,]})",
      "{\"id\":1,\"method\":\"X\xff\",\"args\":[]}",
      "{\"id\":1,\"method\":\"X\",\"args\":[\"\xc3\"]}",
      // A NUL byte ended nlohmann's reading, so whatever followed was unchecked.
      std::string(R"({"id":1,"method":"X","args":[]})") + '\0' + "\xff junk",
      deep,
      huge,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_FALSE(ParseBridgeMessage(text).has_value());
  }
}

// The id is fixed at 1, and the cases vary only method and args.
BridgeCall Call(std::string method, json args) {
  return BridgeCall{1, std::move(method), std::move(args)};
}

TEST(CheckCallTest, MatchesEachOperationsArityAndTypes) {
  struct Case {
    BridgeCall call;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {Call("Login", json::array({"a@b.c", "x"})), ""},
      {Call("Login", json::array({"", ""})), ""},
      {Call("CheckResume", json::array()), ""},
      {Call("SelectFolder", json::array()), ""},
      {Call("StartProcess", json::array({"C:\\XML", false})), ""},
      {Call("ClearResume", json::array()), ""},
      {Call("Login", json::array({"a@b.c"})), "argumentos invalidos para Login"},
      {Call("Login", json::array({"a", "b", "c"})), "argumentos invalidos para Login"},
      {Call("Login", json::array({1, "x"})), "argumentos invalidos para Login"},
      {Call("Login", json::array({"a", nullptr})), "argumentos invalidos para Login"},
      {Call("CheckResume", json::array({1})), "argumentos invalidos para CheckResume"},
      {Call("StartProcess", json::array({"C:\\XML", "true"})),
       "argumentos invalidos para StartProcess"},
      {Call("StartProcess", json::array({"C:\\XML", 1})), "argumentos invalidos para StartProcess"},
      {Call("StartProcess", json::array({true, "C:\\XML"})),
       "argumentos invalidos para StartProcess"},
      {Call("StartProcess", json::array({"C:\\XML"})), "argumentos invalidos para StartProcess"},
      {Call("Logout", json::array()), "operacao desconhecida: Logout"},
      {Call("login", json::array({"a", "b"})), "operacao desconhecida: login"},
      {Call("startup", json::array()), "operacao desconhecida: startup"},
      {Call("runProcess", json::array({"C:\\XML", false})), "operacao desconhecida: runProcess"},
      {Call("", json::array()), "operacao desconhecida: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call.method + c.call.args.dump());
    // Method names match case-sensitively, so login is unknown while Login is accepted. On
    // acceptance, the returned signature carries the method's name.
    auto sig = CheckCall(AppOperations(), c.call);
    if (c.error.empty()) {
      ASSERT_TRUE(sig.has_value()) << sig.error().message();
      EXPECT_EQ((*sig)->name, c.call.method);
    } else {
      ASSERT_FALSE(sig.has_value());
      EXPECT_EQ(sig.error().message(), c.error);
    }
  }
}

// Splits `script` into the text before its last argument and that argument,
// which must be the script's final `...);`.
std::pair<std::string, std::string> LastArgument(const std::string& script) {
  EXPECT_TRUE(script.ends_with(");")) << script;
  std::string body = script.substr(0, script.size() - 2);
  size_t comma = body.rfind(",\"");
  // When no ,\" is found, the literal comes back empty and the JSON parse of it fails the test.
  if (comma == std::string::npos) return {body, ""};
  return {body.substr(0, comma + 1), body.substr(comma + 1)};
}

bool IsPrintableASCII(std::string_view s) {
  for (unsigned char c : s) {
    // Only bytes 0x20 to 0x7e pass, so any raw line terminator, control byte or non-ASCII byte
    // such as U+2028 fails.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Each text must travel as one string literal that ends where the call ends:
// the literal parses as one JSON string (a JSON string literal is also a
// JavaScript one) with the original text, and the script is printable ASCII,
// so no line terminator (U+2028 included) or quote reaches the evaluator raw.
TEST(AnswerScriptTest, HostileTextStaysInsideItsLiteral) {
  const std::string texts[] = {
      "plain",
      "\"); window.pwned = 1; (\"",
      "'; window.pwned = 1; '",
      "back\\slash\\",
      "\\\"); window.pwned = 1; //",
      "line\nbreak\r\n",
      "ls\xe2\x80\xa8ps\xe2\x80\xa9",
      "</script><script>window.pwned = 1</script>",
      std::string("nul\0byte", 8),
      "${`template`}",
      "acentua\xc3\xa7\xc3\xa3o \xf0\x9f\x93\x81",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string reject = RejectScript("k3y", 7, text);
    EXPECT_TRUE(IsPrintableASCII(reject)) << reject;
    auto [head, literal] = LastArgument(reject);
    // settle's third argument is false for a rejection and true for a resolution, after the key
    // and the call id.
    EXPECT_EQ(head, "__vxBridge.settle(\"k3y\",7,false,");
    json decoded = json::parse(literal, nullptr, false);
    ASSERT_TRUE(decoded.is_string()) << literal;
    EXPECT_EQ(decoded.get<std::string>(), text);

    // The same text as a result (one JSON string) and as an event payload.
    std::string asJSON = json(text).dump();
    std::string resolve = ResolveScript("k3y", 7, asJSON);
    EXPECT_TRUE(IsPrintableASCII(resolve));
    auto [rhead, rliteral] = LastArgument(resolve);
    EXPECT_EQ(rhead, "__vxBridge.settle(\"k3y\",7,true,");
    // The literal decodes to the JSON text itself, not to its parsed value, so the page receives
    // the result text unchanged.
    EXPECT_EQ(json::parse(rliteral).get<std::string>(), asJSON);

    auto event = EventScript("k3y", text, asJSON);
    ASSERT_TRUE(event.has_value());
    EXPECT_TRUE(IsPrintableASCII(*event));
    auto [ehead, eliteral] = LastArgument(*event);
    EXPECT_EQ(json::parse(eliteral).get<std::string>(), asJSON);
    // The event name is also written with ensure_ascii, so it adds no non-ASCII byte to the
    // script.
    EXPECT_EQ(ehead, "__vxBridge.emit(\"k3y\"," + json(text).dump(-1, ' ', true) + ",");
  }
}

TEST(AnswerScriptTest, InvalidUTF8InAMessageBecomesReplacementCharacters) {
  std::string script = RejectScript("k", 1, "pasta \xff\xfe fim");
  auto [head, literal] = LastArgument(script);
  // Each invalid byte becomes its own replacement character, which is why two bytes give two.
  EXPECT_EQ(json::parse(literal).get<std::string>(), "pasta \xef\xbf\xbd\xef\xbf\xbd fim");
}

TEST(AnswerScriptTest, ResultsAreCarriedVerbatimOrRefused) {
  // Key order of a record survives (the page reads the JSON text itself).
  const std::string info =
      R"({"has_pending":true,"folder":"C:\\XML","batches_sent":3,"batches_total":0,"total_xml":9})";
  auto [head, literal] = LastArgument(ResolveScript("k", 2, info));
  EXPECT_EQ(json::parse(literal).get<std::string>(), info);

  const std::string broken[] = {"",           "{", "undefined", "1 2", "\"\xff\"", "null); evil(",
                                "{\"a\":1}//", std::string("2\0\xff", 3)};
  for (const std::string& text : broken) {
    SCOPED_TRACE(text);
    // A result that is not exactly one valid JSON value is turned into the rejection carrying
    // kBadAnswerMessage, and an event with such a payload is not built at all.
    EXPECT_EQ(ResolveScript("k", 2, text), RejectScript("k", 2, kBadAnswerMessage));
    EXPECT_FALSE(EventScript("k", "process:progress", text).has_value());
  }
}

TEST(BridgeScriptTest, DefinesOnlyIdentifierNamedOperations) {
  std::vector<OperationSignature> ops = AppOperations();
  ops.push_back({"x: 1 }); window.pwned = ({ y", {}});
  ops.push_back({"bad-name", {}});
  // The hostile name and the non-identifier name must leave no trace, so "pwned" and "bad-name"
  // may appear nowhere in the script.
  std::string script = BridgeScript(ops, "s3cr3t", "window.webkit.messageHandlers.vxBridge");
  for (const OperationSignature& op : AppOperations()) {
    EXPECT_NE(script.find("    " + op.name + ": function () { return call(\"" + op.name + "\""),
              std::string::npos)
        << op.name;
  }
  EXPECT_EQ(script.find("pwned"), std::string::npos);
  EXPECT_EQ(script.find("bad-name"), std::string::npos);
  EXPECT_NE(script.find("var key = \"s3cr3t\";"), std::string::npos);
  EXPECT_EQ(script.find('%'), std::string::npos) << "a placeholder was left unfilled";
}

TEST(BridgeKeyTest, IsFreshHex) {
  std::string a = BridgeKey().value(), b = BridgeKey().value();
  // The key is 32 lowercase hex characters, and two calls that differ show it is drawn afresh each
  // time.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(BridgeKeyTest, FailsWithoutTheRandomSource) {
  // A key from any weaker source would be guessable by page scripts.
  ScopedRandomFault fault(Error::New("sem fonte"));
  Result<std::string> key = BridgeKey();
  ASSERT_FALSE(key.has_value());
  // The random source's error comes back wrapped in the key message, with no key produced.
  EXPECT_EQ(key.error().message(), "erro ao gerar a chave da janela: sem fonte");
}

}  // namespace
}  // namespace vx
