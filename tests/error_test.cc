/*
 * Tests Error and Result. Wrap renders its cause into the message at the last %w, or after ": "
 * when there is none, while Is and Find still reach the cause's kind. Is(Error) compares identity
 * rather than text, and FromErrno and System map errno values to kinds. Each numeric field reads
 * only on the error it belongs to. Result and Status keep their value or error through copies and
 * moves.
 */
#include "base/error.h"

#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(ErrorTest, WrapRendersCauseMessageAndKeepsItReachable) {
  // A three-level chain: the message joins every level, while Is and Find walk down to root's
  // kind.
  Error root = Error::Auth("nao autorizado: 401", 401);
  Error mid = Error::Wrap("falha apos re-autenticacao: %w", root);
  Error top = Error::Wrap("falha apos 6 tentativas: %w", mid);
  EXPECT_EQ(top.message(), "falha apos 6 tentativas: falha apos re-autenticacao: nao autorizado: 401");
  EXPECT_TRUE(top.Is(ErrorKind::kAuth));
  EXPECT_FALSE(top.Is(ErrorKind::kRateLimit));
  ASSERT_TRUE(top.Find(ErrorKind::kAuth).has_value());
  // Find returns the Auth error itself, so its status reads 401; top's own httpStatus reads 0.
  EXPECT_EQ(top.Find(ErrorKind::kAuth)->httpStatus(), 401);
  ASSERT_TRUE(top.cause().has_value());
  // cause() is the immediate cause, mid, not the root.
  EXPECT_EQ(top.cause()->message(), mid.message());
  EXPECT_FALSE(root.cause().has_value());
}

TEST(ErrorTest, OnlyTheLastPlaceholderTakesTheCause) {
  // The %w inside "100%w.xml" stays literal; only the final one is replaced by the cause's
  // message.
  Error e = Error::Wrap("erro ao abrir 100%w.xml: %w", Error::New("no such file"));
  EXPECT_EQ(e.message(), "erro ao abrir 100%w.xml: no such file");
}

TEST(ErrorTest, FormatWithoutPlaceholderAppendsCause) {
  Error e = Error::Wrap("contexto", Error::New("causa"));
  EXPECT_EQ(e.message(), "contexto: causa");
}

TEST(ErrorTest, IdentityIsNotEqualityOfText) {
  static const Error kSentinel = Error::New("sessao expirada, necessario re-login");
  // A copy shares the sentinel's identity; an error built from the same text does not, and
  // wrapping keeps the sentinel reachable.
  Error copy = kSentinel;
  Error lookalike = Error::New("sessao expirada, necessario re-login");
  EXPECT_TRUE(copy.Is(kSentinel));
  EXPECT_FALSE(lookalike.Is(kSentinel));
  EXPECT_TRUE(Error::Wrap("x: %w", kSentinel).Is(kSentinel));
}

TEST(ErrorTest, ErrnoKinds) {
  EXPECT_TRUE(Error::FromErrno(ENOENT).Is(ErrorKind::kNotFound));
  // ENOTDIR counts as not found just like ENOENT; EACCES stays kSystem.
  EXPECT_TRUE(Error::FromErrno(ENOTDIR).Is(ErrorKind::kNotFound));
  Error acc = Error::FromErrno(EACCES);
  EXPECT_EQ(acc.kind(), ErrorKind::kSystem);
  EXPECT_EQ(acc.sysError(), EACCES);
  // The message is the system's text for the errno value.
  EXPECT_EQ(acc.message(), "Permission denied");
}

// Each number belongs to its kind and to the error itself: any other reads
// 0, a wrapping error included (Find reaches the cause's).
TEST(ErrorTest, EachNumberReadsOnlyOnItsKind) {
  using std::chrono::nanoseconds;
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    Error err;
    ErrorKind kind;
    int sys;
    int http;
    nanoseconds wait;
  };
  // Wrapping resets the numbers: a wrapped EACCES reads kGeneric with sysError 0, and even a
  // wrapper given kAuth reads httpStatus 0, because 401 belongs to the cause.
  const Case cases[] = {
      {"errno", Error::FromErrno(EACCES), ErrorKind::kSystem, EACCES, 0, 0ns},
      {"missing file", Error::FromErrno(ENOENT), ErrorKind::kNotFound, ENOENT, 0, 0ns},
      {"system's own text", Error::System("Acesso negado", EACCES), ErrorKind::kSystem, EACCES, 0,
       0ns},
      {"system's own text, missing folder", Error::System("Nome de pasta invalido", ENOTDIR),
       ErrorKind::kNotFound, ENOTDIR, 0, 0ns},
      {"refused token", Error::Auth("nao autorizado: 401", 401), ErrorKind::kAuth, 0, 401, 0ns},
      {"slow down", Error::RateLimit("rate limited", 90s), ErrorKind::kRateLimit, 0, 0, 90s},
      {"generic", Error::New("falhou"), ErrorKind::kGeneric, 0, 0, 0ns},
      {"not found without errno", Error::New("sumiu", ErrorKind::kNotFound), ErrorKind::kNotFound,
       0, 0, 0ns},
      {"wrapped errno", Error::Wrap("x: %w", Error::FromErrno(EACCES)), ErrorKind::kGeneric, 0, 0,
       0ns},
      {"wrapped refusal, same kind", Error::Wrap("x: %w", Error::Auth("a", 401), ErrorKind::kAuth),
       ErrorKind::kAuth, 0, 0, 0ns},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.kind(), c.kind) << c.name;
    EXPECT_EQ(c.err.sysError(), c.sys) << c.name;
    EXPECT_EQ(c.err.httpStatus(), c.http) << c.name;
    EXPECT_EQ(c.err.retryAfter(), c.wait) << c.name;
  }
  EXPECT_EQ(Error::System("Acesso negado", EACCES).message(), "Acesso negado");
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int x) -> Result<int> {
    // Fail marks the Error so that it converts to a failed Result<int>; a plain int converts to a
    // value.
    if (x % 2) return Fail(Error::New("impar"));
    return x / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().message(), "impar");
}

// A copy of a Result is the same Result: a failed Result<bool> must not
// turn into a value through its operator bool.
TEST(ErrorTest, CopiesKeepTheAlternative) {
  Result<bool> failed = Fail(Error::New("falhou"));
  Result<bool> no = false;
  // copies[2] is moved from failed and must still hold its error. copies[1] holds false yet tests
  // true, because the Result's bool means success, not the value.
  Result<bool> copies[] = {failed, no, std::move(failed)};
  ASSERT_FALSE(copies[0]);
  EXPECT_EQ(copies[0].error().message(), "falhou");
  ASSERT_TRUE(copies[1]);
  EXPECT_FALSE(*copies[1]);
  EXPECT_FALSE(copies[2]);
  Status st = Fail(Error::New("x"));
  Status again = st;
  ASSERT_FALSE(again);
  // Assigning {} makes the Status a success.
  again = {};
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace vx
