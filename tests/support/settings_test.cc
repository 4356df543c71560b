/*
 * Checks the process-wide settings and the platform routines behind them: memory blocks, locale to
 * language id to country, start-up and shutdown, version texts, memory units, date and tick count.
 * The pure conversions are tested with tables of inputs and results. Tests that change globals use
 * the SupportSettings fixture, which saves the state on construction and then switches error
 * reporting off. Tests that depend on the locale also hold a ScopedLocaleEnv, which must exist
 * before the country settings are applied or StartUp is called.
 */
#include "support/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/errors.h"
#include "support/files.h"
#include "support/platform.h"
#include "tests/common/saved_state.h"

namespace zorva {
namespace {

class SupportSettings : public ::testing::Test {
 protected:
  // With reporting and raising off, an error shows up in DbStatus and ErrorContext, where the
  // tests read it. A test that wants the exception turns both flags on itself.
  void SetUp() override {
    AutoReport = false;
    RaiseOnError = false;
    ErrorHandler = nullptr;
    DbStatus = 0;
    ErrorContext.clear();
  }
  testing::SavedState saved_ = testing::SupportLayerState();
};

// Sets the three locale variables for one test and puts the old values back.
class ScopedLocaleEnv {
 public:
  // A null argument unsets the variable, which differs from an empty string: that one is set but
  // empty. The caller's environment therefore cannot influence a case.
  ScopedLocaleEnv(const char* lc_all, const char* lc_messages, const char* lang) {
    Set(0, "LC_ALL", lc_all);
    Set(1, "LC_MESSAGES", lc_messages);
    Set(2, "LANG", lang);
  }
  ~ScopedLocaleEnv() {
    // An entry without a value means the variable was not set before, so it is removed and not
    // left behind empty.
    for (int i = 0; i < 3; ++i) {
      if (old_[i]) {
        setenv(kNames[i], old_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }
  ScopedLocaleEnv(const ScopedLocaleEnv&) = delete;
  ScopedLocaleEnv& operator=(const ScopedLocaleEnv&) = delete;

 private:
  // The positions must match the indexes the constructor passes to Set, since the destructor finds
  // the name for old_[i] here.
  static constexpr const char* kNames[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  void Set(int i, const char* name, const char* value) {
    // The old text is copied into a string before setenv runs, because the pointer from getenv may
    // no longer be valid afterwards.
    if (const char* old = std::getenv(name)) old_[i] = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  std::optional<std::string> old_[3];
};

TEST_F(SupportSettings, FreeMemOfNoBlockReportsCode9) {
  void* block = nullptr;
  FreeMem(block, 16);
  EXPECT_EQ(DbStatus, 9);
  EXPECT_EQ(ErrorContext, "Attempt to free NIL pointer [FreeMem()]");
  EXPECT_EQ(block, nullptr);

  // The same mistake now has to arrive as an exception whose text joins the code, its message and
  // the context, separated by CR LF.
  RaiseOnError = true;
  AutoReport = true;
  char* typed = nullptr;
  try {
    FreeMem(typed, 4);
    // Reached if FreeMem returns normally. FAIL leaves the test function and throws nothing, so
    // the catch below does not swallow it.
    FAIL() << "no exception";
  } catch (const EZorvaError& error) {
    EXPECT_STREQ(error.what(),
                 "Error # 9 (Memory block address invalid)\r\n"
                 "Attempt to free NIL pointer [FreeMem()]");
  }
  EXPECT_EQ(typed, nullptr);
}

TEST_F(SupportSettings, FreeMemReleasesAndEmptiesThePointer) {
  // 0 and 65535 are the ends of the uint16_t range. A request for 0 bytes must still give a
  // non-null pointer that FreeMem accepts.
  for (uint16_t size : {uint16_t(0), uint16_t(1), uint16_t(65535)}) {
    uint8_t* block = nullptr;
    GetMem(block, size);
    ASSERT_NE(block, nullptr) << size;
    // For size 0 the index size - 1 would be -1, in front of the block.
    if (size > 0) {
      block[0] = 1;
      block[size - 1] = 2;
    }
    FreeMem(block, size);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(DbStatus, 0);
  }
  // Two empty blocks are two blocks.
  void* first = nullptr;
  void* second = nullptr;
  GetMem(first, 0);
  GetMem(second, 0);
  EXPECT_NE(first, second);
  FreeMem(first, 0);
  FreeMem(second, 0);
  EXPECT_EQ(MemAvailable(), 2147483647);
}

TEST(CountryForLanguageId, FollowsTheLanguageTable) {
  struct Case {
    uint16_t language_id;
    uint8_t country;
  };
  // The low byte mostly settles the country: 0x0407, 0x0807 and 0x0C07 all give 5. Two ids differ
  // from their group: 0x0409 gives 0 where the other ids ending in 09 give 2, and 0x0C0C gives 7
  // where the others ending in 0C give 4. Unlisted languages give 0.
  const Case kCases[] = {
      {0x0407, 5}, {0x0807, 5}, {0x0C07, 5}, {0x0409, 0}, {0x0809, 2}, {0x0C09, 2},
      {0x1009, 2}, {0x0009, 2}, {0x040A, 6}, {0x080A, 6}, {0x0C0A, 6}, {0x040C, 4},
      {0x080C, 4}, {0x0C0C, 7}, {0x100C, 4}, {0x0410, 3}, {0x0810, 3}, {0x0419, 8},
      {0x0411, 0}, {0x041D, 0}, {0x0000, 0}, {0xFFFF, 0}, {0x0C19, 8},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(CountryForLanguageId(c.language_id), c.country) << std::hex << c.language_id;
  }
}

TEST(LanguageIdFromLocale, MapsLocaleNames) {
  struct Case {
    const char* locale;
    uint16_t language_id;
  };
  // The part from the point or the at sign on has no influence, and a language without a region
  // gets a default one: de gives the same id as de_DE. Names that are not recognised fall back to
  // 0x0409.
  const Case kCases[] = {
      {"de_DE.UTF-8", 0x0407},
      {"de_AT", 0x0C07},
      {"de", 0x0407},
      {"en_US.UTF-8", 0x0409},
      {"en_GB.ISO-8859-1", 0x0809},
      {"en_AU", 0x0C09},
      {"fr_FR@euro", 0x040C},
      {"fr_CA.UTF-8", 0x0C0C},
      {"fr_BE", 0x080C},
      {"it_IT", 0x0410},
      {"it_CH", 0x0810},
      {"es_ES.UTF-8", 0x0C0A},
      {"es_MX", 0x080A},
      {"ru_RU.KOI8-R", 0x0419},
      {"sv_SE", 0x041D},
      {"C", 0x0409},
      {"POSIX", 0x0409},
      {"C.UTF-8", 0x0409},
      {"", 0x0409},
      {"xx_YY", 0x0409},
      {"_", 0x0409},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(LanguageIdFromLocale(c.locale), c.language_id) << c.locale;
  }
}

TEST_F(SupportSettings, CountrySettingsFollowTheUserLanguage) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    uint8_t country;
    char decimal_point;
    char thousands_separator;
  };
  const Case kCases[] = {
      {nullptr, nullptr, "de_DE.UTF-8", 5, ',', '.'},
      {nullptr, nullptr, "en_GB.UTF-8", 2, '.', ','},
      {nullptr, nullptr, "en_US.UTF-8", 0, '.', ','},
      {nullptr, nullptr, "fr_CA.UTF-8", 7, '.', ','},
      {nullptr, nullptr, "fr_FR.UTF-8", 4, ',', '.'},
      {nullptr, nullptr, "it_IT.UTF-8", 3, ',', '.'},
      {nullptr, nullptr, "es_ES.UTF-8", 6, ',', '.'},
      {nullptr, nullptr, "ru_RU.UTF-8", 8, '.', ' '},
      {nullptr, nullptr, "ja_JP.UTF-8", 0, '.', ','},
      {nullptr, nullptr, "C", 0, '.', ','},
      {nullptr, nullptr, nullptr, 0, '.', ','},
      // The first variable that is set and not empty decides.
      {"it_IT.UTF-8", "ru_RU.UTF-8", "de_DE.UTF-8", 3, ',', '.'},
      {"", "ru_RU.UTF-8", "de_DE.UTF-8", 8, '.', ' '},
      {"", "", "de_DE.UTF-8", 5, ',', '.'},
      {"C", nullptr, "de_DE.UTF-8", 0, '.', ','},
  };
  for (const Case& c : kCases) {
    // Lives for one round of the loop, so the old variables are back before the next case sets its
    // own.
    ScopedLocaleEnv env(c.lc_all, c.lc_messages, c.lang);
    // 99 is no expected result, so both values must really be written by the call.
    Country = 99;
    DateFormat = 99;
    ApplyCountrySettings();
    // A null pointer must not reach std::string, so an unset variable is shown as a dash.
    const std::string label = std::string(c.lc_all ? c.lc_all : "-") + "/" +
                              (c.lc_messages ? c.lc_messages : "-") + "/" + (c.lang ? c.lang : "-");
    EXPECT_EQ(Country, c.country) << label;
    EXPECT_EQ(DateFormat, c.country) << label;
    EXPECT_EQ(DecimalPoint, c.decimal_point) << label;
    EXPECT_EQ(ThousandsSeparator, c.thousands_separator) << label;
  }
}

void DummyHook() {}

TEST_F(SupportSettings, StartUpFillsTheSettings) {
  ScopedLocaleEnv env(nullptr, nullptr, "de_DE.UTF-8");
  // The tables start with non-null slots, so the null checks below prove that StartUp clears them.
  IndexManagerHooks.fill(DummyHook);
  ExpressionHooks.fill(DummyHook);
  ServiceTable.fill(DummyHook);
  CurrentArea = 0;
  YearBase = 0;
  FileOpenMode = 2;
  StartUp();
  for (THookSlot slot : IndexManagerHooks) EXPECT_EQ(slot, nullptr);
  for (THookSlot slot : ExpressionHooks) EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(ServiceTable[0], &ApplyErrorPolicy);
  for (size_t i = 1; i < ServiceTable.size(); ++i) EXPECT_EQ(ServiceTable[i], nullptr) << i;
  EXPECT_EQ(CurrentArea, 1);
  EXPECT_EQ(Country, 5);
  EXPECT_EQ(DateFormat, 5);
  EXPECT_EQ(FloppyCount, 0);
  EXPECT_GT(TotalMemoryKB, 0);
  const uint16_t version = OsVersion();
  // The version word carries the major number in the low byte and the minor in the high byte.
  EXPECT_EQ(OsVersionText.str(), FormatOsVersion(version & 0xFF, version >> 8).str());
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900, so the base lies 70 years before the current year: 126 + 1900 - 70
  // is 1956.
  EXPECT_EQ(YearBase, local.tm_year + 1900 - 70);
  EXPECT_EQ(FileOpenMode, 2) << "StartUp leaves the open mode to the layer start";

  // The open mode changes from 2 to 18 in this call, after StartUp has left it alone.
  StartSupportLayer();
  EXPECT_EQ(FileOpenMode, 18);
}

TEST_F(SupportSettings, ShutdownEmptiesTheErrorContext) {
  ReportError(2, "left over");
  ShutdownSupportLayer();
  EXPECT_EQ(ErrorContext, "");
  // The status outlives the shutdown; the context text alone is emptied.
  EXPECT_EQ(DbStatus, 2);
}

TEST(FormatOsVersion, EachPartAtMostThreeDigits) {
  struct Case {
    uint32_t major, minor;
    const char* text;
  };
  // Longer numbers keep their first three digits, so 12345 becomes 123. The longest text is then
  // 255.255 with its 7 characters.
  const Case kCases[] = {{10, 0, "10.0"},
                         {5, 1, "5.1"},
                         {6, 1, "6.1"},
                         {7, 0, "7.0"},
                         {255, 255, "255.255"},
                         {1000, 12345, "100.123"},
                         {0, 4294967295u, "0.429"}};
  for (const Case& c : kCases) EXPECT_EQ(FormatOsVersion(c.major, c.minor).str(), c.text) << c.text;
}

TEST(OsVersion, LowByteMajorHighByteMinor) {
  uint32_t major = 0, minor = 0;
  // Without a system version the result is the word 7, which reads as major 7, minor 0.
  if (!SystemVersion(major, minor)) {
    EXPECT_EQ(OsVersion(), 7);
    return;
  }
  // Version 6.1 gives 6 | 1 << 8, which is 262.
  EXPECT_EQ(OsVersion(), uint16_t((major & 0xFF) | (minor & 0xFF) << 8));
}

TEST(ParseKernelRelease, TakesTheTwoLeadingNumbers) {
  struct Case {
    const char* release;
    bool ok;
    uint32_t major, minor;
  };
  const Case kCases[] = {
      {"6.1.0-18-amd64", true, 6, 1},
      {"5.15.90.1-microsoft-standard-WSL2", true, 5, 15},
      {"10.0", true, 10, 0},
      {"6", false, 0, 0},
      {"6.", false, 0, 0},
      {"", false, 0, 0},
      {"x.1", false, 0, 0},
      {"6-1", false, 0, 0},
  };
  for (const Case& c : kCases) {
    // The outputs are compared for accepted texts only; 99 shows that they were written.
    uint32_t major = 99, minor = 99;
    EXPECT_EQ(ParseKernelRelease(c.release, major, minor), c.ok) << c.release;
    if (c.ok) {
      EXPECT_EQ(major, c.major) << c.release;
      EXPECT_EQ(minor, c.minor) << c.release;
    }
  }
}

TEST(MemoryInUnit, RoundsToTheNearestUnit) {
  constexpr uint64_t kTwoGb = uint64_t(2) << 30;
  struct Case {
    uint64_t bytes;
    int32_t unit;
    int32_t result;
  };
  // Unit 1 counts in 1024 bytes and unit 2 in 1048576, with halves rounded up: 1535 bytes give 1,
  // 1536 give 2. Other units return the bytes themselves. Results stop at 2147483647, as for 2^45
  // bytes, which would be 2^35 in unit 1.
  const Case kCases[] = {
      {kTwoGb, 1, 2097152},
      {kTwoGb, 2, 2048},
      {1535, 1, 1},
      {1536, 1, 2},
      {511, 1, 0},
      {(uint64_t(3) << 19) - 1, 2, 1},
      {uint64_t(3) << 19, 2, 2},
      {12345, 0, 12345},
      {12345, 7, 12345},
      {12345, -1, 12345},
      {kTwoGb - 1, 0, 2147483647},
      {kTwoGb, 0, 2147483647},
      {uint64_t(1) << 45, 1, 2147483647},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(MemoryInUnit(c.bytes, c.unit), c.result) << c.bytes << " unit " << c.unit;
  }
}

TEST(GetDate, GivesTodayWithSundayAsOne) {
  uint16_t year = 0, month = 0, day = 0, day_of_week = 0;
  GetDate(year, month, day, day_of_week);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  EXPECT_EQ(year, local.tm_year + 1900);
  EXPECT_EQ(month, local.tm_mon + 1);
  EXPECT_EQ(day, local.tm_mday);
  // tm_wday starts with 0 for Sunday, hence the 1 added.
  EXPECT_EQ(day_of_week, local.tm_wday + 1);
}

TEST(TickCount, CountsMillisecondsOfTheMonotonicClock) {
  const auto steady = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  // Keeps the count modulo 2^32, as TickCount returns 32 bits. It is taken first, so the
  // difference runs forward: from 0xFFFFFFF0 to 5 it is 21.
  const uint32_t expected = uint32_t(uint64_t(steady.count()));
  // Unsigned difference: correct across the wrap at 2^32.
  EXPECT_LT(uint32_t(TickCount() - expected), 1000u);
}

TEST(CountFloppyDrives, NoneOnThisPlatform) { EXPECT_EQ(CountFloppyDrives(), 0); }

}  // namespace
}  // namespace zorva
