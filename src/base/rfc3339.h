#pragma once
// RFC 3339 date-times with their UTC offset ("2024-05-01T12:30:00.5+02:00").

#include "base/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace pelmora {

struct DateTime {
  int year = 1970; // 0 to 9999
  int month = 1;   // 1 to 12
  int day = 1;     // 1 to the month's length
  int hour = 0;
  int minute = 0;
  int second = 0;               // 60 only for a leap second at 23:59:60 UTC on a month's last day
  std::uint32_t nanosecond = 0; // the fraction; digits past the ninth are dropped
  int offset_minutes = 0;       // local time minus UTC; "Z" and "-00:00" read as 0

  // Reads the date-time production of RFC 3339: full-date "T" full-time, with "T" and "Z" in
  // either case, a fraction of one digit or more, and an offset "Z" or +hh:mm/-hh:mm. Every field
  // is range-checked (days per month with leap years). Fails with InvalidInput and a message that
  // names the part that is wrong.
  static Result<DateTime> parse(std::string_view text);

  // RFC 3339 text: "Z" for a zero offset, the fraction without trailing zeros (none when zero).
  [[nodiscard]] std::string to_string() const;

  // Seconds since the Unix epoch of the instant (a leap second counts as the next one's start).
  [[nodiscard]] std::int64_t unix_seconds() const;

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

} // namespace pelmora
