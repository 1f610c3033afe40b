#include "base/rfc3339.h"

#include <gtest/gtest.h>

namespace pelmora {
namespace {

// Instants from Python's datetime (floor of the timestamp); examples from RFC 3339 section 5.8.
TEST(Rfc3339, ReadsDateTimesWithTheirOffsets) {
  struct Case {
    std::string_view text;
    std::int64_t unix_seconds;
    std::uint32_t nanosecond;
    int offset_minutes;
    std::string_view written;
  };
  const Case cases[] = {
      {"1985-04-12T23:20:50.52Z", 482196050, 520000000, 0, "1985-04-12T23:20:50.52Z"},
      {"1996-12-19T16:39:57-08:00", 851042397, 0, -480, "1996-12-19T16:39:57-08:00"},
      {"1937-01-01T12:00:27.87+00:20", -1041337173, 870000000, 20, "1937-01-01T12:00:27.87+00:20"},
      {"1990-12-31T23:59:60Z", 662688000, 0, 0, "1990-12-31T23:59:60Z"},
      {"1990-12-31T15:59:60-08:00", 662688000, 0, -480, "1990-12-31T15:59:60-08:00"},
      {"2024-02-29T23:59:59+13:59", 1709200859, 0, 839, "2024-02-29T23:59:59+13:59"},
      {"2000-03-01T00:00:00-23:59", 951955140, 0, -1439, "2000-03-01T00:00:00-23:59"},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0, "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0, "9999-12-31T23:59:59Z"},
      // Case-insensitive "T" and "Z"; "-00:00" and "+00:00" are zero offsets.
      {"2020-01-01t00:00:00z", 1577836800, 0, 0, "2020-01-01T00:00:00Z"},
      {"2020-01-01T00:00:00-00:00", 1577836800, 0, 0, "2020-01-01T00:00:00Z"},
      {"2020-01-01T00:00:00.123456789123+00:00", 1577836800, 123456789, 0,
       "2020-01-01T00:00:00.123456789Z"},
      {"2020-01-01T00:00:00.000Z", 1577836800, 0, 0, "2020-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = DateTime::parse(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().message;
    EXPECT_EQ(t->unix_seconds(), c.unix_seconds);
    EXPECT_EQ(t->nanosecond, c.nanosecond);
    EXPECT_EQ(t->offset_minutes, c.offset_minutes);
    EXPECT_EQ(t->to_string(), c.written);
    EXPECT_EQ(DateTime::parse(t->to_string()).value(), *t); // what is written reads back the same
  }
}

TEST(Rfc3339, RefusesWhatIsNotAnRfc3339DateTime) {
  struct Case {
    std::string_view text;
    std::string_view reason;
  };
  const Case cases[] = {
      {"", "the year must be four digits"},
      {"2024-05-01", "expected 'T' between the date and the time"},
      {"2024-05-01 12:00:00Z", "expected 'T' between the date and the time"},
      {"2024-05-01T12:00:00", "expected an offset, 'Z' or +hh:mm or -hh:mm"},
      {"2024-05-01T12:00Z", "expected ':' after the minute"},
      {"24-05-01T12:00:00Z", "the year must be four digits"},
      {"2024/05-01T12:00:00Z", "expected '-' after the year"},
      {"2024-5-01T12:00:00Z", "the month must be two digits"},
      {"2024-00-01T12:00:00Z", "the month is out of range"},
      {"2024-13-01T12:00:00Z", "the month is out of range"},
      {"2024-04-31T12:00:00Z", "the day is out of range"},
      {"2023-02-29T12:00:00Z", "the day is out of range"},
      {"1900-02-29T12:00:00Z", "the day is out of range"},
      {"2024-05-00T12:00:00Z", "the day is out of range"},
      {"2024-05-01T24:00:00Z", "the hour is out of range"},
      {"2024-05-01T12:60:00Z", "the minute is out of range"},
      {"2024-05-01T12:00:61Z", "the second is out of range"},
      {"2024-05-01T12:00:00.Z", "the fraction of a second must have a digit"},
      {"2024-05-01T12:00:00+0200", "the offset must be +hh:mm or -hh:mm"},
      {"2024-05-01T12:00:00+2:00", "the offset must be +hh:mm or -hh:mm"},
      {"2024-05-01T12:00:00+24:00", "the offset is out of range"},
      {"2024-05-01T12:00:00+01:60", "the offset is out of range"},
      {"2024-05-01T12:00:00Z ", "unexpected text after the offset"},
      {"2024-05-01T12:00:00ZZ", "unexpected text after the offset"},
      {" 2024-05-01T12:00:00Z", "the year must be four digits"},
      {"+2024-05-01T12:00:00Z", "the year must be four digits"},
      // A leap second only as the last second of a month in UTC.
      {"1990-12-31T23:59:60+01:00",
       "a leap second must fall at 23:59:60 UTC on the last day of a month"},
      {"1990-12-30T23:59:60Z",
       "a leap second must fall at 23:59:60 UTC on the last day of a month"},
      {"1990-12-31T23:58:60Z",
       "a leap second must fall at 23:59:60 UTC on the last day of a month"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = DateTime::parse(c.text);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message, "invalid RFC 3339 date-time: " + std::string(c.reason));
    EXPECT_EQ(t.error().kind, ErrorKind::InvalidInput);
  }
}

} // namespace
} // namespace pelmora
