// U(text): a URL written out by a test, parsed; one that does not parse
// fails the test (and gives an empty Url).
#ifndef VORTANEXA_TESTS_HTTP_URL_FIXTURE_H_
#define VORTANEXA_TESTS_HTTP_URL_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>

#include "platform/http/http_url.h"

namespace vx::http {

inline Url U(const std::string& text) {
  Result<Url> u = ParseUrl(text);
  EXPECT_TRUE(u) << text << ": " << (u ? "" : u.error().message());
  return u ? *u : Url{};
}

}  // namespace vx::http

#endif  // VORTANEXA_TESTS_HTTP_URL_FIXTURE_H_
