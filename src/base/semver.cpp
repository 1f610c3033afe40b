/*
 * Reads version text in one pass and defines two orders over the result. Parsing drives a cursor
 * through three numbers and then the optional identifier lists after "-" and "+", and the first
 * failure ends it. The precedence order compares the numbers and then the pre-release; the full
 * order calls it first and looks at build metadata only on a tie. Both orders share one identifier
 * comparison, which splits the stored text again at its dots and counts on parsing to have refused
 * empty identifiers.
 */
#include "base/semver.h"

#include <algorithm>
#include <vector>

namespace pelmora {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// True for an empty string as well; identifiers() refuses empty pieces before it asks.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_digit);
}

std::string describe(char c) {
  // Where char is signed, a byte from 0x80 up would be negative and index outside `digits`. A line
  // feed comes out as "byte 0x0a".
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F) return std::string("'") + c + "'";
  static constexpr char digits[] = "0123456789abcdef";
  return std::string("byte 0x") + digits[byte >> 4] + digits[byte & 0xF];
}

std::unexpected<Error> bad(std::string message) {
  return fail(ErrorKind::InvalidInput, std::move(message));
}

class Reader {
public:
  explicit Reader(std::string_view text) : text_(text) {}

  [[nodiscard]] bool at_end() const { return pos_ == text_.size(); }
  [[nodiscard]] char peek() const { return text_[pos_]; }
  void skip() { ++pos_; }

  Result<std::uint64_t> number(std::string_view what) {
    if (at_end()) return bad("unexpected end of input while parsing " + std::string(what));
    if (!is_digit(peek()))
      return bad("unexpected character " + describe(peek()) + " while parsing " +
                 std::string(what));
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    while (!at_end() && is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      // Tests before multiplying, as unsigned overflow would wrap silently. At 1844674407370955161
      // a next digit of 5 still fits and reaches the maximum, while 6 is refused.
      if (value > (UINT64_MAX - digit) / 10)
        return bad("value of " + std::string(what) + " exceeds the largest 64-bit number");
      value = value * 10 + digit;
      skip();
    }
    // Checked once the whole run of digits is read, so a lone "0" passes and "01" fails.
    if (pos_ - start > 1 && text_[start] == '0')
      return bad("invalid leading zero in " + std::string(what));
    return value;
  }

  Status dot(std::string_view after, std::string_view next) {
    if (at_end()) return bad("unexpected end of input while parsing " + std::string(next));
    if (peek() != '.')
      return bad("unexpected character " + describe(peek()) + " after " + std::string(after));
    skip();
    return {};
  }

  // Dot-separated identifiers up to the end, or up to "+" for a pre-release.
  Result<std::string> identifiers(std::string_view what, bool pre_release) {
    const std::size_t start = pos_;
    std::size_t segment = pos_;
    for (;;) {
      // A "+" ends only a pre-release. Within build metadata it reaches the character check below
      // and fails, as in "1.0.0+a+b".
      const bool ends = at_end() || (pre_release && peek() == '+');
      if (ends || peek() == '.') {
        const auto piece = text_.substr(segment, pos_ - segment);
        // Catches "1.0.0-", "a..b" and a trailing dot alike, because the end of the list closes a
        // piece just as a dot does.
        if (piece.empty()) return bad("empty identifier segment in " + std::string(what));
        // "0" and "0a1" pass, "007" does not; build metadata may keep its zeros.
        if (pre_release && piece.size() > 1 && piece[0] == '0' && all_digits(piece))
          return bad("invalid leading zero in " + std::string(what));
        if (ends) break;
        skip();
        segment = pos_;
        continue;
      }
      if (!is_identifier_char(peek()))
        return bad("unexpected character " + describe(peek()) + " in " + std::string(what));
      skip();
    }
    // A "+" that ended the list stays unread, so parse() can find it and start the build metadata.
    return std::string(text_.substr(start, pos_ - start));
  }

private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  // No text means no identifiers; the loop below would give one empty part instead.
  if (s.empty()) return parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == s.npos ? s.npos : dot - start));
    if (dot == s.npos) return parts;
    start = dot + 1;
  }
}

// Numeric identifiers by value: with leading zeros stripped, the longer is larger, then the text
// decides; equal values with more leading zeros rank higher (only build metadata may have them).
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    // For all zeros the search returns npos, which substr() would throw on; the clamp makes "000"
    // an empty string.
    return s.substr(std::min(s.find_first_not_of('0'), s.size()));
  };
  // Works on text because identifiers have no size limit and may not fit an integer. "9" is below
  // "10" by length; "010" and "10" tie in value, and then the longer text ranks higher.
  const auto va = strip(a);
  const auto vb = strip(b);
  if (auto c = va.size() <=> vb.size(); c != 0) return c;
  if (auto c = va <=> vb; c != 0) return c;
  return a.size() <=> b.size();
}

// The first differing pair decides: "alpha.1" is below "alpha.beta" because a number ranks below a
// word. If no pair differs, the count does, so "alpha" is below "alpha.1".
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const auto left = split(a);
  const auto right = split(b);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    const bool na = all_digits(left[i]);
    const bool nb = all_digits(right[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb)
      c = compare_numeric(left[i], right[i]);
    else if (na != nb)
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    else
      c = left[i] <=> right[i];
    if (c != 0) return c;
  }
  return left.size() <=> right.size();
}

} // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  if (text.empty()) return bad("empty string, expected a semantic version");
  Reader in(text);
  SemVer v;
  auto major = in.number("major version number");
  if (!major) return fail(major.error());
  if (auto s = in.dot("major version number", "minor version number"); !s) return fail(s.error());
  auto minor = in.number("minor version number");
  if (!minor) return fail(minor.error());
  if (auto s = in.dot("minor version number", "patch version number"); !s) return fail(s.error());
  auto patch = in.number("patch version number");
  if (!patch) return fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  // The pre-release must be tried before the build metadata: in "1.0.0+a-b" the hyphen is part of
  // the build text.
  if (!in.at_end() && in.peek() == '-') {
    in.skip();
    auto pre = in.identifiers("pre-release identifier", true);
    if (!pre) return fail(pre.error());
    v.pre = std::move(*pre);
  }
  if (!in.at_end() && in.peek() == '+') {
    in.skip();
    auto build = in.identifiers("build metadata", false);
    if (!build) return fail(build.error());
    v.build = std::move(*build);
  }
  if (!in.at_end())
    return bad("unexpected character " + describe(in.peek()) + " after patch version number");
  return v;
}

std::string SemVer::to_string() const {
  std::string text =
      std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  if (!pre.empty()) text += '-' + pre;
  if (!build.empty()) text += '+' + build;
  return text;
}

std::strong_ordering precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Compares the two flags, and true is above false: 1.0.0 has no pre-release and ranks above
  // 1.0.0-rc. Two releases compare equal.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  return compare_identifiers(a.pre, b.pre);
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = precedence(a, b); c != 0) return c;
  // The operands are swapped compared with the pre-release rule, since here the empty side ranks
  // lower: 1.0.0 is below 1.0.0+1.
  if (a.build.empty() || b.build.empty()) return b.build.empty() <=> a.build.empty();
  return compare_identifiers(a.build, b.build);
}

} // namespace pelmora
