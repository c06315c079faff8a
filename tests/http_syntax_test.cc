#include "platform/http/http_syntax.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"

namespace vx::http {
namespace {

// The bytes of an address as hex text, "" when it is none.
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) out += StrFormat("%02x", b);
  return out;
}

TEST(HttpSyntaxTest, AddressesAsBytes) {
  struct Case {
    const char* in;
    const char* bytes;
  } cases[] = {
      {"127.0.0.1", "7f000001"},
      {"0.0.0.0", "00000000"},
      {"255.255.255.255", "ffffffff"},
      {"256.0.0.1", ""},
      {"01.2.3.4", ""},  // no leading zeros
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"1.2.3.", ""},
      {"::1", "00000000000000000000000000000001"},
      {"::", "00000000000000000000000000000000"},
      {"FE80::a", "fe80000000000000000000000000000a"},
      {"::ffff:10.0.0.1", "00000000000000000000ffff0a000001"},
      {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
      {"1:2:3:4:5:6:7::", "00010002000300040005000600070000"},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7", ""},
      {"1::2::3", ""},
      {":::", ""},
      {"12345::", ""},
      {"::1:", ""},
      {"::ffff:10.0.0.256", ""},
      {"example.com", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Hex(AddressBytes(c.in)), c.bytes);
  }
}

TEST(HttpSyntaxTest, AuthoritiesTakenApart) {
  struct Case {
    const char* in;
    const char* why;  // of the refusal; nullptr: taken
    const char* user;
    const char* password;
    bool hasUserInfo;
    const char* host;
    int port;  // 0: none given
  } cases[] = {
      {"h", nullptr, "", "", false, "h", 0},
      {"H.Exemplo:8080", nullptr, "", "", false, "h.exemplo", 8080},
      {"h:", nullptr, "", "", false, "h", 0},
      {"[::1]:8443", nullptr, "", "", false, "::1", 8443},
      {"[FE80::A]", nullptr, "", "", false, "fe80::a", 0},
      {"ana:s%40g@h:1", nullptr, "ana", "s@g", true, "h", 1},
      {"ana@h", nullptr, "ana", "", true, "h", 0},
      {"a@b@h", nullptr, "a@b", "", true, "h", 0},
      {"", "sem host", "", "", false, "", 0},
      {":80", "sem host", "", "", false, "", 0},
      {"h:0", "porta invalida", "", "", false, "", 0},
      {"h:65536", "porta invalida", "", "", false, "", 0},
      {"h:http", "porta invalida", "", "", false, "", 0},
      {"[::1", "host invalido", "", "", false, "", 0},
      {"[::1]x", "host invalido", "", "", false, "", 0},
      {"[segredo]", "host invalido", "", "", false, "", 0},
      {"h h", "host invalido", "", "", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Expected<Authority, std::string> a = ParseAuthority(c.in);
    if (c.why != nullptr) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error(), c.why);
      continue;
    }
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->user, c.user);
    EXPECT_EQ(a->password, c.password);
    EXPECT_EQ(a->hasUserInfo, c.hasUserInfo);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port.value_or(0), c.port);
  }
}

TEST(HttpSyntaxTest, SchemesPortsAndBlanks) {
  EXPECT_EQ(SchemeOf("http://h/"), "http");
  EXPECT_EQ(SchemeOf("h2c+x.y-z:"), "h2c+x.y-z");
  EXPECT_EQ(SchemeOf("1http:"), std::nullopt);
  EXPECT_EQ(SchemeOf("http"), std::nullopt);
  EXPECT_EQ(SchemeOf("ht tp:"), std::nullopt);
  EXPECT_EQ(ParsePort("1"), 1);
  EXPECT_EQ(ParsePort("65535"), 65535);
  EXPECT_EQ(ParsePort("00080"), 80);
  for (const char* bad : {"", "0", "65536", "999999", "8a", "-1", " 80"}) {
    EXPECT_EQ(ParsePort(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(TrimBlanks(" \t gzip\t "), "gzip");
  EXPECT_EQ(TrimBlanks(" \t"), "");
  EXPECT_EQ(Lower("HTTP://Exemplo.COM.br/\xc3\x89"), "http://exemplo.com.br/\xc3\x89");
}

}  // namespace
}  // namespace vx::http
