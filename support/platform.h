// The operating-system facts the engine needs, in one place (the file routines are in
// files.cc). Each replaces a Windows call with its POSIX equivalent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorva {

// Milliseconds of a monotonic clock, wrapping at 2^32 like a tick counter.
uint32_t TickCount();
// Waits at least that long (the rest again after a signal).
void SleepMilliseconds(uint32_t milliseconds);

// The notice behind ShowMessageBox: shows text under caption and returns the button
// pressed (1 = OK). The default writes caption and text to stderr; a window program
// installs a real message box. flags 16 = error (stop) icon.
using TNoticeFunction = uint16_t (*)(const std::string& text, const std::string& caption,
                                     uint16_t flags);
uint16_t StderrNotice(const std::string& text, const std::string& caption, uint16_t flags);
// Null counts as StderrNotice, so a report is never lost.
inline TNoticeFunction Notice = StderrNotice;

// The user's language as a Windows language identifier: primary language in the low
// 10 bits, sublanguage in the high 6 (German 0x0407, English (US) 0x0409, English (UK)
// 0x0809, Russian 0x0419, ...), from LC_ALL, LC_MESSAGES or LANG (the first that is set
// and not empty); C, POSIX, an unset locale and languages without a Windows number count
// as English (US).
uint16_t UserDefaultLanguageId();
// The same mapping for one locale name such as "fr_CA.UTF-8".
uint16_t LanguageIdFromLocale(std::string_view locale);

struct TLocalDate {
  uint16_t Year, Month, Day;
  uint16_t DayOfWeek;  // 1 = Sunday ... 7 = Saturday
};
TLocalDate LocalDate();

// Major and minor version of the operating system kernel; false when unknown.
bool SystemVersion(uint32_t& major, uint32_t& minor);
// The two leading numbers of a kernel release such as "6.1.0-18-amd64".
bool ParseKernelRelease(std::string_view release, uint32_t& major, uint32_t& minor);
// Total physical memory in bytes.
uint64_t PhysicalMemoryBytes();

// Whether standard error is a terminal (a progress display belongs there, not in a log).
bool StandardErrorIsTerminal();

// With SIGXFSZ at its default, a write past the file-size limit (ulimit -f) kills the
// process before the engine sees the failure; ignored, the write fails (EFBIG) and is
// reported as 101, and the shutdown can still write a right header. The programs of the
// engine ignore it outright; the engine's start-up only when the disposition is still the
// default, so a host's own handler or choice stays.
void IgnoreFileSizeSignal();
void IgnoreFileSizeSignalIfDefault();

// Ends the process with the code as exit status (the normal shutdown runs; a POSIX
// status keeps only the low 8 bits, and a non-zero code whose low 8 bits are 0 exits
// with 255 so that it never reads as success).
[[noreturn]] void HaltProgram(uint16_t code);
// Ends the process at once with the code's exit status, without running the shutdown
// again (for a halt met while the shutdown itself runs).
[[noreturn]] void EndProcess(uint16_t code);

}  // namespace zorva
