// The JSON text pieces together: the escaper (base/json_escape.h), the
// reader (base/json_reader.h) and the UTF-8 repair they share (base/utf8.h).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/json_escape.h"
#include "base/json_reader.h"
#include "base/utf8.h"

namespace vx {
namespace {

std::string Quote(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

// The string value of a JSON text holding one string, or nullopt on error.
std::optional<std::string> Unquote(std::string_view json) {
  JsonReader r(json);
  std::string scratch;
  std::string_view out;
  if (!r.ReadString(&scratch, &out, "teste") || !r.Finish()) return std::nullopt;
  return std::string(out);
}

TEST(JsonTextTest, WriterEscapes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain text 123", R"("plain text 123")"},
      {R"(C:\Users\ana)", R"("C:\\Users\\ana")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},                       // DEL and slash as they are
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},  // line/paragraph separators
      {"nota fiscal eletr\u00f4nica \U0001F600", "\"nota fiscal eletr\u00f4nica \U0001F600\""},
      // Invalid UTF-8: one U+FFFD per byte that starts no valid sequence.
      {"a\xff"
       "b",
       "\"a\ufffd"
       "b\""},
      {"\xc3", "\"\ufffd\""},  // cut short at the end
      {"\xe2\x82"
       "x",
       "\"\ufffd\ufffdx\""},                                 // cut short before ASCII
      {"\xc0\xaf", "\"\ufffd\ufffd\""},                      // overlong '/'
      {"\xed\xa0\x80", "\"\ufffd\ufffd\ufffd\""},            // encoded surrogate
      {"\xf4\x90\x80\x80", "\"\ufffd\ufffd\ufffd\ufffd\""},  // above U+10FFFF
      {"\xef\xbf\xbd", "\"\ufffd\""},                        // a real U+FFFD stays
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

// The writer's shortcut for names that need no escaping must agree with
// the escaper, wherever the odd byte falls: in a 16-byte block, in the
// short tail, or at either end.
TEST(JsonTextTest, PlainTextCheckAgreesWithTheEscaper) {
  const std::string_view pieces[] = {"\"",
                                     "\\",
                                     "<",
                                     ">",
                                     "&",
                                     std::string_view("\0", 1),
                                     "\x1f",
                                     "\n",
                                     "\x7f",
                                     " ",
                                     "/",
                                     "\x80",
                                     "\xff",
                                     "\xc3",
                                     "\xc3\xa9",
                                     "\xe2\x80\xa8",
                                     "\xe2\x80\xa9",
                                     "\xef\xbf\xbd",
                                     "\xf0\x9f\x98\x80",
                                     "\xed\xa0\x80"};
  for (size_t len = 0; len <= 40; ++len) {
    const std::string base(len, 'n');
    EXPECT_TRUE(IsPlainJSONText(base)) << len;
    for (std::string_view piece : pieces) {
      for (size_t at = 0; at <= len; ++at) {
        std::string text = base;
        text.insert(at, piece);
        const bool asIs = Quote(text) == "\"" + text + "\"";
        ASSERT_EQ(IsPlainJSONText(text), asIs) << "length " << len << " at " << at << ": " << text;
      }
    }
  }
}

TEST(JsonTextTest, ReaderDecodesStrings) {
  struct Case {
    std::string_view json;
    std::string_view value;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("C:\\Users\\ana")", R"(C:\Users\ana)"},
      {R"("\"\/\b\f\n\r\t")", "\"/\b\f\n\r\t"},
      {R"("\u003C\u003e\u0026")", "<>&"},
      {R"("\u00e9\u00C9")", "\u00e9\u00c9"},
      {R"("\u0000")", std::string_view("\0", 1)},
      {R"("\ud83d\ude00")", "\U0001F600"},              // surrogate pair
      {R"("\ud83dx")", "\ufffdx"},                      // lone high surrogate
      {R"("\ude00")", "\ufffd"},                        // lone low surrogate
      {R"("\ud83d\u0041")", "\ufffdA"},                 // high, then no low
      {R"("\ud83d\ud83d\ude00")", "\ufffd\U0001F600"},  // high, then a full pair
      {"\"\xff\"", "\ufffd"},                           // raw invalid byte
      {"\"a\xe2\x82\"", "a\ufffd\ufffd"},               // cut-short sequence
      {"\"\xe2\x80\xa8\"", "\u2028"},                   // raw U+2028 is fine
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = Unquote(c.json);
    ASSERT_TRUE(got) << c.json;
    EXPECT_EQ(*got, c.value) << c.json;
  }
}

TEST(JsonTextTest, ReaderRejectsMalformedStrings) {
  for (std::string_view json : {
           R"("abc)",      // unterminated
           R"("abc\)",     // unterminated after backslash
           R"("\x41")",    // unknown escape
           R"("\u12")",    // short \u
           R"("\u12G4")",  // bad hex
           "\"a\tb\"",     // raw control character
           "\"a\nb\"",
           "'single'",
       }) {
    EXPECT_FALSE(Unquote(json)) << json;
  }
}

// Whatever bytes go in, the reader takes back the writer's text, and the
// writer's text of what was read is the same text again.
TEST(JsonTextTest, WriterOutputReadsBackForAnyBytes) {
  std::mt19937 rng(20240501);
  const std::string_view valid[] = {"a",
                                    "\"",
                                    "\\",
                                    "<",
                                    "&",
                                    "\n",
                                    "\x01",
                                    "\x7f",
                                    "\xc3\xa9",
                                    "\xe2\x80\xa8",
                                    "\xf0\x9f\x98\x80"};
  const std::string_view invalid[] = {"\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xf4\x90"};
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    bool clean = true;
    const int pieces = static_cast<int>(rng() % 12);
    for (int k = 0; k < pieces; ++k) {
      if (rng() % 4 == 0) {
        s.append(invalid[rng() % std::size(invalid)]);
        clean = false;
      } else {
        s.append(valid[rng() % std::size(valid)]);
      }
    }
    const std::string quoted = Quote(s);
    std::optional<std::string> back = Unquote(quoted);
    ASSERT_TRUE(back) << quoted;
    EXPECT_EQ(Quote(*back), quoted);
    // The plain UTF-8 writer replaces exactly the bytes the escaper does.
    std::string plain;
    AppendValidUTF8(plain, s);
    EXPECT_EQ(plain, *back);
    if (clean) {
      EXPECT_EQ(*back, s);
    }
  }
}

TEST(JsonTextTest, ReadInt64IsStrict) {
  struct Case {
    std::string_view json;
    std::optional<int64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1E0", std::nullopt},
      {"01", std::nullopt},  // leading zero: not JSON
      {"-", std::nullopt},
      {"+1", std::nullopt},
      {"\"1\"", std::nullopt},
      {"true", std::nullopt},
  };
  for (const Case& c : cases) {
    JsonReader r(c.json);
    int64_t v = -1;
    const bool ok = r.ReadInt64(&v, "total_xml") && r.Finish();
    ASSERT_EQ(ok, c.value.has_value()) << c.json;
    if (ok) {
      EXPECT_EQ(v, *c.value) << c.json;
    }
  }
}

TEST(JsonTextTest, SkipValueTakesExactlyOneWellFormedValue) {
  struct Case {
    std::string_view json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":[1,-2.5e+3,{"b":null,"c":[true,false,"x\"]"]}],"d":{}} )", true},
      {"[[[[[[[[[[]]]]]]]]]]", true},
      {R"("just a string")", true},
      {"0.5E-2", true},
      {R"({"a":1,})", false},
      {"[1,]", false},
      {"[1 2]", false},
      {R"({"a" 1})", false},
      {R"({a:1})", false},
      {"[1}", false},
      {"[", false},
      {"nul", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"tru", false},
      {"{\"a\":\"\x01\"}", false},
  };
  for (const Case& c : cases) {
    JsonReader r(c.json);
    EXPECT_EQ(r.SkipValue() && r.Finish(), c.ok) << c.json;
  }
  // Deep nesting neither recurses nor overflows.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  JsonReader r(deep);
  EXPECT_TRUE(r.SkipValue() && r.Finish());
}

TEST(JsonTextTest, KeysMatchFieldsIgnoringLetterCase) {
  struct Case {
    std::string_view key;
    std::string_view field;
    bool match;
  };
  const Case cases[] = {
      {"sent_files", "sent_files", true},
      {"SENT_Files", "sent_files", true},
      {"\xC5\xBF"
       "ent_files",
       "sent_files", true},             // U+017F LONG S folds to 's'
      {"ac\xE2\x84\xAA", "ack", true},  // U+212A KELVIN SIGN folds to 'k'
      {"\xC3\x9F", "ss", false},        // no full case folding
      {"sent_file", "sent_files", false},
      {"sent_files ", "sent_files", false},
      {"", "sent_files", false},
      {"sent_files\xFF", "sent_files", false},
      {"s\xFF", "s", false},
      {"_", "_", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonKeyMatches(c.key, c.field), c.match) << c.key << " / " << c.field;
  }
}

}  // namespace
}  // namespace vx
