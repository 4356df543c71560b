/*
 * Sets the support core's global settings at start-up and offers heap, date and version helpers on
 * top of the platform calls. StartSupportLayer runs StartUp, which clears the hook tables, derives
 * country formats from the user's language, reads the machine's facts and sets the year base.
 * Results are left in shared globals, so code that reads them depends on start-up having run.
 */
#include "support/settings.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <new>

#include "support/error_codes.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/platform.h"

namespace zorva {
namespace {

constexpr char kFreeNilContext[] = "Attempt to free NIL pointer [FreeMem()]";
constexpr int32_t kLargestBlock = 0x7FFFFFFF;
constexpr uint16_t kUnknownOsVersion = 7;
constexpr uint16_t kYearWindowBack = 70;
constexpr uint8_t kSupportOpenMode = 18;

constexpr uint16_t kPrimaryLanguageMask = 0x03FF;
constexpr uint16_t kSubLanguageShift = 10;

constexpr uint16_t kLanguageGerman = 7;
constexpr uint16_t kLanguageEnglish = 9;
constexpr uint16_t kLanguageSpanish = 10;
constexpr uint16_t kLanguageFrench = 12;
constexpr uint16_t kLanguageItalian = 16;
constexpr uint16_t kLanguageRussian = 25;
constexpr uint16_t kSubLanguageUnitedStates = 1;
constexpr uint16_t kSubLanguageCanadian = 3;

constexpr uint8_t kCountryUs = 0;
constexpr uint8_t kCountryBritish = 2;
constexpr uint8_t kCountryItalian = 3;
constexpr uint8_t kCountryFrench = 4;
constexpr uint8_t kCountryGerman = 5;
constexpr uint8_t kCountrySpanish = 6;
constexpr uint8_t kCountryFrenchCanadian = 7;
constexpr uint8_t kCountryRussian = 8;

constexpr int32_t kUnitKilobytes = 1;
constexpr int32_t kUnitMegabytes = 2;
constexpr size_t kVersionPartLimit = 3;

// Keeps only the first three digits, so 1234 becomes "123". Two parts and the point then take at
// most 3 + 1 + 3 = 7 characters, the size of ShortString<7>. A uint32_t has at most 10 digits, so
// the conversion cannot overrun the buffer.
void AppendVersionPart(std::string& text, uint32_t part) {
  char digits[16];
  const auto converted = std::to_chars(digits, digits + sizeof digits, part);
  size_t count = size_t(converted.ptr - digits);
  if (count > kVersionPartLimit) count = kVersionPartLimit;
  text.append(digits, count);
}

}  // namespace

// The old value of p is overwritten, not freed. Since malloc may return null for 0 bytes, asking
// for 1 keeps an empty request from being taken for exhausted memory.
void GetMem(void*& p, uint16_t size) {
  // A block of 0 bytes is still a block of its own, distinct from none.
  p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
}

void FreeMem(void*& p, uint16_t /*size*/) {
  if (p == nullptr) {
    ReportError(kInvalidMemoryBlock, kFreeNilContext);
    return;
  }
  std::free(p);
  // A second FreeMem through the same variable now reaches the report above instead of freeing
  // twice; other copies of the pointer are not reset.
  p = nullptr;
}

// A fixed figure, not a measurement: GetMem can still throw whatever this returns.
int32_t MemAvailable() { return kLargestBlock; }

uint16_t OsVersion() {
  uint32_t major = 0, minor = 0;
  if (!SystemVersion(major, minor)) return kUnknownOsVersion;
  // Major goes in the low byte and minor in the high byte: 6.1 becomes 0x0106. Each part keeps
  // only its low 8 bits.
  return uint16_t((major & 0xFF) | (minor & 0xFF) << 8);
}

void GetDate(uint16_t& year, uint16_t& month, uint16_t& day, uint16_t& day_of_week) {
  const TLocalDate today = LocalDate();
  year = today.Year;
  month = today.Month;
  day = today.Day;
  day_of_week = today.DayOfWeek;
}

// Splits the identifier into its two fields: 0x0C0C gives primary 12 and sublanguage 3, so French
// Canadian. English outside the United States counts as British, and unlisted languages as US.
uint8_t CountryForLanguageId(uint16_t language_id) {
  const uint16_t primary = language_id & kPrimaryLanguageMask;
  const uint16_t sub = language_id >> kSubLanguageShift;
  switch (primary) {
    case kLanguageGerman:
      return kCountryGerman;
    case kLanguageEnglish:
      return sub == kSubLanguageUnitedStates ? kCountryUs : kCountryBritish;
    case kLanguageSpanish:
      return kCountrySpanish;
    case kLanguageFrench:
      return sub == kSubLanguageCanadian ? kCountryFrenchCanadian : kCountryFrench;
    case kLanguageItalian:
      return kCountryItalian;
    case kLanguageRussian:
      return kCountryRussian;
    default:
      return kCountryUs;
  }
}

uint8_t CountryFromLanguage() { return CountryForLanguageId(UserDefaultLanguageId()); }

void ApplyCountrySettings() {
  Country = CountryFromLanguage();
  DateFormat = Country;
  switch (Country) {
    case kCountryItalian:
    case kCountryFrench:
    case kCountryGerman:
    case kCountrySpanish:
      DecimalPoint = ',';
      ThousandsSeparator = '.';
      break;
    case kCountryRussian:
      DecimalPoint = '.';
      ThousandsSeparator = ' ';
      break;
    // US, British and French Canadian end here.
    default:
      DecimalPoint = '.';
      ThousandsSeparator = ',';
      break;
  }
}

int32_t MemoryInUnit(uint64_t bytes, int32_t unit) {
  uint64_t divisor = 1;
  if (unit == kUnitKilobytes) divisor = uint64_t(1) << 10;
  if (unit == kUnitMegabytes) divisor = uint64_t(1) << 20;
  // Adding half the divisor rounds to the nearest unit: 1536 bytes in kilobytes is (1536 + 512) /
  // 1024 = 2. Any other unit number counts plain bytes.
  const uint64_t rounded = (bytes + divisor / 2) / divisor;
  // More than 2 GB in bytes does not fit the signed result; the largest value is the
  // honest answer, a negative size is not.
  constexpr uint64_t kLargest = uint64_t(std::numeric_limits<int32_t>::max());
  return int32_t(rounded > kLargest ? kLargest : rounded);
}

int32_t PhysicalMemory(int32_t unit) { return MemoryInUnit(PhysicalMemoryBytes(), unit); }

// Linux has no drive letters, so no removable drives A: or B:.
uint8_t CountFloppyDrives() { return 0; }

ShortString<7> FormatOsVersion(uint32_t major, uint32_t minor) {
  std::string text;
  AppendVersionPart(text, major);
  text += '.';
  AppendVersionPart(text, minor);
  return ShortString<7>(text);
}

void ReadEnvironment() {
  FloppyCount = CountFloppyDrives();
  TotalMemoryKB = PhysicalMemory(kUnitKilobytes);
  const uint16_t version = OsVersion();
  // Undoes the packing of OsVersion; its fallback value 7 therefore shows as "7.0".
  OsVersionText = FormatOsVersion(version & 0xFF, version >> 8);
}

void StartUp() {
  IndexManagerHooks.fill(nullptr);
  ServiceTable.fill(nullptr);
  ExpressionHooks.fill(nullptr);
  ApplyCountrySettings();
  ReadEnvironment();
  // Must follow the fill above, which would erase this entry.
  ServiceTable[0] = ApplyErrorPolicy;
  CurrentArea = 1;
  uint16_t year = 0, month = 0, day = 0, day_of_week = 0;
  GetDate(year, month, day, day_of_week);
  // In 2025 the base is 1955.
  YearBase = uint16_t(year - kYearWindowBack);
}

void StartSupportLayer() {
  StartUp();
  FileOpenMode = kSupportOpenMode;
}

// Only the error context is emptied; the settings and hook tables keep their values.
void ShutdownSupportLayer() { ErrorContext.clear(); }

}  // namespace zorva
