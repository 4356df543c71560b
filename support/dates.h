// Date formats, blank date pictures, the century window and the date check.
#pragma once

#include <cstdint>
#include <string_view>

#include "support/short_string.h"

namespace zorva {

using TDateText = ShortString<10>;

TDateText DatePicture(uint8_t format);
uint16_t CenturyFor(std::string_view yy);
ShortString<2> CenturyDigits(std::string_view yy);
ShortString<4> ExpandYear(const ShortString<4>& year);
bool IsLeapYear(int32_t year);
void AmericanToFormat(TDateText& date);
void FormatToAmerican(TDateText& date);
bool CheckDateText(TDateText& date);

// Day numbers of the proleptic Gregorian calendar: days since 1970-01-01, and back.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d);
void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d);

}  // namespace zorva
