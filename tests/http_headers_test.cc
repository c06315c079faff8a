#include "platform/http/http_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vx::http {
namespace {

TEST(HttpHeadersTest, HopHeadersFollowOriginAndBody) {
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

TEST(HttpHeadersTest, HeadersThatWouldBreakTheRequestAreRefused) {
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

}  // namespace
}  // namespace vx::http
