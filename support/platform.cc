// The one place of the support core that talks to the operating system.
#include "support/platform.h"

#include <signal.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zorva {
namespace {

constexpr uint16_t kNoticeButtonOk = 1;
constexpr uint16_t kSubLanguageShift = 10;
constexpr uint16_t kLanguageEnglishUs = 0x0409;

struct LanguageEntry {
  const char* language;  // ISO 639 code as it starts a locale name
  uint16_t primary;      // Windows primary language number
  uint16_t default_sub;  // sublanguage when the territory is missing or not listed
};

// Primary language numbers and the sublanguage of each language's home territory.
// Spanish defaults to the modern sort of Spain (0x0C0A), as Windows does.
constexpr LanguageEntry kLanguages[] = {
    {"ar", 0x01, 1}, {"bg", 0x02, 1}, {"ca", 0x03, 1}, {"zh", 0x04, 2}, {"cs", 0x05, 1},
    {"da", 0x06, 1}, {"de", 0x07, 1}, {"el", 0x08, 1}, {"en", 0x09, 1}, {"es", 0x0A, 3},
    {"fi", 0x0B, 1}, {"fr", 0x0C, 1}, {"he", 0x0D, 1}, {"hu", 0x0E, 1}, {"is", 0x0F, 1},
    {"it", 0x10, 1}, {"ja", 0x11, 1}, {"ko", 0x12, 1}, {"nl", 0x13, 1}, {"nb", 0x14, 1},
    {"no", 0x14, 1}, {"nn", 0x14, 2}, {"pl", 0x15, 1}, {"pt", 0x16, 2}, {"ro", 0x18, 1},
    {"ru", 0x19, 1}, {"hr", 0x1A, 1}, {"sk", 0x1B, 1}, {"sq", 0x1C, 1}, {"sv", 0x1D, 1},
    {"th", 0x1E, 1}, {"tr", 0x1F, 1}, {"id", 0x21, 1}, {"uk", 0x22, 1}, {"be", 0x23, 1},
    {"sl", 0x24, 1}, {"et", 0x25, 1}, {"lv", 0x26, 1}, {"lt", 0x27, 1}, {"vi", 0x2A, 1},
};

struct TerritoryEntry {
  uint16_t primary;
  const char* territory;  // ISO 3166 code as it follows the underscore
  uint16_t sub;
};

constexpr TerritoryEntry kTerritories[] = {
    {0x07, "DE", 1},  {0x07, "CH", 2},  {0x07, "AT", 3},  {0x07, "LU", 4},  {0x07, "LI", 5},
    {0x09, "US", 1},  {0x09, "GB", 2},  {0x09, "AU", 3},  {0x09, "CA", 4},  {0x09, "NZ", 5},
    {0x09, "IE", 6},  {0x09, "ZA", 7},  {0x09, "JM", 8},  {0x09, "BZ", 10}, {0x09, "TT", 11},
    {0x09, "ZW", 12}, {0x09, "PH", 13}, {0x09, "IN", 16}, {0x09, "MY", 17}, {0x09, "SG", 18},
    {0x0A, "ES", 3},  {0x0A, "MX", 2},  {0x0A, "GT", 4},  {0x0A, "CR", 5},  {0x0A, "PA", 6},
    {0x0A, "DO", 7},  {0x0A, "VE", 8},  {0x0A, "CO", 9},  {0x0A, "PE", 10}, {0x0A, "AR", 11},
    {0x0A, "EC", 12}, {0x0A, "CL", 13}, {0x0A, "UY", 14}, {0x0A, "PY", 15}, {0x0A, "BO", 16},
    {0x0A, "US", 21}, {0x0C, "FR", 1},  {0x0C, "BE", 2},  {0x0C, "CA", 3},  {0x0C, "CH", 4},
    {0x0C, "LU", 5},  {0x0C, "MC", 6},  {0x10, "IT", 1},  {0x10, "CH", 2},  {0x13, "NL", 1},
    {0x13, "BE", 2},  {0x16, "BR", 1},  {0x16, "PT", 2},  {0x1D, "SE", 1},  {0x1D, "FI", 2},
    {0x04, "TW", 1},  {0x04, "CN", 2},  {0x04, "HK", 3},  {0x04, "SG", 4},
};

}  // namespace

uint32_t TickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t milliseconds = uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
  return uint32_t(milliseconds);  // wraps at 2^32 like a tick counter
}

void SleepMilliseconds(uint32_t milliseconds) {
  timespec wait{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    // interrupted by a signal: sleep the rest
  }
}

uint16_t StderrNotice(const std::string& text, const std::string& caption, uint16_t /*flags*/) {
  std::fwrite(caption.data(), 1, caption.size(), stderr);
  std::fputc('\n', stderr);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  return kNoticeButtonOk;
}

uint16_t LanguageIdFromLocale(std::string_view locale) {
  // "ll_CC.codeset@modifier": only the language and territory matter.
  const size_t end = locale.find_first_of(".@");
  if (end != std::string_view::npos) locale = locale.substr(0, end);
  const size_t underscore = locale.find('_');
  const std::string_view language = locale.substr(0, underscore);
  const std::string_view territory =
      underscore == std::string_view::npos ? std::string_view() : locale.substr(underscore + 1);
  for (const LanguageEntry& entry : kLanguages) {
    if (language != entry.language) continue;
    uint16_t sub = entry.default_sub;
    for (const TerritoryEntry& place : kTerritories) {
      if (place.primary == entry.primary && territory == place.territory) sub = place.sub;
    }
    return uint16_t(sub << kSubLanguageShift | entry.primary);
  }
  // C, POSIX and every language without a Windows number count as English (US).
  return kLanguageEnglishUs;
}

uint16_t UserDefaultLanguageId() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return LanguageIdFromLocale(value);
  }
  return kLanguageEnglishUs;
}

TLocalDate LocalDate() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return TLocalDate{uint16_t(local.tm_year + 1900), uint16_t(local.tm_mon + 1),
                    uint16_t(local.tm_mday), uint16_t(local.tm_wday + 1)};
}

bool ParseKernelRelease(std::string_view release, uint32_t& major, uint32_t& minor) {
  // "6.1.0-18-amd64": the two leading numbers.
  const char* first = release.data();
  const char* last = first + release.size();
  uint32_t parsed_major = 0, parsed_minor = 0;
  auto result = std::from_chars(first, last, parsed_major);
  if (result.ec != std::errc() || result.ptr == last || *result.ptr != '.') return false;
  result = std::from_chars(result.ptr + 1, last, parsed_minor);
  if (result.ec != std::errc()) return false;
  major = parsed_major;
  minor = parsed_minor;
  return true;
}

bool SystemVersion(uint32_t& major, uint32_t& minor) {
  utsname name{};
  if (uname(&name) != 0) return false;
  return ParseKernelRelease(name.release, major, minor);
}

uint64_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return uint64_t(pages) * uint64_t(page_size);
}

void IgnoreFileSizeSignal() { signal(SIGXFSZ, SIG_IGN); }

void IgnoreFileSizeSignalIfDefault() {
  struct sigaction current = {};
  if (sigaction(SIGXFSZ, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) {
    IgnoreFileSizeSignal();
  }
}

namespace {
// A POSIX exit status keeps only the low 8 bits; a failure whose code is a multiple of
// 256 (1280 is a network error) would read as success, so it exits with 255 instead.
int ExitStatusOf(uint16_t code) {
  constexpr int kStatusMask = 0xFF;
  constexpr int kFailureStatus = 255;
  const int status = code & kStatusMask;
  return code != 0 && status == 0 ? kFailureStatus : status;
}
}  // namespace

void HaltProgram(uint16_t code) { std::exit(ExitStatusOf(code)); }

void EndProcess(uint16_t code) {
  std::fflush(nullptr);
  std::_Exit(ExitStatusOf(code));
}

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace zorva
