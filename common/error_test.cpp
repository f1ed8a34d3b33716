/*
 * Pins down how wrapped errors keep their text, kind and code, how Asio codes map to kinds, and
 * what reading a Result without a value throws.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

namespace common {
namespace {

constexpr ErrorKind kErrTest{"test"};

TEST(Error, WrapKeepsInnerKindAndText) {
  Error inner = Error("boom").WithKind(kErrTest);
  Error outer = Wrap("metrics server", Wrap("listen", inner));
  EXPECT_EQ(outer.text(), "metrics server: listen: boom");
  EXPECT_TRUE(outer.Is(kErrTest));
  EXPECT_FALSE(outer.Is(kErrCanceled));
  ASSERT_NE(outer.Find(kErrTest), nullptr);
  // Find returns the inner error itself, so its text lacks the prefixes that both Wrap calls
  // added.
  EXPECT_EQ(outer.Find(kErrTest)->text(), "boom");
  EXPECT_EQ(WrapText("a (boom) b", inner).text(), "a (boom) b");
}

TEST(Error, FromCodeMapsKinds) {
  EXPECT_TRUE(IsEOF(Error::FromCode(boost::asio::error::eof)));
  EXPECT_EQ(Error::FromCode(boost::asio::error::eof).text(), "EOF");
  EXPECT_TRUE(IsCanceled(Error::FromCode(boost::asio::error::operation_aborted)));
  // Wrap gives the outer error no kind of its own, so this holds only if the lookup reaches the
  // cause.
  EXPECT_TRUE(IsTimeout(Wrap("dial", Error::FromCode(boost::asio::error::timed_out))));
  Error refused = Error::FromCode(boost::asio::error::connection_refused);
  EXPECT_EQ(refused.code(), boost::asio::error::connection_refused);
  EXPECT_EQ(Wrap("x", refused).code(), boost::asio::error::connection_refused);
}

TEST(Error, ResultValueThrowsWithText) {
  Result<int> r = Error("nope");
  EXPECT_FALSE(r.has_value());
  EXPECT_THROW(
      {
        try {
          (void)r.value();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "nope");
          // Rethrown so that EXPECT_THROW still sees the exception after its text has been
          // compared.
          throw;
        }
      },
      std::runtime_error);
}

}  // namespace
}  // namespace common
