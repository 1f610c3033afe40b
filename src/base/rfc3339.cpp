/*
 * Turns date-time text into range-checked fields, and turns those back into text or a count of
 * seconds. Parsing walks the text once from left to right through a cursor and returns at the
 * first part that is wrong. Two inverse conversions between a calendar date and a day number carry
 * the arithmetic: parsing uses both to place a leap second in UTC, and the epoch count uses one.
 * Formatting and the epoch count check nothing, so they rely on fields within the ranges that
 * parsing enforces.
 */
#include "base/rfc3339.h"

namespace pelmora {
namespace {

std::unexpected<Error> bad(std::string_view what) {
  return fail(ErrorKind::InvalidInput, "invalid RFC 3339 date-time: " + std::string(what));
}

bool is_leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` indexes the table, so it must be 1 to 12; parse() checks the month before it asks for
// the length.
int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Counts years from March, which puts the leap day at the year's end; January and February
  // belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 becomes y = -1, which gives era -1 and
  // yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // The 153/5 term gives the days before a month counted from March: for May it is (153 * 2 + 2) /
  // 5 = 61, March's 31 plus April's 30.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01.
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. Without that, day 146096, the last of the
  // 400-year cycle, would give year 400 instead of 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula above: doy 61 gives (305 + 2) / 153 = 2, which is May, and the day
  // comes out as 61 - 61 + 1 = 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

class Reader {
public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Exactly `count` ASCII digits.
  bool digits(int count, int& out) {
    // The position never passes the end, so the subtraction cannot wrap. On failure neither the
    // position nor `out` changes.
    if (text_.size() - pos_ < static_cast<std::size_t>(count)) return false;
    int value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[pos_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(count);
    out = value;
    return true;
  }
  bool literal(char expected, bool any_case = false) {
    if (pos_ == text_.size()) return false;
    char c = text_[pos_];
    // Only the input is lowered, so with `any_case` the caller must pass `expected` in lower case.
    if (any_case && c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != expected) return false;
    ++pos_;
    return true;
  }
  [[nodiscard]] bool at_end() const { return pos_ == text_.size(); }
  // Needs a character left; callers test at_end() first.
  [[nodiscard]] char peek() const { return text_[pos_]; }
  void skip() { ++pos_; }

private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Holds for 0 to 99 only; other values give characters that are not digits.
std::string two(int v) {
  return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
}

} // namespace

Result<DateTime> DateTime::parse(std::string_view text) {
  Reader in(text);
  DateTime t;
  if (!in.digits(4, t.year)) return bad("the year must be four digits");
  if (!in.literal('-')) return bad("expected '-' after the year");
  if (!in.digits(2, t.month)) return bad("the month must be two digits");
  if (t.month < 1 || t.month > 12) return bad("the month is out of range");
  if (!in.literal('-')) return bad("expected '-' after the month");
  if (!in.digits(2, t.day)) return bad("the day must be two digits");
  if (t.day < 1 || t.day > days_in_month(t.year, t.month)) return bad("the day is out of range");
  if (!in.literal('t', true)) return bad("expected 'T' between the date and the time");
  if (!in.digits(2, t.hour)) return bad("the hour must be two digits");
  if (t.hour > 23) return bad("the hour is out of range");
  if (!in.literal(':')) return bad("expected ':' after the hour");
  if (!in.digits(2, t.minute)) return bad("the minute must be two digits");
  if (t.minute > 59) return bad("the minute is out of range");
  if (!in.literal(':')) return bad("expected ':' after the minute");
  if (!in.digits(2, t.second)) return bad("the second must be two digits");
  if (t.second > 60) return bad("the second is out of range");
  if (in.literal('.')) {
    int digits = 0;
    while (!in.at_end() && in.peek() >= '0' && in.peek() <= '9') {
      // Nine digits fit in 32 bits. Later ones are still consumed and counted, but no longer
      // change the value.
      if (digits < 9)
        t.nanosecond = t.nanosecond * 10 + static_cast<std::uint32_t>(in.peek() - '0');
      ++digits;
      in.skip();
    }
    if (digits == 0) return bad("the fraction of a second must have a digit");
    // Scales a short fraction to nanoseconds: ".5" is read as 5 and multiplied by ten eight times,
    // giving 500000000.
    for (int i = digits; i < 9; ++i)
      t.nanosecond *= 10;
  }
  if (in.literal('z', true)) {
    t.offset_minutes = 0;
  } else if (!in.at_end() && (in.peek() == '+' || in.peek() == '-')) {
    const int sign = in.peek() == '-' ? -1 : 1;
    in.skip();
    int hours = 0;
    int minutes = 0;
    if (!in.digits(2, hours) || !in.literal(':') || !in.digits(2, minutes))
      return bad("the offset must be +hh:mm or -hh:mm");
    if (hours > 23 || minutes > 59) return bad("the offset is out of range");
    // The sign covers hours and minutes alike: "-05:30" gives -330.
    t.offset_minutes = sign * (hours * 60 + minutes);
  } else {
    return bad("expected an offset, 'Z' or +hh:mm or -hh:mm");
  }
  if (!in.at_end()) return bad("unexpected text after the offset");
  // This check waits until the offset is known: 2017-01-01T00:59:60+01:00 is valid because it is
  // 23:59:60 UTC on 31 December.
  if (t.second == 60) {
    // A leap second is the last second of a month in UTC.
    const std::int64_t minute_utc =
        days_from_civil(t.year, t.month, t.day) * 1440 + t.hour * 60 + t.minute - t.offset_minutes;
    // Rounds down before 1970 as well: minute -1 belongs to day -1, as its minute 1439.
    const std::int64_t days = minute_utc >= 0 ? minute_utc / 1440 : (minute_utc - 1439) / 1440;
    const auto utc = civil_from_days(days);
    const bool last_minute = minute_utc - days * 1440 == 1439;
    if (!last_minute || utc.day != days_in_month(static_cast<int>(utc.year), utc.month))
      return bad("a leap second must fall at 23:59:60 UTC on the last day of a month");
  }
  return t;
}

std::string DateTime::to_string() const {
  std::string text = two(year / 100) + two(year % 100) + '-' + two(month) + '-' + two(day) + 'T' +
                     two(hour) + ':' + two(minute) + ':' + two(second);
  if (nanosecond != 0) {
    std::string fraction = std::to_string(nanosecond);
    // Restores the leading zeros before the trailing ones go: 5000000 becomes "005000000" and then
    // ".005".
    fraction.insert(0, 9 - fraction.size(), '0');
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += '.' + fraction;
  }
  if (offset_minutes == 0) return text + 'Z';
  // The sign is taken off first because division and remainder of a negative number would hand
  // two() negative values.
  const int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return text + (offset_minutes < 0 ? '-' : '+') + two(magnitude / 60) + ':' + two(magnitude % 60);
}

// The offset is subtracted because it is local time minus UTC: 01:00:00+01:00 on 1970-01-01 gives
// 3600 - 3600 = 0.
std::int64_t DateTime::unix_seconds() const {
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
         static_cast<std::int64_t>(offset_minutes) * 60;
}

} // namespace pelmora
