#include "platform/http/http_redirect.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/http_url_fixture.h"

namespace vx::http {
namespace {

TEST(HttpRedirectTest, RedirectStatusDecidesMethodAndBody) {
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

TEST(HttpRedirectTest, RedirectsThatWouldLeakAreRefused) {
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

}  // namespace
}  // namespace vx::http
