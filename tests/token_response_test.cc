#include "auth/token_response.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vx {
namespace {

// One decode case. When ok is true, errorPart is unused and the defaults of empty strings and zero
// let a case list only the fields it expects set: "blanks around" expects just the access token.
// When ok is false, the expected fields are ignored and errorPart must appear in the error
// message.
struct DecodeCase {
  const char* name;
  std::string body;
  bool ok;
  const char* access = "";
  const char* refresh = "";
  int64_t expires = 0;
  const char* errorPart = "";  // a piece of the error message
};

// Bytes after the first top-level value are ignored ("garbage after the value", "only the first
// value is read"), yet a byte-order mark before it is rejected. A syntax error anywhere, even
// inside a value under an unknown key, is reported instead of a type error in a known key.
TEST(TokenResponseTest, Decode) {
  const DecodeCase cases[] = {
      {"all three", R"({"access_token":"a","refresh_token":"r","expires_in":3600})", true, "a", "r",
       3600},
      {"blanks around", " \n\t{ \"access_token\" : \"a\" } \r\n", true, "a"},
      {"only the first value is read", R"({"access_token":"a"}{"access_token":"b"})", true, "a"},
      {"garbage after the value", R"({"expires_in":7} <html>)", true, "", "", 7},
      {"letter case ignored", R"({"ACCESS_TOKEN":"a","Refresh_Token":"r","Expires_In":9})", true,
       "a", "r", 9},
      {"kelvin sign folds to k", R"({"access_to\u212Aen":"a"})", true, "a"},
      {"long s folds to s", R"({"acce\u017Fs_token":"a"})", true, "a"},
      {"near miss is another key", R"({"access_token ":"a","accesstoken":"b"})", true},
      {"last duplicate wins", R"({"access_token":"a","access_token":"b"})", true, "b"},
      {"duplicate across letter case", R"({"access_token":"a","ACCESS_TOKEN":"b"})", true, "b"},
      {"folded then exact: last wins", R"({"ACCESS_TOKEN":"b","access_token":"a"})", true, "a"},
      {"null leaves the field", R"({"access_token":"a","access_token":null,"expires_in":null})",
       true, "a"},
      {"missing keys", R"({"token":"x"})", true},
      {"empty object", "{}", true},
      {"top-level null", " null ", true},
      {"other keys of any kind", R"({"x":{"y":[1,-2.5e3,{"z":null}],"w":true},"access_token":"a"})",
       true, "a"},
      {"escapes in a token", R"({"access_token":"q\"b\\s\/\u00e9\ud83d\ude00\n"})", true,
       "q\"b\\s/\xC3\xA9\xF0\x9F\x98\x80\n"},
      {"lone surrogate", R"({"access_token":"\ud800x"})", true, "\xEF\xBF\xBDx"},
      {"invalid utf-8 replaced", "{\"access_token\":\"a\xFF\"}", true, "a\xEF\xBF\xBD"},
      {"negative expiry", R"({"expires_in":-5})", true, "", "", -5},
      {"minus zero", R"({"expires_in":-0})", true},
      {"largest int64", R"({"expires_in":9223372036854775807})", true, "", "", INT64_MAX},
      {"smallest int64", R"({"expires_in":-9223372036854775808})", true, "", "", INT64_MIN},

      {"empty body", "", false, "", "", 0, "vazio"},
      {"blank body", "  \n ", false, "", "", 0, "vazio"},
      {"not json", "<html>oops</html>", false, "", "", 0, "json invalido"},
      {"array", "[]", false, "", "", 0, "array"},
      {"string", R"("token")", false, "", "", 0, "string"},
      {"number", "42", false, "", "", 0, "number"},
      {"token as number", R"({"access_token":123})", false, "", "", 0, "access_token"},
      {"token as object", R"({"refresh_token":{}})", false, "", "", 0, "refresh_token"},
      {"token as bool", R"({"access_token":true})", false, "", "", 0, "access_token"},
      {"expiry as string", R"({"expires_in":"3600"})", false, "", "", 0, "expires_in"},
      {"expiry as bool", R"({"expires_in":false})", false, "", "", 0, "expires_in"},
      {"fraction", R"({"expires_in":1.5})", false, "", "", 0, "expires_in"},
      {"whole fraction", R"({"expires_in":3600.0})", false, "", "", 0, "expires_in"},
      {"exponent", R"({"expires_in":1e3})", false, "", "", 0, "expires_in"},
      {"above int64", R"({"expires_in":9223372036854775808})", false, "", "", 0, "intervalo"},
      {"below int64", R"({"expires_in":-9223372036854775809})", false, "", "", 0, "intervalo"},
      {"leading zero", R"({"expires_in":012})", false, "", "", 0, "json invalido"},
      {"truncated", R"({"access_token":"a")", false, "", "", 0, "fim inesperado"},
      {"unterminated string", R"({"access_token":"a)", false, "", "", 0, "fim inesperado"},
      {"trailing comma", R"({"access_token":"a",})", false, "", "", 0, "json invalido"},
      {"single quotes", "{'access_token':'a'}", false, "", "", 0, "json invalido"},
      {"raw control character", "{\"access_token\":\"a\x01\"}", false, "", "", 0, "0x01"},
      {"unknown escape", R"({"access_token":"\x41"})", false, "", "", 0, "json invalido"},
      {"short unicode escape", R"({"access_token":"\u12"})", false, "", "", 0, "json invalido"},
      {"bad literal", R"({"access_token":nul})", false, "", "", 0, "json invalido"},
      {"byte order mark", "\xEF\xBB\xBF{}", false, "", "", 0, "json invalido"},
      {"syntax error beats type error", R"({"expires_in":"x","a":})", false, "", "", 0,
       "json invalido"},
      {"bad nested value under another key", R"({"x":[1,2,}],"access_token":"a"})", false, "", "",
       0, "json invalido"},
  };
  for (const DecodeCase& c : cases) {
    // Adds the case name to every failure reported inside this iteration.
    SCOPED_TRACE(c.name);
    Result<TokenResponse> tr = DecodeTokenResponse(c.body);
    // ASSERT ends the whole test at the first case whose success differs, so the branches below
    // never dereference a failed result or read the error of a success. The streamed text shows
    // the decoder's message when it failed.
    ASSERT_EQ(tr.has_value(), c.ok) << (tr ? "" : tr.error().message());
    if (c.ok) {
      EXPECT_EQ(tr->AccessToken, c.access);
      EXPECT_EQ(tr->RefreshToken, c.refresh);
      EXPECT_EQ(tr->ExpiresIn, c.expires);
    } else {
      // find with an empty errorPart would return 0 and accept any message, so each failure case
      // in the table names a piece.
      EXPECT_NE(tr.error().message().find(c.errorPart), std::string::npos) << tr.error().message();
    }
  }
}

TEST(TokenResponseTest, DeepNestingNeitherCrashesNorFails) {
  // Nesting under an ignored key is followed without recursion.
  const size_t depth = 200000;
  std::string balanced =
      "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"access_token\":\"a\"}";
  Result<TokenResponse> tr = DecodeTokenResponse(balanced);
  ASSERT_TRUE(tr) << tr.error().message();
  EXPECT_EQ(tr->AccessToken, "a");
  // The same opening brackets with no closers and no end of the object must give an error, not a
  // crash.
  EXPECT_FALSE(DecodeTokenResponse("{\"x\":" + std::string(depth, '[')));
}

TEST(TokenResponseTest, EncodeObject) {
  struct Case {
    std::map<std::string, std::string> members;
    std::string json;
  } cases[] = {
      {{}, "{}"},
      {{{"password", "p"}, {"email", "e"}}, R"({"email":"e","password":"p"})"},
      {{{"b", ""}, {"B", ""}, {"a", ""}}, R"({"B":"","a":"","b":""})"},
      {{{"k", "<a&b>"}}, R"({"k":"\u003ca\u0026b\u003e"})"},
      {{{"k", "q\"b\\s/"}}, R"({"k":"q\"b\\s/"})"},
      {{{"k", "\n\r\t\b\f\x01\x1f"}}, R"({"k":"\n\r\t\b\f\u0001\u001f"})"},
      {{{"k", "s\xC3\xA9nha \xE2\x80\xA8"}}, "{\"k\":\"s\xC3\xA9nha \\u2028\"}"},
      {{{"k",
         "a\xFF"
         "b\xC3"}},
       R"({"k":"a\ufffdb\ufffd"})"},
  };
  // Each case compares the whole encoded text, so member order and every escape are checked at
  // once.
  for (const Case& c : cases) EXPECT_EQ(EncodeJSONObject(c.members), c.json);
}

// nlohmann::json is a parser independent of the encoder. The members hold quote, backslash, DEL,
// tab, newline, <, >, & and multi-byte UTF-8 in values and in a key, and all of them must decode
// to the original bytes.
TEST(TokenResponseTest, EncodedObjectParsesBackToTheSameMembers) {
  std::map<std::string, std::string> members = {
      {"email", "ana+teste@escritorio.com.br"},
      {"password", "p<a>&\"s\\w\x7f\xC3\xA7\xF0\x9F\x94\x91 \t\n"},
      {"z\xC3\xA9", "</script>"},
  };
  // parse throws on malformed text, and gtest reports the uncaught exception as a failure of this
  // test.
  nlohmann::json parsed = nlohmann::json::parse(EncodeJSONObject(members));
  auto back = parsed.get<std::map<std::string, std::string>>();
  EXPECT_EQ(back, members);
}

}  // namespace
}  // namespace vx
