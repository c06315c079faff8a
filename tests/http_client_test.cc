#include "platform/http/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "tests/testlib/deflate.h"
#include "tests/testlib/loopback.h"
#include "tests/testlib/wine.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using testlib::Gzip;
using testlib::LoopbackServer;
using testlib::RawReply;
using testlib::RawRequest;
using testlib::RawServer;
using testlib::Reply;
using testlib::ScopedEnv;
using testlib::SeenRequest;
using testlib::TestCert;

HttpRequest Post(const std::string& url, const std::string& body, HttpHeaders headers = {}) {
  HttpRequest req = NewHttpRequest("POST", url, body).value();
  req.headers = std::move(headers);
  return req;
}

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() { env.ClearProxies(); }
  ScopedEnv env;
  HttpClient client{5s};
};

TEST_F(HttpClientTest, ServerSeesTheRequestAndClientSeesTheAnswer) {
  LoopbackServer server;
  server.Script("POST", "/auth/login",
                {{200, R"({"ok":true})", {{"X-Reply", "one"}, {"x-reply", "two"}}}});
  const std::string body = "{\"a\":\"\\u003c\"}";
  Result<HttpResponse> res =
      client.Do(Post(server.URL() + "/auth/login", body,
                     {{"Content-Type", "application/json"}, {"Accept", "application/json"}}));
  ASSERT_TRUE(res) << res.error().message();

  std::vector<SeenRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  const SeenRequest& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/auth/login");
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("User-Agent"), "vortanexa-uploader/1.0.0");
  EXPECT_EQ(r.Header("Accept-Encoding"), "gzip");
  EXPECT_FALSE(r.HasHeader("Expect"));
  EXPECT_FALSE(r.HasHeader("Authorization"));

  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"ok":true})");
  EXPECT_EQ(res->Header("x-REPLY"), "one");  // the first of two, any letter case
  EXPECT_EQ(res->Header("Retry-After"), "");
  EXPECT_FALSE(res->bodyError);
}

TEST_F(HttpClientTest, GzipAnswerIsDecoded) {
  LoopbackServer server;
  const std::string text(5000, 'z');
  server.Route("GET", "/z", [&](const testlib::Request&, testlib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(Gzip(text), "application/octet-stream");
  });
  Result<HttpResponse> res = client.Do(NewHttpRequest("GET", server.URL() + "/z").value());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, text);
}

TEST_F(HttpClientTest, BodiesThatCannotBeDecodedAreBodyErrors) {
  LoopbackServer server;
  const std::string gz = Gzip(std::string(5000, 'z'));
  struct Case {
    const char* path;
    const char* encoding;
    std::string body;
    const char* error;  // in bodyError; nullptr: none
  } cases[] = {
      {"/x-gzip", "x-gzip", gz, nullptr},
      {"/cut", "gzip", gz.substr(0, gz.size() / 2), "corpo gzip incompleto"},
      {"/garbled", "gzip", "nao e gzip", "corpo gzip invalido"},
      {"/br", "br", "qualquer", "codificacao do corpo nao suportada"},
      // 17 MiB of zeros in about 17 KiB: the cap holds for the decoded body.
      {"/bomb", "gzip", Gzip(std::string(HttpClient::kMaxBodyBytes + (1 << 20), '\0')),
       "corpo da resposta grande demais"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    server.Route("GET", c.path, [&c](const testlib::Request&, testlib::Response& res) {
      res.set_header("Content-Encoding", c.encoding);
      res.set_content(c.body, "application/octet-stream");
    });
    Result<HttpResponse> res = client.Do(NewHttpRequest("GET", server.URL() + c.path).value());
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    if (c.error == nullptr) {
      EXPECT_FALSE(res->bodyError);
      EXPECT_EQ(res->body, std::string(5000, 'z'));
    } else {
      ASSERT_TRUE(res->bodyError);
      EXPECT_EQ(res->bodyError->message(), c.error);
      EXPECT_TRUE(res->body.empty());
    }
  }
}

TEST_F(HttpClientTest, BodyCutShortIsABodyError) {
  RawServer cut([](const RawRequest&) {
    return std::string("HTTP/1.1 200 X\r\nContent-Length: 100\r\nConnection: close\r\n\r\n") +
           "{\"access";
  });
  Result<HttpResponse> res = client.Do(NewHttpRequest("GET", cut.URL() + "/t").value());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  ASSERT_TRUE(res->bodyError);
  EXPECT_TRUE(res->body.empty());

  // A HEAD answer announces the length of a body it does not carry.
  RawServer head([](const RawRequest&) {
    return std::string("HTTP/1.1 200 X\r\nContent-Length: 100\r\nConnection: close\r\n\r\n");
  });
  Result<HttpResponse> h = client.Do(NewHttpRequest("HEAD", head.URL() + "/t").value());
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_FALSE(h->bodyError);
}

TEST_F(HttpClientTest, RedirectsKeepOrDropMethodAndBody) {
  struct Case {
    int status;
    const char* method;  // seen at the target
    bool body;
  } cases[] = {{301, "GET", false},
               {302, "GET", false},
               {303, "GET", false},
               {307, "POST", true},
               {308, "POST", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    LoopbackServer server;
    server.Script("POST", "/from", {{c.status, "", {{"Location", "/to?x=1"}}}});
    server.Script("GET", "/to", {{200, "arrived"}});
    server.Script("POST", "/to", {{200, "arrived"}});
    Result<HttpResponse> res =
        client.Do(Post(server.URL() + "/from", "payload",
                       {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}}));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "arrived");

    std::vector<SeenRequest> to = server.Requests("/to");
    ASSERT_EQ(to.size(), 1u);
    EXPECT_EQ(to[0].method, c.method);
    EXPECT_EQ(to[0].body, c.body ? "payload" : "");
    EXPECT_EQ(to[0].HasHeader("Content-Type"), c.body);
    EXPECT_EQ(to[0].Header("Authorization"), "Bearer t");  // same origin
  }
}

TEST_F(HttpClientTest, UnfollowableRedirectIsTheAnswer) {
  LoopbackServer server;
  server.Script("GET", "/no-location", {{302, "here"}});
  server.Script("GET", "/multiple", {{300, "", {{"Location", "/elsewhere"}}}});
  for (const char* path : {"/no-location", "/multiple"}) {
    Result<HttpResponse> res = client.Do(NewHttpRequest("GET", server.URL() + path).value());
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, path == std::string("/multiple") ? 300 : 302);
  }
  EXPECT_TRUE(server.Requests("/elsewhere").empty());
}

TEST_F(HttpClientTest, AtMostTenRedirects) {
  LoopbackServer server;
  for (int i = 0; i < 11; ++i) {
    server.Script("GET", "/hop" + std::to_string(i),
                  {{307, "", {{"Location", "/hop" + std::to_string(i + 1)}}}});
  }
  server.Script("GET", "/hop11", {{200, "end"}});
  // From hop1 the chain holds 10 redirects; from hop0 it holds 11.
  Result<HttpResponse> ten = client.Do(NewHttpRequest("GET", server.URL() + "/hop1").value());
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->body, "end");

  Result<HttpResponse> eleven = client.Do(NewHttpRequest("GET", server.URL() + "/hop0").value());
  ASSERT_FALSE(eleven);
  EXPECT_NE(eleven.error().message().find("redirects"), std::string::npos)
      << eleven.error().message();
}

TEST_F(HttpClientTest, AuthorizationAndBodyStayWithTheirOrigin) {
  LoopbackServer a;
  LoopbackServer b;
  struct Case {
    int status;
    std::string target;
    const LoopbackServer* lands;  // null: refused, nothing lands anywhere
    bool authorization;
  } cases[] = {
      {307, a.URL() + "/land", &a, true},
      // The body does not follow a 307 elsewhere: refused.
      {307, a.LocalhostURL() + "/land", nullptr, false},  // same server, other host name
      {307, b.URL() + "/land", nullptr, false},           // same host, other port
      {308, b.URL() + "/land", nullptr, false},
      // A 303 drops the body: it goes elsewhere without Authorization.
      {303, a.URL() + "/land", &a, true},
      {303, a.LocalhostURL() + "/land", &a, false},
      {303, b.URL() + "/land", &b, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " after " + std::to_string(c.status));
    a.Script("POST", "/go", {{c.status, "", {{"Location", c.target}}}});
    for (LoopbackServer* s : {&a, &b}) {
      s->Script("POST", "/land", {{200}});
      s->Script("GET", "/land", {{200}});
    }
    size_t beforeA = a.Requests("/land").size(), beforeB = b.Requests("/land").size();
    Result<HttpResponse> res = client.Do(
        Post(a.URL() + "/go", "{\"password\":\"x\"}",
             {{"Authorization", "Bearer secret"}, {"X-Keep", "yes"}}));
    if (c.lands == nullptr) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message(), "redirecionamento " + std::to_string(c.status) +
                                           " recusado: destino em outra origem");
      EXPECT_EQ(a.Requests("/land").size(), beforeA);
      EXPECT_EQ(b.Requests("/land").size(), beforeB);
      continue;
    }
    ASSERT_TRUE(res) << res.error().message();
    std::vector<SeenRequest> landed = c.lands->Requests("/land");
    ASSERT_EQ(landed.size(), (c.lands == &a ? beforeA : beforeB) + 1);
    EXPECT_EQ(landed.back().HasHeader("Authorization"), c.authorization);
    EXPECT_EQ(landed.back().Header("X-Keep"), "yes");
    EXPECT_EQ(landed.back().body, c.status == 307 ? "{\"password\":\"x\"}" : "");
  }
}

// No redirect goes from https to http, whatever the method: not even a
// connection is opened there.
TEST_F(HttpClientTest, NoRedirectFromHttpsToHttp) {
  TestCert cert("IP:127.0.0.1,DNS:localhost");
  LoopbackServer secure(cert);
  LoopbackServer plain;
  plain.Script("GET", "/land", {{200}});
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    for (const std::string& target : {plain.URL() + "/land", plain.LocalhostURL() + "/land"}) {
      secure.Script("GET", "/go", {{status, "", {{"Location", target}}}});
      HttpClient tls(5s);
      tls.set_ca_file(cert.pemPath());
      HttpRequest req = NewHttpRequest("GET", secure.LocalhostURL() + "/go").value();
      req.headers = {{"Authorization", "Bearer secret"}};
      Result<HttpResponse> res = tls.Do(req);
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message(),
                "redirecionamento " + std::to_string(status) + " recusado: de https para http");
    }
  }
  EXPECT_EQ(secure.Requests("/go").size(), 10u);
  EXPECT_TRUE(plain.Requests().empty());
}

// A request whose answer counts only as the answer to itself follows only a
// 307 or 308 within its origin; everything else is refused unsent.
TEST_F(HttpClientTest, SameOriginResendFollowsOnlyResendsWithinTheOrigin) {
  LoopbackServer a;
  LoopbackServer b;
  for (LoopbackServer* s : {&a, &b}) {
    s->Script("POST", "/land", {{200, "landed"}});
    s->Script("GET", "/land", {{200, "landed"}});
  }
  struct Case {
    int status;
    std::string target;
    const char* why;  // null: followed to a's /land
  } cases[] = {
      {307, "/land", nullptr},
      {308, a.URL() + "/land", nullptr},
      {301, "/land", "o pedido viraria GET sem corpo"},
      {302, "/land", "o pedido viraria GET sem corpo"},
      {303, "/land", "o pedido viraria GET sem corpo"},
      {307, b.URL() + "/land", "destino em outra origem"},
      {302, b.URL() + "/land", "destino em outra origem"},
      {303, a.LocalhostURL() + "/land", "destino em outra origem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " after " + std::to_string(c.status));
    a.Script("POST", "/go", {{c.status, "", {{"Location", c.target}}}});
    size_t before = a.Requests("/land").size();
    HttpRequest req = Post(a.URL() + "/go", "payload", {{"Authorization", "Bearer secret"}});
    req.redirects = RedirectRule::kSameOriginResend;
    Result<HttpResponse> res = client.Do(req);
    if (c.why == nullptr) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->body, "landed");
      std::vector<SeenRequest> landed = a.Requests("/land");
      ASSERT_EQ(landed.size(), before + 1);
      EXPECT_EQ(landed.back().method, "POST");
      EXPECT_EQ(landed.back().body, "payload");
      EXPECT_EQ(landed.back().Header("Authorization"), "Bearer secret");
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(),
              "redirecionamento " + std::to_string(c.status) + " recusado: " + c.why);
    EXPECT_EQ(a.Requests("/land").size(), before);
  }
  EXPECT_TRUE(b.Requests().empty());
}

TEST_F(HttpClientTest, OneTimeOutCoversEveryRedirect) {
  LoopbackServer server;
  for (int i = 0; i < 4; ++i) {
    server.Route("GET", "/slow" + std::to_string(i),
                 [i](const testlib::Request&, testlib::Response& res) {
                   std::this_thread::sleep_for(250ms);
                   res.set_redirect("/slow" + std::to_string(i + 1), 302);
                 });
  }
  server.Script("GET", "/slow4", {{200}});
  HttpClient quick(600ms);  // each hop fits, all four do not
  Result<HttpResponse> res = quick.Do(NewHttpRequest("GET", server.URL() + "/slow0").value());
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find("imed out"), std::string::npos) << res.error().message();
  EXPECT_TRUE(server.Requests("/slow4").empty());
}

TEST_F(HttpClientTest, SlowBodyIsABodyErrorAfterTheStatus) {
  LoopbackServer server;
  auto released = std::make_shared<std::atomic<bool>>(false);
  server.Route("GET", "/drip", [released](const testlib::Request&, testlib::Response& res) {
    res.set_chunked_content_provider("application/json",
                                     [released](size_t, testlib::DataSink& sink) {
                                       sink.write("{\"access", 8);
                                       for (int i = 0; i < 1000 && !*released; ++i)
                                         std::this_thread::sleep_for(10ms);
                                       sink.done();
                                       return true;
                                     });
  });
  HttpClient quick(1s);
  Result<HttpResponse> res = quick.Do(NewHttpRequest("GET", server.URL() + "/drip").value());
  *released = true;
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  ASSERT_TRUE(res->bodyError);
  EXPECT_NE(res->bodyError->message().find("imed out"), std::string::npos)
      << res->bodyError->message();
}

TEST_F(HttpClientTest, DiscardedBodyIsNotKept) {
  LoopbackServer server;
  server.Script("POST", "/up", {{201, std::string(1 << 20, 'x')}});
  HttpRequest req = Post(server.URL() + "/up", "data");
  req.discardBody = true;
  Result<HttpResponse> res = client.Do(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 201);
  EXPECT_TRUE(res->body.empty());
  EXPECT_FALSE(res->bodyError);
}

TEST_F(HttpClientTest, OversizedBodyIsABodyError) {
  LoopbackServer server;
  server.Script("GET", "/big", {{200, std::string(HttpClient::kMaxBodyBytes + 1, 'x')}});
  Result<HttpResponse> res = client.Do(NewHttpRequest("GET", server.URL() + "/big").value());
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_TRUE(res->bodyError);
  EXPECT_TRUE(res->body.empty());
}

TEST_F(HttpClientTest, ProxyFromEachVariable) {
  RawServer proxy([](const RawRequest& r) {
    return r.RequestLine().starts_with("CONNECT") ? RawReply(403) : RawReply(200, "proxied");
  });
  LoopbackServer target;
  target.Script("GET", "/x", {{200, "direct"}});
  const std::string proxyURL = proxy.URL();
  const std::string port = std::to_string(target.port());
  std::vector<std::string> skipped;
  // The target on the proxy's own host, and on another host name.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    if (host == "127.0.0.1" && testlib::UnderWine()) {
      skipped.push_back(
          "wine's WinHTTP talks to a proxy on the target's own host as if it were the target "
          "(origin-form request line, TLS without CONNECT)");
      continue;
    }
    const std::string httpTarget = "http://" + host + ":" + port + "/x";
    const std::string httpsTarget = "https://" + host + ":" + port + "/x";
    struct Case {
      std::vector<std::pair<const char*, std::string>> vars;
      std::string url;
      std::string proxySees;  // empty: the proxy is not used
    } cases[] = {
        {{{"HTTP_PROXY", proxyURL}}, httpTarget, "GET " + httpTarget + " HTTP/1.1"},
        {{{"http_proxy", proxyURL}}, httpTarget, "GET " + httpTarget + " HTTP/1.1"},
        {{{"HTTPS_PROXY", proxyURL}}, httpsTarget, "CONNECT " + host + ":" + port + " HTTP/1.1"},
        {{{"https_proxy", proxyURL}}, httpsTarget, "CONNECT " + host + ":" + port + " HTTP/1.1"},
        {{{"HTTP_PROXY", proxyURL}, {"NO_PROXY", host}}, httpTarget, ""},
        {{{"http_proxy", proxyURL}, {"no_proxy", "localhost,127.0.0.1"}}, httpTarget, ""},
        {{{"HTTPS_PROXY", proxyURL}}, httpTarget, ""},  // only for https URLs
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.vars[0].first + (" " + c.url));
      ScopedEnv local;
      local.ClearProxies();
      for (const auto& [name, value] : c.vars) local.Set(name, value);
      size_t before = proxy.Requests().size();
      HttpRequest req = NewHttpRequest("GET", c.url).value();
      req.headers = {{"Authorization", "Bearer t"}};
      Result<HttpResponse> res = client.Do(req);
      std::vector<RawRequest> seen = proxy.Requests();
      if (c.proxySees.empty()) {
        EXPECT_EQ(seen.size(), before);
        ASSERT_TRUE(res) << res.error().message();
        EXPECT_EQ(res->body, "direct");
        continue;
      }
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back().RequestLine(), c.proxySees);
      if (c.url.starts_with("http:")) {
        ASSERT_TRUE(res) << res.error().message();
        EXPECT_EQ(res->body, "proxied");
        EXPECT_EQ(seen.back().Header("Authorization"), "Bearer t");
      } else {
        EXPECT_FALSE(res);  // the proxy refused the tunnel
        // The tunnel's request is the proxy's business; the request's own
        // header lines, a token among them, are for the server alone.
        if (testlib::UnderWine()) {
          skipped.push_back("wine's WinHTTP sends the request's header lines in CONNECT");
        } else {
          EXPECT_EQ(seen.back().Header("Authorization"), "");
        }
      }
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << testlib::SkipReasons(skipped);
}

TEST_F(HttpClientTest, ProxyCredentialsFromTheProxyURL) {
  // Asks for Basic credentials until it gets them.
  RawServer proxy([](const RawRequest& r) {
    if (r.Header("Proxy-Authorization").empty()) {
      return RawReply(407, "", {{"Proxy-Authenticate", "Basic realm=\"p\""}});
    }
    return RawReply(200, "proxied");
  });
  ScopedEnv local;
  local.ClearProxies();
  local.Set("HTTP_PROXY", "http://ana:s%40nha@127.0.0.1:" + std::to_string(proxy.port()));
  Result<HttpResponse> res =
      client.Do(NewHttpRequest("GET", "http://localhost:9/x").value());
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "proxied");
  ASSERT_FALSE(proxy.Requests().empty());
  EXPECT_EQ(proxy.Requests().back().Header("Proxy-Authorization"), "Basic YW5hOnNAbmhh");
}

TEST_F(HttpClientTest, CertificatesAreVerified) {
  TestCert ipCert("IP:127.0.0.1,DNS:localhost");
  TestCert nameCert("DNS:localhost");
  struct Case {
    const char* name;
    const TestCert* cert;     // the server's
    const TestCert* trusted;  // the client's one root; null: the system's
    bool viaLocalhost;
    bool ok;
  } cases[] = {
      {"self-signed, not trusted", &ipCert, nullptr, false, false},
      {"trusted", &ipCert, &ipCert, false, true},
      {"trusted, host name", &ipCert, &ipCert, true, true},
      {"trusted, other host", &nameCert, &nameCert, false, false},
      {"trusted, its host", &nameCert, &nameCert, true, true},
      {"another root trusted", &nameCert, &ipCert, true, false},
  };
  std::vector<std::string> skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool byAddress = !c.viaLocalhost && c.ok;
    if (byAddress && testlib::UnderWine()) {
      skipped.push_back("wine's TLS does not match a host address against the certificate's "
                        "IP address names");
      continue;
    }
    LoopbackServer server(*c.cert);
    server.Script("GET", "/tls", {{200, "secure"}});
    HttpClient tls(5s);
    if (c.trusted != nullptr) tls.set_ca_file(c.trusted->pemPath());
    std::string url = (c.viaLocalhost ? server.LocalhostURL() : server.URL()) + "/tls";
    Result<HttpResponse> res = tls.Do(NewHttpRequest("GET", url).value());
    ASSERT_EQ(res.has_value(), c.ok) << (res ? "" : res.error().message());
    if (c.ok) {
      EXPECT_EQ(res->body, "secure");
      continue;
    }
    // A refused server gets nothing of the request.
    if (c.trusted == c.cert || c.trusted == nullptr || !testlib::UnderWine()) {
      EXPECT_TRUE(server.Requests().empty());
    } else {
      skipped.push_back("wine's WinHTTP sends the request after the status callback closed the "
                        "handle at WINHTTP_CALLBACK_STATUS_SENDING_REQUEST");
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << testlib::SkipReasons(skipped);
}

TEST_F(HttpClientTest, ConnectionFailureIsAnError) {
  const int port = testlib::ClosedPort();
  Result<HttpResponse> res =
      client.Do(NewHttpRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/").value());
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message().find("onnect"), std::string::npos) << res.error().message();
}

TEST_F(HttpClientTest, UnusableURLsAndHeadersAreRefused) {
  for (const char* url : {"", "127.0.0.1:8080/x", "ftp://127.0.0.1/x", "http://", "http://a b/",
                          "file:///etc/passwd"}) {
    Result<HttpRequest> req = NewHttpRequest("GET", url);
    EXPECT_FALSE(req) << url;
    if (!req) {
      EXPECT_NE(req.error().message().find("url invalida"), std::string::npos);
    }
  }
  EXPECT_TRUE(NewHttpRequest("GET", "http://127.0.0.1:1/x"));

  LoopbackServer server;
  for (const HttpHeaders& headers : {HttpHeaders{{"Authorization", "Bearer abc\r\nX-Injected: 1"}},
                                     HttpHeaders{{"Bad Name", "v"}}, HttpHeaders{{"", "v"}}}) {
    HttpRequest req = Post(server.URL() + "/h", "", headers);
    Result<HttpResponse> res = client.Do(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message().find("abc"), std::string::npos) << res.error().message();
    // The check Do makes first, on its own: a caller learns that sending
    // the request again cannot help.
    Status checked = CheckHttpRequest(req);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), res.error().message());
  }
  EXPECT_TRUE(server.Requests().empty());
  HttpRequest bad = Post(server.URL() + "/h", "");
  bad.url = "http://ana:senha@127.0.0.1/h";  // not made by NewHttpRequest
  Status checked = CheckHttpRequest(bad);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(),
            "url invalida \"http://127.0.0.1/h\": credenciais na url nao suportadas");
  EXPECT_TRUE(CheckHttpRequest(Post(server.URL() + "/h", "", {{"Authorization", "Bearer t"}})));
}

}  // namespace
}  // namespace vx
