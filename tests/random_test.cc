#include "platform/os/random.h"

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>
#include <vector>

namespace vx {
namespace {

TEST(RandomTest, BytesFillTheWholeLargeBuffer) {
  // getrandom(2) may return fewer bytes than asked for large requests; the
  // tail must be filled all the same.
  std::vector<unsigned char> buf(1 << 20, 0);
  ASSERT_TRUE(RandomBytes(buf.data(), buf.size()));
  std::array<int, 256> seen{};
  for (unsigned char b : buf) ++seen[b];
  for (int v = 0; v < 256; ++v) EXPECT_GT(seen[v], 0) << v;
  size_t zeros = 0;
  for (size_t i = buf.size() - 4096; i < buf.size(); ++i) zeros += buf[i] == 0;
  EXPECT_LT(zeros, 100u);
}

TEST(RandomTest, HexHasTheAskedLengthAndOnlyLowerCaseDigits) {
  for (size_t digits : {0u, 1u, 2u, 59u, 60u, 61u}) {
    Result<std::string> h = RandomHex(digits);
    ASSERT_TRUE(h) << digits;
    EXPECT_EQ(h->size(), digits);
    EXPECT_TRUE(std::regex_match(*h, std::regex("[0-9a-f]*"))) << *h;
  }
}

TEST(RandomTest, EveryHexPositionTakesEveryDigit) {
  // Catches digits built from half a byte only, or positions that never change.
  std::vector<std::set<char>> perPosition(60);
  std::set<std::string> distinct;
  for (int i = 0; i < 500; ++i) {
    std::string h = RandomHex(60).value();
    distinct.insert(h);
    for (size_t p = 0; p < h.size(); ++p) perPosition[p].insert(h[p]);
  }
  EXPECT_EQ(distinct.size(), 500u);
  for (size_t p = 0; p < perPosition.size(); ++p) EXPECT_EQ(perPosition[p].size(), 16u) << p;
}

TEST(RandomTest, UUIDsAreVersion4WithTheRFC4122Variant) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> distinct;
  std::set<char> variants;
  for (int i = 0; i < 400; ++i) {
    std::string u = NewUUIDv4().value();
    ASSERT_TRUE(std::regex_match(u, form)) << u;
    variants.insert(u[19]);
    distinct.insert(u);
  }
  EXPECT_EQ(distinct.size(), 400u);
  EXPECT_EQ(variants.size(), 4u);  // all of 8, 9, a, b occur
}

}  // namespace
}  // namespace vx
