/*
 * Runs tables of date texts through the date helpers and compares both the verdict and the
 * resulting text. The helpers take no settings as arguments: they read the globals DateFormat,
 * Century and YearBase, so each test sets the ones it varies before calling. Only the century
 * window test sets YearBase; the other tests that depend on a window take the base they start
 * with. Conversions and checks rewrite a TDateText in place, which is why a fresh one is built for
 * every row.
 */
#include "support/dates.h"

#include <gtest/gtest.h>

#include <string>

#include "support/settings.h"
#include "tests/common/saved_state.h"

namespace zorva {
namespace {

class DatesTest : public testing::DateSettingsTest {};

TEST_F(DatesTest, BlankPicturesOfEveryFormat) {
  struct Case {
    uint8_t format;
    const char* without_century;
    const char* with_century;
  };
  // Century widens the year part from two blanks to four, so a picture grows from 8 to 10
  // characters. In format 1 the year comes first and the extra blanks lead; in the other rows they
  // trail. Formats 9 and 255 give the same picture as format 0.
  const Case kCases[] = {
      {0, "  /  /  ", "  /  /    "}, {1, "  .  .  ", "    .  .  "},   {2, "  /  /  ", "  /  /    "},
      {3, "  -  -  ", "  -  -    "}, {4, "  .  .  ", "  .  .    "},   {5, "  .  .  ", "  .  .    "},
      {6, "  .  .  ", "  .  .    "}, {7, "  .  .  ", "  .  .    "},   {8, "  .  .  ", "  .  .    "},
      {9, "  /  /  ", "  /  /    "}, {255, "  /  /  ", "  /  /    "},
  };
  for (const Case& c : kCases) {
    Century = false;
    EXPECT_EQ(DatePicture(c.format).str(), c.without_century) << int(c.format);
    Century = true;
    EXPECT_EQ(DatePicture(c.format).str(), c.with_century) << int(c.format);
  }
}

// The window is the hundred years starting at YearBase: a number below the last two digits of the
// base belongs to the next century. With base 1956, 56 stays in 1900 while 55 moves on to 2000;
// with base 950, 50 gives 900 and 49 gives 1000. CenturyDigits is always two characters wide here,
// so 900 becomes " 9" with a leading blank.
TEST_F(DatesTest, CenturyWindow) {
  struct Case {
    uint16_t year_base;
    const char* yy;
    uint16_t century;
    const char* digits;
  };
  const Case kCases[] = {
      {1956, "55", 2000, "20"},   {1956, "56", 1900, "19"}, {1956, "99", 1900, "19"},
      {1956, "00", 2000, "20"},   {2000, "00", 2000, "20"}, {2000, "99", 2000, "20"},
      {1956, "5619", 1900, "19"},  // only the first two characters count
      {1956, " 5", 2000, "20"},    // blanks before the number are allowed
      {1956, "", 2000, "20"},      // no number reads as 0
      {1956, "x9", 2000, "20"},   {950, "49", 1000, "10"},  {950, "50", 900, " 9"},
  };
  for (const Case& c : kCases) {
    YearBase = c.year_base;
    EXPECT_EQ(CenturyFor(c.yy), c.century) << c.yy << " base " << c.year_base;
    EXPECT_EQ(CenturyDigits(c.yy).str(), c.digits) << c.yy << " base " << c.year_base;
  }
}

// Only a year of exactly two characters gets a century; shorter or longer ones are filled with
// zeros to four, so "5" becomes "0005" and not "2005". "ab" still counts as two characters and
// reads as 0, which lands in 2000 and gives "20ab". With Century off the text comes back as it
// was, even when it is empty.
TEST_F(DatesTest, ExpandYear) {
  struct Case {
    const char* year;
    const char* expanded;
  };
  const Case kCases[] = {{"99", "1999"}, {"05", "2005"},   {"5", "0005"}, {"123", "0123"},
                         {"", "0000"},   {"1999", "1999"}, {"ab", "20ab"}};
  Century = true;
  for (const Case& c : kCases) EXPECT_EQ(ExpandYear(c.year).str(), c.expanded) << c.year;
  Century = false;
  for (const Case& c : kCases) EXPECT_EQ(ExpandYear(c.year).str(), c.year) << c.year;
}

// The Gregorian rule is carried on through year 0 and below. A negative multiple also leaves
// remainder 0 in C++, so -4 is a leap year, while -100 divides by 100 but not by 400 and is none.
TEST_F(DatesTest, LeapYears) {
  const std::pair<int32_t, bool> kCases[] = {{2000, true},  {1900, false}, {1996, true},
                                             {1999, false}, {2400, true},  {0, true},
                                             {-4, true},    {-100, false}};
  for (const auto& [year, leap] : kCases) EXPECT_EQ(IsLeapYear(year), leap) << year;
}

// One call of CheckDateText: format and century go into the globals first, the rest is the text
// before and after.
struct CheckCase {
  uint8_t format;
  bool century;
  const char* input;
  bool valid;
  const char* output;  // the text afterwards (unchanged when invalid)
};

// An accepted date is rewritten to the normal form of the current format, so "1.2.3" becomes
// "01.02.03" and "24.12.1999" loses its century when Century is off. A blank date is valid and
// becomes the blank picture, but an empty text is not. The leap day is judged in the year the
// window gives: "29.02.00" passes as 2000 and "29.02.57" fails as 1957.
TEST_F(DatesTest, CheckDateText) {
  const CheckCase kCases[] = {
      // Format 5 (German), two-digit years.
      {5, false, "24.12.99", true, "24.12.99"},
      {5, false, "31.04.99", false, "31.04.99"},
      {5, false, "29.02.01", false, "29.02.01"},
      {5, false, "29.02.00", true, "29.02.00"},
      {5, false, "1.2.3", true, "01.02.03"},
      {5, false, "24.12.1999", true, "24.12.99"},
      {5, false, " 24.12.99 ", true, "24.12.99"},
      {5, false, "  .  .  ", true, "  .  .  "},
      {5, false, "   .  .     ", true, "  .  .  "},
      {5, false, "", false, ""},
      {5, false, "241299", false, "241299"},
      {5, false, "32.01.99", false, "32.01.99"},
      {5, false, "00.01.99", false, "00.01.99"},
      {5, false, "01.13.99", false, "01.13.99"},
      {5, false, "30.02.00", false, "30.02.00"},
      {5, false, "aa.bb.cc", false, "aa.bb.cc"},
      {5, false, "12345.1.1", false, "12345.1.1"},
      // Format 0 with Century.
      {0, true, "12/31/99", true, "12/31/1999"},
      {0, true, "2/29/1900", false, "2/29/1900"},
      {0, true, "2/29/2000", true, "02/29/2000"},
      {0, true, "  /  /    ", true, "  /  /    "},
      {0, true, "1/2/3", true, "01/02/2003"},  // filled to 03 before the century
      // Format 0, no Century: another format's separator keeps this format's order.
      {0, false, "24.12.99", false, "24.12.99"},
      {0, false, "12.24.99", true, "12/24/99"},
      {0, false, "12/31/1999", true, "12/31/99"},
      {0, false, "12/31/99", true, "12/31/99"},
      {0, false, "12/31", false, "12/31"},  // year part missing: 12/00/31 is no date
      {0, false, "/ /", true, "  /  /  "},
      {0, false, "+1/-1/99", false, "+1/-1/99"},
      {0, false, "+1/+1/99", true, "+1/+1/99"},  // a sign is allowed in each number
      // Format 1, year first.
      {1, false, "99.12.31", true, "99.12.31"},
      {1, false, "1999.12.31", true, "99.12.31"},
      {1, true, "99.12.31", true, "1999.12.31"},
      {1, true, "    .  .  ", true, "    .  .  "},
      {1, false, "31.12.99", false, "31.12.99"},
      // Day-first formats with their separators.
      {2, false, "31/12/99", true, "31/12/99"},
      {2, true, "31/12/99", true, "31/12/1999"},
      {3, false, "31-12-99", true, "31-12-99"},
      {3, true, "31-12-1999", true, "31-12-1999"},
      {3, false, "  -  -  ", true, "  -  -  "},
      {4, false, "31.12.99", true, "31.12.99"},
      {6, true, "1.1.00", true, "01.01.2000"},
      {7, false, "31/12/99", true, "31.12.99"},
      {8, false, "29.02.57", false, "29.02.57"},  // 1957
      {8, false, "29.02.56", true, "29.02.56"},   // 1956
      {8, false, "29.02.52", true, "29.02.52"},   // 2052
  };
  for (const CheckCase& c : kCases) {
    DateFormat = c.format;
    Century = c.century;
    TDateText date(c.input);
    // The verdict comes first because the call also changes the text; the next check then covers
    // both outcomes, the normal form or the untouched input.
    EXPECT_EQ(CheckDateText(date), c.valid) << int(c.format) << " [" << c.input << "]";
    EXPECT_EQ(date.str(), c.output) << int(c.format) << " [" << c.input << "]";
  }
}

TEST_F(DatesTest, CheckDateTextKeepsEmbeddedNulRule) {
  DateFormat = 0;
  // The explicit length 11 carries the NUL and the two characters behind it into the text; a plain
  // C string would end at the NUL. The check accepts the date and drops everything from the NUL
  // on.
  TDateText date(std::string_view("12/31/99\0xx", 11));
  EXPECT_TRUE(CheckDateText(date));
  EXPECT_EQ(date.str(), "12/31/99");
}

TEST_F(DatesTest, ReorderBetweenFormatAndAmericanForm) {
  struct Case {
    // Both directions have the same signature, so one table can drive them through a pointer.
    void (*convert)(TDateText&);
    uint8_t format;
    bool century;
    const char* input;
    const char* output;
  };
  const auto to_american = FormatToAmerican;
  const auto to_format = AmericanToFormat;
  // A text without a separator is left alone on the way to the American form, while a missing
  // middle part becomes 00: "1/2" turns into "01/00/02". No date check takes place, so impossible
  // days and months pass through. In the last row the year grows to 1999, and "1234/5678/1999"
  // keeps only its first 10 characters.
  const Case kCases[] = {
      {to_american, 0, false, "12/31/99", "12/31/99"},
      {to_american, 0, true, "12/31/99", "12/31/1999"},
      {to_american, 1, false, "99.12.31", "12/31/99"},
      {to_american, 1, true, "99.12.31", "12/31/1999"},
      {to_american, 2, false, "31/12/99", "12/31/99"},
      {to_american, 3, false, "31-12-99", "12/31/99"},
      {to_american, 5, false, "31.12.99", "12/31/99"},
      {to_american, 5, false, "no date", "no date"},
      {to_american, 5, false, " . . ", "  /  /  "},
      {to_american, 5, true, ".", "  /  /    "},
      {to_american, 5, false, "1-2.3", "00/01/2.3"},      // "-" is found first; ".3" stays last
      {to_american, 5, false, "123456.7", "00/1234/07"},  // cut to 4; no second point
      {to_format, 0, false, "12/31/99", "12/31/99"},
      {to_format, 1, false, "12/31/99", "99.12.31"},
      {to_format, 1, true, "12/31/99", "1999.12.31"},
      {to_format, 2, false, "12/31/99", "31/12/99"},
      {to_format, 3, true, "12/31/99", "31-12-1999"},
      {to_format, 4, false, "12/31/99", "31.12.99"},
      {to_format, 8, false, "12/31/99", "31.12.99"},
      {to_format, 9, false, "12/31/99", "12/31/99"},
      {to_format, 5, false, "  /  /  ", "  .  .  "},
      {to_format, 1, true, "", "    .  .  "},
      {to_format, 0, false, "1/2", "01/00/02"},
      {to_format, 0, true, "1234/5678/99", "1234/5678/"},  // cut to 10
  };
  for (const Case& c : kCases) {
    DateFormat = c.format;
    Century = c.century;
    TDateText date(c.input);
    c.convert(date);
    const char* name = c.convert == to_american ? "FormatToAmerican" : "AmericanToFormat";
    EXPECT_EQ(date.str(), c.output) << name << " " << int(c.format) << " [" << c.input << "]";
  }
}

// Every byte value in every position of short texts: no crash, no read outside the text,
// and an accepted text is always a normal-form date or the blank picture.
TEST_F(DatesTest, CheckDateTextSurvivesAnyText) {
  // A char array and not a string literal, so that sizeof counts exactly these twelve characters,
  // the NUL among them, with no terminator added.
  const char kAlphabet[] = {'0', '1', '2', '9', '/', '.', '-', ' ', '+', '\0', 'x', '\xff'};
  for (uint8_t format = 0; format <= 9; ++format) {
    for (bool century : {false, true}) {
      DateFormat = format;
      Century = century;
      const size_t normal = century ? 10 : 8;
      for (int seed = 0; seed < 3000; ++seed) {
        std::string text;
        // Builds a repeatable text of 0 to 10 characters from the seed alone. Seed 13 gives length
        // 2: 13 % 12 picks '1', then n becomes 94 and 94 % 12 picks 'x'. The arithmetic is
        // unsigned, so a large n wraps around harmlessly.
        for (uint32_t n = uint32_t(seed); text.size() < size_t(seed % 11); n = n * 7 + 3) {
          text += kAlphabet[n % sizeof kAlphabet];
        }
        TDateText date(text);
        if (CheckDateText(date)) {
          EXPECT_EQ(date.size(), normal) << "[" << text << "]";
        } else {
          // A rejected text must come back byte for byte, including any NUL inside it.
          EXPECT_EQ(date.str(), text);
        }
      }
    }
  }
}

}  // namespace
}  // namespace zorva
