/*
 * Converts date texts between the layout chosen by DateFormat and the American month/day/year
 * order, checks them, and turns calendar dates into day numbers and back. FormatToAmerican and
 * AmericanToFormat both split a text into three parts, pad them and put them together in the other
 * order; CheckDateText validates the American form and then returns to the format. DateFormat,
 * Century and YearBase are globals read at each call, so a text has to be read under the settings
 * it was written with. The two day-number routines use none of them.
 */
#include "support/dates.h"

#include <charconv>
#include <string>

#include "support/settings.h"
#include "support/strings.h"

namespace zorva {

namespace {

constexpr size_t kPartLimit = 4;    // each part of a split date is cut to 4 characters
constexpr size_t kPartMinimum = 2;  // and filled with "0" in front to at least 2
constexpr size_t kShortDateLength = 8;
constexpr size_t kLongDateLength = 10;
constexpr int32_t kNumberCap = 1000000;  // date parts are at most 4 characters long

char SeparatorOf(uint8_t format) {
  if (format == 3) return '-';
  if (format >= 1 && format <= 8 && format != 2) return '.';
  return '/';
}

// A whole decimal number: blanks before it and a sign allowed, nothing after the digits.
bool ReadWholeNumber(std::string_view text, int32_t& value) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return false;
  int32_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    // Digits beyond the cap are still checked but no longer added, so a long number cannot
    // overflow: "123456789" stops at 1234567.
    if (magnitude < kNumberCap) magnitude = magnitude * 10 + (text[i] - '0');
  }
  value = negative ? -magnitude : magnitude;
  return true;
}

struct DateParts {
  std::string part[3];
  bool AllEmpty() const { return part[0].empty() && part[1].empty() && part[2].empty(); }
};

// Splits at `separator` into three trimmed parts of at most 4 characters; a part whose
// separator is missing stays empty, and the rest of the text is the third part.
DateParts SplitDate(std::string_view text, char separator) {
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  DateParts parts;
  for (int i = 0; i < 2; ++i) {
    const size_t at = text.find(separator);
    // Nothing is consumed when the separator is missing, so the rest goes to the last part:
    // "12/31" gives "12", an empty part and "31".
    if (at == std::string_view::npos) continue;
    parts.part[i] = TrimBoth(text.substr(0, at)).substr(0, kPartLimit);
    text.remove_prefix(at + 1);
  }
  parts.part[2] = TrimBoth(text).substr(0, kPartLimit);
  return parts;
}

void FillParts(DateParts& parts) {
  for (std::string& part : parts.part) {
    // An empty part becomes "00", so callers test AllEmpty before filling.
    if (part.size() < kPartMinimum) part.insert(0, kPartMinimum - part.size(), '0');
  }
}

std::string ExpandYearText(const std::string& year) { return ExpandYear(year).str(); }

}  // namespace

// The blank date of a format: ten characters with Century on, eight without. Format 1 puts the
// year first; format 3 without Century gives "  -  -  ".
TDateText DatePicture(uint8_t format) {
  const std::string year_blanks(Century ? 4 : 2, ' ');
  if (format == 1) return year_blanks + ".  .  ";
  const char separator = SeparatorOf(format);
  std::string picture = "  ";
  picture += separator;
  picture += "  ";
  picture += separator;
  return picture + year_blanks;
}

uint16_t CenturyFor(std::string_view yy) {
  int32_t value = 0;
  if (!ReadWholeNumber(yy.substr(0, 2), value)) value = 0;
  // YearBase starts a window of a hundred years: with 1950, "50" to "99" belong to 1900 and "00"
  // to "49" to 2000. Text that is no number counts as 0.
  uint16_t century = uint16_t(YearBase / 100 * 100);
  if (value < YearBase % 100) century = uint16_t(century + 100);
  return century;
}

// Without a temporary string: BufferToRecord calls this for every two-digit year.
ShortString<2> CenturyDigits(std::string_view yy) {
  char digits[8];
  const size_t length =
      size_t(std::to_chars(digits, digits + sizeof digits, CenturyFor(yy)).ptr - digits);
  // Right-aligned in 4 characters, of which the first two count.
  char text[2] = {' ', ' '};
  const size_t blanks = length < 4 ? 4 - length : 0;
  for (size_t i = blanks; i < 2; ++i) text[i] = digits[i - blanks];
  return std::string_view(text, 2);
}

ShortString<4> ExpandYear(const ShortString<4>& year) {
  if (!Century) return year;
  std::string text = year.str();
  // Only a year of exactly two characters gets a century; other short ones are filled with zeros.
  // With Century on and YearBase 1950, "99" becomes "1999" but "5" becomes "0005".
  if (text.size() == 2) text = CenturyDigits(text).str() + text;
  if (text.size() < 4) text.insert(0, 4 - text.size(), '0');
  return text;
}

bool IsLeapYear(int32_t year) { return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0); }

void AmericanToFormat(TDateText& date) {
  DateParts parts = SplitDate(date.view(), '/');
  if (parts.AllEmpty()) {
    date = DatePicture(DateFormat);
    return;
  }
  // Must come before the year is expanded: a year of "5" is first filled to "05" and so gets its
  // century.
  FillParts(parts);
  const std::string& month = parts.part[0];
  const std::string& day = parts.part[1];
  const std::string year = ExpandYearText(parts.part[2]);
  switch (DateFormat) {
    case 1:
      date = year + "." + month + "." + day;
      break;
    case 2:
      date = day + "/" + month + "/" + year;
      break;
    case 3:
      date = day + "-" + month + "-" + year;
      break;
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
      date = day + "." + month + "." + year;
      break;
    default:
      date = month + "/" + day + "/" + year;
      break;
  }
}

void FormatToAmerican(TDateText& date) {
  const std::string_view text = date.view();
  char separator = 0;
  // The separator is taken from the text, but the order of the parts from DateFormat: under format
  // 4, "24.12.1999" and "24/12/1999" both become "12/24/1999".
  for (char candidate : {'/', '-', '.'}) {
    if (text.find(candidate) != std::string_view::npos) {
      separator = candidate;
      break;
    }
  }
  // Text without a separator stays as it is; CheckDateText then refuses it, as it has no slashes
  // in place.
  if (separator == 0) return;
  DateParts parts = SplitDate(text, separator);
  if (parts.AllEmpty()) {
    date = DatePicture(0);
    return;
  }
  FillParts(parts);
  const std::string& a = parts.part[0];
  const std::string& b = parts.part[1];
  const std::string& c = parts.part[2];
  if (DateFormat == 1) {
    date = b + "/" + c + "/" + ExpandYearText(a);
  } else if (DateFormat >= 2 && DateFormat <= 8) {
    date = b + "/" + a + "/" + ExpandYearText(c);
  } else {
    // 0, and values above 8, which AmericanToFormat writes month first as well.
    date = a + "/" + b + "/" + ExpandYearText(c);
  }
}

bool CheckDateText(TDateText& date) {
  // Trimming cuts a blank "  /  /  " to "/  /", which still splits into three empty parts and
  // comes back as the blank picture, so an empty date passes the check.
  TDateText american(TrimBoth(date.view()));
  FormatToAmerican(american);
  std::string text = american.str();
  if (!(american == DatePicture(0))) {
    if (text.size() != kShortDateLength && text.size() != kLongDateLength) return false;
    // The length alone does not prove the layout, since a part may have up to four characters; the
    // fixed positions read below rely on these two slashes.
    if (text[2] != '/' || text[5] != '/') return false;
    int32_t year = 0, month = 0, day = 0;
    if (!ReadWholeNumber(std::string_view(text).substr(6), year) ||
        !ReadWholeNumber(std::string_view(text).substr(0, 2), month) ||
        !ReadWholeNumber(std::string_view(text).substr(3, 2), day)) {
      return false;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    if (month == 2 && day > 29) return false;
    if (day == 31 && (month == 4 || month == 6 || month == 9 || month == 11)) return false;
    // The leap-year test needs the full year: with YearBase 1950, "00" becomes 2000 and 29
    // February is accepted.
    if (text.size() == kShortDateLength) year += CenturyFor(std::string_view(text).substr(6));
    if (!IsLeapYear(year) && month == 2 && day > 28) return false;
    // The century is dropped only after the leap-year test, so 2/29/1900 is judged as 1900 and
    // refused even with Century off.
    if (text.size() == kLongDateLength && !Century) text.erase(6, 2);
  }
  TDateText result(text);
  if (DateFormat != 0) AmericanToFormat(result);
  // Assigned only here, so a refused text leaves the caller's date untouched.
  date = result;
  return true;
}

// Days since 1970-01-01 in the Gregorian calendar, negative before it. Years are counted from 1
// March, which puts the leap day at the end: for 1970-01-01, y is 1969, doy 306 and doe 135080,
// and 4 * 146097 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  // Rounds down for negative years, where plain division would round toward zero: y = -1 gives era
  // -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days before dividing by 365. The last term matters on the
  // final day of an era: 146096 - 100 + 4 - 1 = 145999 gives year 399, not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February, which belong to the next
  // calendar year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2);
}

}  // namespace zorva
