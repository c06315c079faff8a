#include "platform/http/http_url.h"

#include <gtest/gtest.h>

#include "tests/http_url_fixture.h"

namespace vx::http {
namespace {

TEST(HttpUrlTest, URLsAreTakenApartAndNormalised) {
  struct Case {
    const char* in;
    const char* text;  // Text()
    const char* hostPort;
  } cases[] = {
      {"http://127.0.0.1:8080/auth/login", "http://127.0.0.1:8080/auth/login", "127.0.0.1:8080"},
      {"HTTPS://API.Exemplo.COM.br", "https://api.exemplo.com.br/", "api.exemplo.com.br:443"},
      {"http://h:80/a?b=c#frag", "http://h/a?b=c", "h:80"},
      {"http://h:/x", "http://h/x", "h:80"},
      {"https://[::1]:8443/x", "https://[::1]:8443/x", "[::1]:8443"},
      {"http://[FE80::A]/", "http://[fe80::a]/", "[fe80::a]:80"},
      {"http://h/a/./b/../c/", "http://h/a/c/", "h:80"},
      {"http://h/../../x", "http://h/x", "h:80"},
      {"http://h?q", "http://h/?q", "h:80"},
      {"http://h/s\xc3\xa3o \"x\"", nullptr, nullptr},  // a space: refused
      {"http://h/s\xc3\xa3o|<x>", "http://h/s%C3%A3o%7C%3Cx%3E", "h:80"},
      {"http://h/%41%zz", "http://h/%41%zz", "h:80"},  // escapes are left as they are
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Url> u = ParseUrl(c.in);
    if (c.text == nullptr) {
      EXPECT_FALSE(u);
      continue;
    }
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->Text(), c.text);
    EXPECT_EQ(u->HostPort(), c.hostPort);
    EXPECT_EQ(u->Target(), u->path + u->query);
  }
}

TEST(HttpUrlTest, UnusableURLsSayWhy) {
  struct Case {
    const char* in;
    const char* why;
  } cases[] = {
      {"", "sem esquema"},
      {"127.0.0.1:8080/x", "sem esquema"},
      {"ftp://h/x", "esquema nao suportado"},
      {"file:///etc/passwd", "esquema nao suportado"},
      {"http:/h/x", "sem host"},
      {"http://", "sem host"},
      {"http://:80/", "sem host"},
      {"http://a b/", "host invalido"},
      {"http://h\xc3\xa3/", "host invalido"},
      {"http://[::1/", "host invalido"},
      {"http://[::g]/", "host invalido"},
      {"http://h:0/", "porta invalida"},
      {"http://h:65536/", "porta invalida"},
      {"http://h:8x/", "porta invalida"},
      {"http://h/a\r\nX: y", "caractere de controle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Url> u = ParseUrl(c.in);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(),
              std::string("url invalida \"") + c.in + "\": " + c.why);
  }
}

// A URL's user information may be a password: a message shows the URL
// without it, however the URL is written.
TEST(HttpUrlTest, MessagesShowURLsWithoutUserInformation) {
  struct Case {
    const char* in;
    const char* shown;
    const char* why;
  } cases[] = {
      {"http://ana:s3gredo@h/x", "http://h/x", "credenciais na url nao suportadas"},
      {"https://ana@h:8443/", "https://h:8443/", "credenciais na url nao suportadas"},
      {"http://ana:s3g@redo@h/", "http://h/", "credenciais na url nao suportadas"},
      {"http://ana:s%40s3gredo@h/", "http://h/", "credenciais na url nao suportadas"},
      // A '/', '?' or '#' in the password ends the authority early: the
      // URL is no longer one with user information, and is still cut.
      {"http://ana:s3/gredo@h/", "http://h/", "porta invalida"},
      {"http://ana:s3?gredo@h:99999/", "http://h:99999/", "porta invalida"},
      {"http://ana:s3gredo@h:0/", "http://h:0/", "porta invalida"},
      {"ftp://ana:s3gredo@h/", "ftp://h/", "esquema nao suportado"},
      {"ana:s3gredo@h/x", "h/x", "esquema nao suportado"},  // "ana" as the scheme
      {"http:ana:s3gredo@h", "h", "sem host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Url> u = ParseUrl(c.in);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), std::string("url invalida \"") + c.shown + "\": " + c.why);
    EXPECT_EQ(u.error().message().find("s3"), std::string::npos);
  }
}

TEST(HttpUrlTest, RedirectTargetsResolveAsRFC3986Says) {
  // The base and most cases are those of RFC 3986, section 5.4.
  const Url base = U("http://a/b/c/d;p?q");
  struct Case {
    const char* location;
    const char* want;
  } cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},
      {"https://Outro:8443/x?y", "https://outro:8443/x?y"},
      {"HTTP://a/g", "http://a/g"},
      {"/caminho com espaco", "http://a/caminho%20com%20espaco"},
      {"/s\xc3\xa3o", "http://a/s%C3%A3o"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    Result<Url> u = ResolveRedirect(base, c.location);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->Text(), c.want);
  }
}

TEST(HttpUrlTest, UnusableRedirectTargetsDoNotShowTheirText) {
  const Url base = U("http://a/b");
  for (const char* location : {"ftp://segredo/x", "javascript:segredo", "//segredo:99999/",
                               "http://user:segredo@h/", "/segredo\r\nX: y", "http://[segredo]/"}) {
    SCOPED_TRACE(location);
    Result<Url> u = ResolveRedirect(base, location);
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error().message().starts_with("redirecionamento invalido: "));
    EXPECT_EQ(u.error().message().find("segredo"), std::string::npos) << u.error().message();
  }
}

TEST(HttpUrlTest, OriginIsSchemeHostAndPort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"http://h/x", "http://h/y?z", true},
      {"http://h/", "http://H:80/", true},
      {"https://h/", "https://h:443/", true},
      {"http://h/", "https://h/", false},
      {"http://h:8080/", "http://h:8081/", false},
      {"http://127.0.0.1/", "http://localhost/", false},
      {"http://h/", "http://h.evil/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(SameOrigin(U(c.a), U(c.b)), c.same);
  }
}

}  // namespace
}  // namespace vx::http
