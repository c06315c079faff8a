#include "platform/http/http_proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/http_url_fixture.h"

namespace vx::http {
namespace {

EnvReader Env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(HttpProxyTest, ProxyComesFromTheVariableOfTheScheme) {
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

TEST(HttpProxyTest, ProxyCredentialsAndUnusableProxies) {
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

TEST(HttpProxyTest, NoProxyListNamesHosts) {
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

}  // namespace
}  // namespace vx::http
