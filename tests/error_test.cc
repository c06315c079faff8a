#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(ErrorTest, WrapRendersCauseMessageAndKeepsItReachable) {
  Error root = Error::New("nao autorizado: 401", ErrorKind::kAuth, 401);
  Error mid = Error::Wrap("falha apos re-autenticacao: %w", root);
  Error top = Error::Wrap("falha apos 6 tentativas: %w", mid);
  EXPECT_EQ(top.message(), "falha apos 6 tentativas: falha apos re-autenticacao: nao autorizado: 401");
  EXPECT_TRUE(top.Is(ErrorKind::kAuth));
  EXPECT_FALSE(top.Is(ErrorKind::kRateLimit));
  ASSERT_TRUE(top.Find(ErrorKind::kAuth).has_value());
  EXPECT_EQ(top.Find(ErrorKind::kAuth)->value(), 401);
  ASSERT_TRUE(top.cause().has_value());
  EXPECT_EQ(top.cause()->message(), mid.message());
  EXPECT_FALSE(root.cause().has_value());
}

TEST(ErrorTest, OnlyTheLastPlaceholderTakesTheCause) {
  Error e = Error::Wrap("erro ao abrir 100%w.xml: %w", Error::New("no such file"));
  EXPECT_EQ(e.message(), "erro ao abrir 100%w.xml: no such file");
}

TEST(ErrorTest, FormatWithoutPlaceholderAppendsCause) {
  Error e = Error::Wrap("contexto", Error::New("causa"));
  EXPECT_EQ(e.message(), "contexto: causa");
}

TEST(ErrorTest, IdentityIsNotEqualityOfText) {
  static const Error kSentinel = Error::New("sessao expirada, necessario re-login");
  Error copy = kSentinel;
  Error lookalike = Error::New("sessao expirada, necessario re-login");
  EXPECT_TRUE(copy.Is(kSentinel));
  EXPECT_FALSE(lookalike.Is(kSentinel));
  EXPECT_TRUE(Error::Wrap("x: %w", kSentinel).Is(kSentinel));
}

TEST(ErrorTest, ErrnoKinds) {
  EXPECT_TRUE(Error::FromErrno(ENOENT).Is(ErrorKind::kNotFound));
  EXPECT_TRUE(Error::FromErrno(ENOTDIR).Is(ErrorKind::kNotFound));
  Error acc = Error::FromErrno(EACCES);
  EXPECT_EQ(acc.kind(), ErrorKind::kSystem);
  EXPECT_EQ(acc.value(), EACCES);
  EXPECT_EQ(acc.message(), "Permission denied");
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int x) -> Result<int> {
    if (x % 2) return Fail(Error::New("impar"));
    return x / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().message(), "impar");
}

}  // namespace
}  // namespace vx
