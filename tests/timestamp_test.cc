#include "state/timestamp.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/os/env.h"

namespace vx {
namespace {

TEST(TimestampTest, FormatsFractionTrimmedAndOffsetKept) {
  struct Case {
    Timestamp t;
    const char* text;
  };
  const Case cases[] = {
      {Timestamp{}, "0001-01-01T00:00:00Z"},
      {{1704164400, 0, 0}, "2024-01-02T03:00:00Z"},
      {{1704164400, 123456700, -3 * 3600}, "2024-01-02T00:00:00.1234567-03:00"},
      {{1704164400, 500000000, 5 * 3600 + 30 * 60}, "2024-01-02T08:30:00.5+05:30"},
      {{1704164400, 1, 0}, "2024-01-02T03:00:00.000000001Z"},
      // The local date differs from the UTC date.
      {{1704164400, 0, -4 * 3600}, "2024-01-01T23:00:00-04:00"},
      {{-1, 999999999, 0}, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.ToRFC3339(), c.text);
    Result<Timestamp> parsed = Timestamp::ParseRFC3339(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.t) << c.text;
  }
}

TEST(TimestampTest, ParsedTextFormatsBackUnchanged) {
  for (const char* text :
       {"2025-07-14T09:41:27.1234567-03:00", "2024-02-29T23:59:59+14:00", "0000-01-01T00:00:00Z",
        "9999-12-31T23:59:59.999999999-23:59", "2000-03-01T12:00:00.05Z"}) {
    Result<Timestamp> t = Timestamp::ParseRFC3339(text);
    ASSERT_TRUE(t) << text << ": " << t.error().message();
    EXPECT_EQ(t->ToRFC3339(), text);
  }
}

TEST(TimestampTest, TrailingFractionZerosAndZeroOffsetsAreNormalised) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"2024-01-02T03:04:05.120Z", "2024-01-02T03:04:05.12Z"},
                        Case{"2024-01-02T03:04:05.000000000Z", "2024-01-02T03:04:05Z"},
                        Case{"2024-01-02T03:04:05+00:00", "2024-01-02T03:04:05Z"},
                        Case{"2024-01-02T03:04:05-00:00", "2024-01-02T03:04:05Z"}}) {
    Result<Timestamp> t = Timestamp::ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->ToRFC3339(), c.out);
  }
}

TEST(TimestampTest, RejectsTextThatIsNotRFC3339) {
  for (const char* text : {
           "",
           "2024-01-02",
           "2024-01-02T03:04:05",              // no offset
           "2024-01-02 03:04:05Z",             // space for T
           "2024-01-02t03:04:05Z",             // lower-case t
           "2024-01-02T03:04:05z",             // lower-case z
           "2024-1-02T03:04:05Z",              // short month
           "2023-02-29T00:00:00Z",             // no leap day
           "2024-04-31T00:00:00Z",             // April has 30 days
           "2024-00-10T00:00:00Z",             // month 0
           "2024-01-00T00:00:00Z",             // day 0
           "2024-01-02T24:00:00Z",             // hour 24
           "2024-01-02T23:60:00Z",             // minute 60
           "2024-01-02T23:59:60Z",             // leap second
           "2024-01-02T03:04:05.Z",            // point without digits
           "2024-01-02T03:04:05.1234567890Z",  // ten digits
           "2024-01-02T03:04:05+0300",         // offset without colon
           "2024-01-02T03:04:05+03",           // offset without minutes
           "2024-01-02T03:04:05+24:00",        // offset hour 24
           "2024-01-02T03:04:05+03:60",        // offset minute 60
           "2024-01-02T03:04:05Z ",            // trailing space
           " 2024-01-02T03:04:05Z",            // leading space
           "2024-01-02T03:04:05,5Z",           // comma for point
           "+2024-01-02T03:04:05Z",
       }) {
    EXPECT_FALSE(Timestamp::ParseRFC3339(text)) << text;
  }
}

TEST(TimestampTest, NowCarriesTheLocalOffset) {
  const std::optional<std::string> saved = GetEnv("TZ");
  SetEnv("TZ", "BRT3");  // three hours west of UTC, no daylight saving
  tzset();
  // The bracket reads the clock Now() reads: time() is coarser and can lag
  // CLOCK_REALTIME by a second just after a second boundary.
  struct timespec before, after;
  clock_gettime(CLOCK_REALTIME, &before);
  const Timestamp t = Timestamp::Now();
  clock_gettime(CLOCK_REALTIME, &after);
  if (saved) {
    SetEnv("TZ", *saved);
  } else {
    UnsetEnv("TZ");
  }
  tzset();

  EXPECT_EQ(t.offsetSeconds, -3 * 3600);
  EXPECT_GE(t.nanos, 0);
  EXPECT_LT(t.nanos, 1000000000);
  const auto at = [](int64_t secs, int64_t nanos) { return std::pair(secs, nanos); };
  EXPECT_GE(at(t.unixSeconds, t.nanos), at(before.tv_sec, before.tv_nsec));
  EXPECT_LE(at(t.unixSeconds, t.nanos), at(after.tv_sec, after.tv_nsec));
  EXPECT_TRUE(t.ToRFC3339().ends_with("-03:00")) << t.ToRFC3339();
}

}  // namespace
}  // namespace vx
