#include "base/expected_compat.h"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vx::compat {
namespace {

struct Err {
  std::string text;
};

// The forms the project's code returns through Result: a value of the type,
// one convertible to it (nullopt, a C string), an Unexpected, and `{}`.
Expected<std::optional<std::string>, Err> Lookup(int key) {
  if (key < 0) return Unexpected(Err{"negativo"});
  if (key == 0) return std::nullopt;
  if (key == 1) return {};
  return "achado";
}

TEST(ExpectedCompatTest, HoldsExactlyOneAlternative) {
  auto missing = Lookup(0);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(Lookup(1));
  EXPECT_FALSE(Lookup(1).value().has_value());
  EXPECT_EQ(*Lookup(2).value(), "achado");
  auto bad = Lookup(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "negativo");
  EXPECT_EQ(bad.value_or(std::string("padrao")), "padrao");
  EXPECT_EQ(Lookup(2).value_or(std::nullopt), "achado");
}

TEST(ExpectedCompatTest, MovesOutMoveOnlyValuesAndErrors) {
  Expected<std::unique_ptr<int>, std::unique_ptr<Err>> v = std::make_unique<int>(7);
  std::unique_ptr<int> p = *std::move(v);
  EXPECT_EQ(*p, 7);
  Expected<std::unique_ptr<int>, std::unique_ptr<Err>> e =
      Unexpected(std::make_unique<Err>(Err{"x"}));
  std::unique_ptr<Err> err = std::move(e).error();
  EXPECT_EQ(err->text, "x");
}

TEST(ExpectedCompatTest, VoidCarriesOnlyAnError) {
  Expected<void, Err> ok;
  EXPECT_TRUE(ok.has_value());
  Expected<void, Err> ok2 = {};
  EXPECT_TRUE(ok2);
  Expected<void, Err> bad = Unexpected(Err{"falhou"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "falhou");
  const Expected<void, Err> constBad = bad;
  EXPECT_EQ(constBad.error().text, "falhou");
}

// base/error.h's Result derives from Expected and takes its constructors.
// A copy must stay a copy: a failed Expected<bool> turned into a value
// through its operator bool would read as a success.
template <typename T>
class Derived : public Expected<T, Err> {
 public:
  using Expected<T, Err>::Expected;
};

TEST(ExpectedCompatTest, ADerivedClassCopiesKeepTheAlternative) {
  Derived<bool> failed = Unexpected(Err{"falhou"});
  Derived<bool> no = false;
  Derived<bool> copies[] = {failed, no};
  ASSERT_FALSE(copies[0]);
  EXPECT_EQ(copies[0].error().text, "falhou");
  ASSERT_TRUE(copies[1]);
  EXPECT_FALSE(*copies[1]);
  Derived<void> ok = {};
  Derived<void> bad = Unexpected(Err{"x"});
  Derived<void> copy = bad;
  EXPECT_TRUE(ok);
  EXPECT_FALSE(copy);
}

TEST(ExpectedCompatDeathTest, ReadingTheOtherAlternativeAborts) {
  Expected<int, Err> v = 1;
  Expected<int, Err> e = Unexpected(Err{"e"});
  Expected<void, Err> ok;
  EXPECT_DEATH((void)v.error(), "");
  EXPECT_DEATH((void)e.value(), "");
  EXPECT_DEATH((void)ok.error(), "");
}

}  // namespace
}  // namespace vx::compat
