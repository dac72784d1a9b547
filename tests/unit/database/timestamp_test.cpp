/*
 * Tests formatTimestamp and parseTimestamp: formatting writes the local time of the TZ zone with
 * its UTC offset, and parsing that text must return the same instant; other accepted spellings and
 * rejected texts are checked separately.
 */
#include "common/database/timestamp.hpp"

#include <cstdlib>
#include <ctime>
#include <optional>

#include <gtest/gtest.h>

namespace kolv::database {
namespace {

using namespace std::chrono;

// Sets TZ for the scope of a test and puts the previous value back afterwards.
class ScopedTz {
 public:
  // The old value is copied first, as the pointer getenv returned need not survive setenv; tzset
  // makes the C library reread TZ.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;
  ~ScopedTz() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was unset, so the destructor unsets it instead of setting a value.
  std::optional<std::string> saved_;
};

// Builds a UTC instant from civil fields; the cast truncates any fraction finer than the system
// clock's tick.
TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {}) {
  return time_point_cast<system_clock::duration>(sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} +
                                                 frac);
}

TEST(Timestamp, FormatsLocalTimeAndReadsItBack) {
  // POSIX TZ strings, so that no time zone database is needed.
  struct Case {
    const char* tz;
    TimePoint t;
    // Fractions print with trailing zeros dropped (500ms as .5, 120ms as .12) and not at all when
    // zero; 02:00 UTC on 2024-01-01 at -03:30 falls on the previous day and year.
    std::string_view want;
  } cases[] = {
      {"UTC0", utc(2024, 5, 1, 13, 45, 12), "2024-05-01 13:45:12+00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2024, 5, 1, 11, 45, 12, 500ms), "2024-05-01 13:45:12.5+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2024, 1, 15, 11, 0, 0), "2024-01-15 12:00:00+01:00"},
      {"UTC0", utc(2024, 5, 1, 13, 45, 12, 123456789ns), "2024-05-01 13:45:12.123456789+00:00"},
      {"UTC0", utc(2024, 5, 1, 13, 45, 12, 120ms), "2024-05-01 13:45:12.12+00:00"},
      {"UTC0", utc(2024, 5, 1, 13, 45, 12, 1ns), "2024-05-01 13:45:12.000000001+00:00"},
      {"<-0330>3:30", utc(2024, 1, 1, 2, 0, 0), "2023-12-31 22:30:00-03:30"},
      {"<-05>5", utc(2024, 3, 1, 4, 59, 59, 999ms), "2024-02-29 23:59:59.999-05:00"},
      {"UTC0", utc(1969, 12, 31, 23, 59, 59, 750ms), "1969-12-31 23:59:59.75+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const ScopedTz tz(c.tz);
    EXPECT_EQ(formatTimestamp(c.t), c.want);
    // The formatted text must parse back to exactly the original instant, fraction included.
    const auto back = parseTimestamp(c.want);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.t);
  }
}

// All four texts must give 11:45:12.5 UTC: 'T' and 'Z' are accepted, a text without an offset
// gives the UTC instant, the offset may lack its colon, and fraction digits beyond nanoseconds are
// dropped.
TEST(Timestamp, ParsesOtherCommonForms) {
  const TimePoint want = utc(2024, 5, 1, 11, 45, 12, 500ms);
  for (const std::string_view text : {"2024-05-01T11:45:12.5Z", "2024-05-01 11:45:12.5", "2024-05-01 13:45:12.5+0200",
                                      "2024-05-01 11:45:12.5000000001+00:00"}) {
    SCOPED_TRACE(text);
    const auto got = parseTimestamp(text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
}

// Each text fails with one message quoting the input: missing parts, out-of-range month, day or
// hour, an empty fraction, offset hours alone, trailing text, a one-digit month and a space before
// the offset.
TEST(Timestamp, RejectsMalformedText) {
  for (const std::string_view text :
       {"", "2024-05-01", "2024-05-01 13:45", "2024-13-01 00:00:00+00:00", "2023-02-29 00:00:00+00:00",
        "2024-05-01 24:00:00+00:00", "2024-05-01 13:45:12.+00:00", "2024-05-01 13:45:12+02",
        "2024-05-01 13:45:12+02:00x", "2024-5-01 13:45:12+00:00", "2024-05-01 13:45:12 +00:00"}) {
    SCOPED_TRACE(text);
    const auto got = parseTimestamp(text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "parsing timestamp \"" + std::string(text) + "\": invalid format");
  }
}

}  // namespace
}  // namespace kolv::database
