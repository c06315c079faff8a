#include "platform/http/http_policy.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>

namespace vx::http {
namespace {

Url U(const std::string& text) {
  Result<Url> u = ParseUrl(text);
  EXPECT_TRUE(u) << text << ": " << (u ? "" : u.error().message());
  return u ? *u : Url{};
}

TEST(HttpPolicyTest, URLsAreTakenApartAndNormalised) {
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

TEST(HttpPolicyTest, UnusableURLsSayWhy) {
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
TEST(HttpPolicyTest, MessagesShowURLsWithoutUserInformation) {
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

TEST(HttpPolicyTest, RedirectTargetsResolveAsRFC3986Says) {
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

TEST(HttpPolicyTest, UnusableRedirectTargetsDoNotShowTheirText) {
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

TEST(HttpPolicyTest, RedirectStatusDecidesMethodAndBody) {
  struct Case {
    int status;
    const char* method;
    const char* next;
    bool keepBody;
  } cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
      {303, "PUT", "GET", false},  {303, "DELETE", "GET", false}, {302, "GET", "GET", true},
      {303, "HEAD", "HEAD", true}, {307, "POST", "POST", true},   {308, "POST", "POST", true},
      {307, "PUT", "PUT", true},   {308, "GET", "GET", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    AfterRedirect next = NextRequest(c.status, c.method);
    EXPECT_EQ(next.method, c.next);
    EXPECT_EQ(next.keepBody, c.keepBody);
  }
  for (int status : {301, 302, 303, 307, 308}) EXPECT_TRUE(IsFollowedRedirect(status)) << status;
  for (int status : {200, 300, 304, 305, 306, 309, 399}) {
    EXPECT_FALSE(IsFollowedRedirect(status)) << status;
  }
}

TEST(HttpPolicyTest, OriginIsSchemeHostAndPort) {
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

TEST(HttpPolicyTest, RedirectsThatWouldLeakAreRefused) {
  using enum RedirectRule;
  const char* other = "destino em outra origem";
  const char* toHttp = "de https para http";
  const char* toGet = "o pedido viraria GET sem corpo";
  const char* followed = nullptr;
  struct Case {
    RedirectRule rule;
    int status;
    const char* method;
    bool bodyKept;
    const char* from;  // the first URL is https://h/a
    const char* to;
    const char* why;  // of the refusal
  } cases[] = {
      // Standard: a body goes only to the first URL's origin, never to http.
      {kStandard, 307, "POST", true, "https://h/a", "https://h/b", followed},
      {kStandard, 308, "PUT", true, "https://h/a", "https://h:8443/b", other},
      {kStandard, 307, "POST", true, "https://h/a", "https://outro/b", other},
      {kStandard, 307, "GET", true, "https://h/a", "https://outro/b", followed},
      {kStandard, 303, "POST", true, "https://h/a", "https://outro/b", followed},  // body dropped
      {kStandard, 307, "POST", false, "https://outro/b", "https://outro2/c", followed},
      {kStandard, 307, "POST", false, "https://outro/b", "https://h/c", followed},
      {kStandard, 302, "GET", true, "https://h/a", "http://h/b", toHttp},
      {kStandard, 307, "POST", true, "https://h/a", "http://h/b", toHttp},
      {kStandard, 301, "GET", true, "https://outro/b", "http://outro/c", toHttp},
      // Resend only: 307 and 308 within the origin.
      {kSameOriginResend, 307, "POST", true, "https://h/a", "https://h/b?c", followed},
      {kSameOriginResend, 308, "POST", true, "https://h/a", "https://H:443/b", followed},
      {kSameOriginResend, 307, "POST", true, "https://h/a", "https://h:444/b", other},
      {kSameOriginResend, 308, "POST", true, "https://h/a", "https://127.0.0.1/b", other},
      {kSameOriginResend, 307, "GET", true, "https://h/a", "https://outro/b", other},
      {kSameOriginResend, 303, "GET", true, "https://h/a", "https://outro/b", other},
      {kSameOriginResend, 302, "GET", true, "https://h/a", "https://h/b", followed},
      {kSameOriginResend, 301, "POST", true, "https://h/a", "https://h/b", toGet},
      {kSameOriginResend, 302, "POST", true, "https://h/a", "https://h/b", toGet},
      {kSameOriginResend, 303, "POST", true, "https://h/a", "https://h/b", toGet},
      {kSameOriginResend, 303, "PUT", true, "https://h/a", "https://h/b", toGet},
      {kSameOriginResend, 307, "POST", true, "https://h/a", "http://h/b", toHttp},
      {kSameOriginResend, 303, "POST", true, "https://h/a", "https://outro/b", other},
  };
  const Url first = U("https://h/a");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method + " " + c.from + " -> " + c.to);
    Status st = CheckRedirect(c.rule, c.status, c.method, c.bodyKept, first, U(c.from), U(c.to));
    if (c.why == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "redirecionamento " + std::to_string(c.status) + " recusado: " + c.why);
  }
  // A scheme is part of the origin: an upgrade from http to https takes no
  // body along either.
  const Url plain = U("http://h/a");
  Status upgrade = CheckRedirect(kStandard, 308, "POST", true, plain, plain, U("https://h/a"));
  ASSERT_FALSE(upgrade);
  EXPECT_EQ(upgrade.error().message(), "redirecionamento 308 recusado: destino em outra origem");
  EXPECT_TRUE(CheckRedirect(kStandard, 301, "GET", true, plain, plain, U("https://h/a")));
}

TEST(HttpPolicyTest, HopHeadersFollowOriginAndBody) {
  const HttpHeaders caller = {{"Authorization", "Bearer t"},
                              {"Content-Type", "application/json"},
                              {"Content-Length", "99"},
                              {"Accept", "application/json"}};
  struct Case {
    bool sameOrigin, bodyKept;
    HttpHeaders want;
  } cases[] = {
      {true, true,
       {{"Authorization", "Bearer t"},
        {"Content-Type", "application/json"},
        {"Accept", "application/json"},
        {"User-Agent", "vortanexa-uploader/1.0.0"},
        {"Accept-Encoding", "gzip"}}},
      {false, true,
       {{"Content-Type", "application/json"},
        {"Accept", "application/json"},
        {"User-Agent", "vortanexa-uploader/1.0.0"},
        {"Accept-Encoding", "gzip"}}},
      {true, false,
       {{"Authorization", "Bearer t"},
        {"Accept", "application/json"},
        {"User-Agent", "vortanexa-uploader/1.0.0"},
        {"Accept-Encoding", "gzip"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sameOrigin) + std::to_string(c.bodyKept));
    EXPECT_EQ(HopHeaders(caller, c.sameOrigin, c.bodyKept), c.want);
  }
  // The caller's own User-Agent and Accept-Encoding take the place of the client's.
  HttpHeaders own = HopHeaders({{"user-agent", "x"}, {"ACCEPT-ENCODING", "identity"}}, true, true);
  EXPECT_EQ(own, (HttpHeaders{{"user-agent", "x"}, {"ACCEPT-ENCODING", "identity"}}));
}

TEST(HttpPolicyTest, HeadersThatWouldBreakTheRequestAreRefused) {
  EXPECT_TRUE(CheckHeader("X-Ok", "tab\tand text"));
  EXPECT_TRUE(CheckHeader("Empty", ""));
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"Authorization", "Bearer s3gredo\r\nX-Injected: 1"},
           {"Authorization", std::string("s3gredo\0", 8)},
           {"Authorization", "s3gredo\x7f"},
           {"Bad Name", "v"},
           {"", "v"},
           {"Na:me", "v"}}) {
    Status st = CheckHeader(name, value);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().message().find("s3gredo"), std::string::npos);
  }
}

// ---- proxy ----

EnvReader Env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(HttpPolicyTest, ProxyComesFromTheVariableOfTheScheme) {
  using Kind = ProxyChoice::Kind;
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    Kind kind;
    const char* hostPort;  // kNamed
  } cases[] = {
      {"nothing set: the system's", {}, "http://h/", Kind::kSystem, ""},
      {"empty values count as unset", {{"HTTP_PROXY", ""}, {"no_proxy", ""}}, "http://h/",
       Kind::kSystem, ""},
      {"HTTP_PROXY", {{"HTTP_PROXY", "p:3128"}}, "http://h/", Kind::kNamed, "p:3128"},
      {"http_proxy", {{"http_proxy", "p:3128"}}, "http://h/", Kind::kNamed, "p:3128"},
      {"lower case wins", {{"http_proxy", "low:1"}, {"HTTP_PROXY", "up:2"}}, "http://h/",
       Kind::kNamed, "low:1"},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://p:8080/"}}, "https://h/", Kind::kNamed, "p:8080"},
      {"https_proxy", {{"https_proxy", "p:8080"}}, "https://h/", Kind::kNamed, "p:8080"},
      {"https proxy is not for http", {{"HTTPS_PROXY", "p:1"}}, "http://h/", Kind::kDirect, ""},
      {"http proxy is not for https", {{"HTTP_PROXY", "p:1"}}, "https://h/", Kind::kDirect, ""},
      {"only NO_PROXY: direct", {{"NO_PROXY", "x"}}, "http://h/", Kind::kDirect, ""},
      {"NO_PROXY names the host", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "h"}}, "http://h/",
       Kind::kDirect, ""},
      {"no_proxy wins over NO_PROXY", {{"HTTP_PROXY", "p:1"}, {"no_proxy", "x"}, {"NO_PROXY", "h"}},
       "http://h/", Kind::kNamed, "p:1"},
      {"NO_PROXY names another", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "x,y"}}, "http://h/",
       Kind::kNamed, "p:1"},
      {"port defaults to 1080", {{"HTTP_PROXY", "http://p"}}, "http://h/", Kind::kNamed, "p:1080"},
      {"IPv6 proxy", {{"HTTP_PROXY", "[::1]:9"}}, "http://h/", Kind::kNamed, "[::1]:9"},
      {"scheme in any case", {{"HTTP_PROXY", "HTTP://P:7"}}, "http://h/", Kind::kNamed, "p:7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ProxyChoice> p = ChooseProxy(U(c.url), Env(c.env));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->kind, c.kind);
    if (c.kind == Kind::kNamed) {
      EXPECT_EQ(p->HostPort(), c.hostPort);
    }
  }
}

TEST(HttpPolicyTest, ProxyCredentialsAndUnusableProxies) {
  Result<ProxyChoice> p =
      ChooseProxy(U("http://h/"), Env({{"HTTP_PROXY", "http://ana:s%40nha@p:3128"}}));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->user, "ana");
  EXPECT_EQ(p->password, "s@nha");
  EXPECT_EQ(p->HostPort(), "p:3128");

  for (const char* value :
       {"socks5://ana:s3gredo@p:1080", "https://ana:s3gredo@p", "http://ana:s3gredo@p:0",
        "http://ana:s3gredo@", "ana:s3gredo@p q:1"}) {
    SCOPED_TRACE(value);
    Result<ProxyChoice> bad = ChooseProxy(U("https://h/"), Env({{"https_proxy", value}}));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("proxy invalido em https_proxy: "))
        << bad.error().message();
    EXPECT_EQ(bad.error().message().find("s3gredo"), std::string::npos);
  }
}

TEST(HttpPolicyTest, NoProxyListNamesHosts) {
  struct Case {
    const char* list;
    const char* url;
    bool match;
  } cases[] = {
      {"*", "http://anything/", true},
      {"a, *", "http://anything/", true},
      {"example.com", "http://example.com/", true},
      {"example.com", "http://a.b.example.com/", true},
      {".example.com", "http://example.com/", true},
      {"*.example.com", "http://a.example.com/", true},
      {"example.com", "http://badexample.com/", false},
      {"EXAMPLE.com.", "http://Example.COM/", true},
      {"a.example.com", "http://example.com/", false},
      {"x,y z\texample.com", "http://example.com/", true},
      {"localhost,127.0.0.1", "http://127.0.0.1:8080/", true},
      {"127.0.0.1", "http://127.0.0.2/", false},
      {"127.0.0.1", "http://localhost/", false},
      {"10.0.0.0/8", "http://10.200.3.4/", true},
      {"10.0.0.0/8", "http://11.0.0.1/", false},
      {"192.168.1.0/24", "http://192.168.1.77/", true},
      {"192.168.1.0/24", "http://192.168.2.1/", false},
      {"0.0.0.0/0", "http://8.8.8.8/", true},
      {"::1", "http://[::1]/", true},
      {"[::1]", "http://[0:0::1]/", true},
      {"fd00::/8", "http://[fd12:3456::1]/", true},
      {"fd00::/8", "http://[fe80::1]/", false},
      {"::1", "http://127.0.0.1/", false},
      {"example.com:8080", "http://example.com:8080/", true},
      {"example.com:8080", "http://example.com/", false},
      {"127.0.0.1:80", "http://127.0.0.1/", true},
      {"[::1]:443", "https://[::1]/", true},
      {"[::1]:443", "http://[::1]/", false},
      {"", "http://h/", false},
      {" , ,", "http://h/", false},
      {".", "http://h/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.url);
    EXPECT_EQ(NoProxyMatches(c.list, U(c.url)), c.match);
  }
}

// ---- gzip ----

std::string Compress(const std::string& text, int windowBits) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Feeds `in` in pieces of `step` bytes; the decoded text, or the error.
Result<std::string> Decode(const std::string& in, size_t step) {
  GzipDecoder d;
  std::string out;
  for (size_t i = 0; i < in.size(); i += step) {
    Status st = d.Feed(std::string_view(in).substr(i, step), [&](std::string_view piece) {
      out.append(piece);
      return true;
    });
    if (!st) return Fail(st.error());
  }
  if (Status st = d.Finish(); !st) return Fail(st.error());
  return out;
}

TEST(HttpPolicyTest, GzipBodiesDecodeInAnyPieces) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "<NFe n=\"" + std::to_string(i) + "\"/>";
  const std::string gz = Compress(text, 15 + 16);
  const std::string zlib = Compress(text, 15);
  struct Case {
    const char* name;
    std::string in;
    size_t step;
    const char* error;  // nullptr: decodes to `text`
  } cases[] = {
      {"gzip whole", gz, gz.size(), nullptr},
      {"gzip byte by byte", gz, 1, nullptr},
      {"gzip in odd pieces", gz, 777, nullptr},
      {"zlib wrapping", zlib, 100, nullptr},
      {"bytes after the end", gz + "lixo", 50, nullptr},
      {"cut short", gz.substr(0, gz.size() / 2), 100, "corpo gzip incompleto"},
      {"only the header", gz.substr(0, 10), 100, "corpo gzip incompleto"},
      {"not gzip", "isto nao e gzip", 100, "corpo gzip invalido"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = Decode(c.in, c.step);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(*got == text);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  Result<std::string> empty = Decode("", 1);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST(HttpPolicyTest, GzipOutputCanBeStopped) {
  const std::string gz = Compress(std::string(10 << 20, 'a'), 15 + 16);
  GzipDecoder d;
  size_t seen = 0;
  int calls = 0;
  Status st = d.Feed(gz, [&](std::string_view piece) {
    seen += piece.size();
    return ++calls < 3;
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(calls, 3);
  EXPECT_LT(seen, size_t{1} << 20);
}

TEST(HttpPolicyTest, ContentEncodings) {
  struct Case {
    const char* value;
    BodyCoding coding;
  } cases[] = {
      {"", BodyCoding::kIdentity},     {"identity", BodyCoding::kIdentity},
      {" gzip ", BodyCoding::kGzip},   {"GZIP", BodyCoding::kGzip},
      {"x-gzip", BodyCoding::kGzip},   {"deflate", BodyCoding::kGzip},
      {"br", BodyCoding::kUnsupported}, {"gzip, br", BodyCoding::kUnsupported},
  };
  for (const Case& c : cases) EXPECT_EQ(CodingOf(c.value), c.coding) << c.value;
}

}  // namespace
}  // namespace vx::http
