/*
 * Checks the Error contract: what the empty value means, and that an empty message still counts as
 * failure. It also checks the "<msg>: <cause>" message layout, that Is() uses identity rather than
 * text, that kind and code survive wrapping, and the fmt formatter and errno text.
 */
#include "lib/errors/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace siteagent::errors {
namespace {

TEST(ErrorsTest, EmptyIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
  EXPECT_TRUE(e.cause().ok());
}

TEST(ErrorsTest, EmptyMessageIsStillAFailure) {
  Error e = New("");
  EXPECT_TRUE(e.failed());
  EXPECT_EQ(e.message(), "");
}

TEST(ErrorsTest, WrapKeepsCause) {
  Error cause = New("exit status 1");
  Error e = Wrap(cause, "nginx: [emerg] bad\n");
  // Wrap puts the new text first, so the trailing newline of the outer text stays before ": exit
  // status 1".
  EXPECT_EQ(e.message(), "nginx: [emerg] bad\n: exit status 1");
  EXPECT_TRUE(e.Is(cause));
  EXPECT_EQ(e.cause().message(), "exit status 1");
  // A fresh New() with the same text is a distinct Rep, so the chain walk finds no match.
  EXPECT_FALSE(e.Is(New("exit status 1"))) << "identity, not text";
  EXPECT_FALSE(Error().Is(cause));
}

TEST(ErrorsTest, KindAndCodeSurviveWrapping) {
  Error exited = New(Kind::kExited, "exit status 2", 2);
  Error wrapped = Wrap(Wrap(exited, "nginx: [emerg] bad"), "outer");
  EXPECT_EQ(wrapped.kind(), Kind::kExited);
  EXPECT_EQ(wrapped.code(), 2);
  // Each Wrap prefixes its own text, giving outermost-first order.
  EXPECT_EQ(wrapped.message(), "outer: nginx: [emerg] bad: exit status 2");
  EXPECT_EQ(New("exit status 2").kind(), Kind::kOther) << "the text does not make the kind";
  EXPECT_EQ(Error().kind(), Kind::kOther);
  EXPECT_EQ(Error().code(), 0);
  EXPECT_EQ(Errorf("{}", 1).kind(), Kind::kOther);
  EXPECT_EQ(FromErrno("open", "/x", ENOENT).kind(), Kind::kOther);

  // A new kind for the same text keeps the error it names as its cause.
  Error no_master = WithKind(exited, Kind::kNoMaster);
  EXPECT_EQ(no_master.kind(), Kind::kNoMaster);
  // WithKind's default code 0 replaces the wrapped error's 2; only the kind and code change, not
  // the text.
  EXPECT_EQ(no_master.code(), 0);
  EXPECT_EQ(no_master.message(), exited.message());
  EXPECT_TRUE(no_master.Is(exited));
  EXPECT_TRUE(WithKind(Error(), Kind::kNoMaster).ok());
}

TEST(ErrorsTest, FormatsAndErrno) {
  EXPECT_EQ(fmt::format("[{}]", New("x")), "[x]");
  EXPECT_EQ(Errorf("{} is dir", "/a").message(), "/a is dir");
  EXPECT_EQ(FromErrno("open", "/nope", ENOENT).message(), "open /nope: no such file or directory");
}

}  // namespace
}  // namespace siteagent::errors
