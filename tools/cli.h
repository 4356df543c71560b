// The shared part of the command-line tool: the subcommand table with its help texts (which
// the man page is made from), option parsing, buffered output, the progress display, and
// opening a table the way each kind of subcommand needs it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbf4/table.h"
#include "support/platform.h"

namespace zorva::cli {

constexpr int kExitOk = 0;
constexpr int kExitProblems = 1;  // the engine refused, or check found problems
constexpr int kExitUsage = 2;     // bad arguments; for check also: the table is unreadable

struct TOptionSpec {
  const char* Name;   // "--limit"
  const char* Value;  // the value's name in the help ("N"), null for a flag
  const char* Help;
};

struct TArguments;

struct TCommandSpec {
  const char* Name;         // "csv"
  const char* Synopsis;     // "[OPTIONS] TABLE"
  const char* Summary;      // one line
  const char* Description;  // paragraphs separated by a blank line
  std::vector<TOptionSpec> Options;
  size_t Operands;  // how many file names it takes
  int (*Run)(const TArguments& arguments);
};

struct TArguments {
  const TCommandSpec* Command = nullptr;
  std::vector<std::string> Operands;
  std::vector<std::pair<std::string, std::string>> Values;  // in the order given
  std::vector<std::string> Flags;

  bool Has(std::string_view name) const;
  // The last value given for the option, or `fallback`.
  std::string Value(std::string_view name, const std::string& fallback = "") const;
};

// Every subcommand, in the order the help lists them.
const std::vector<const TCommandSpec*>& Commands();
const TCommandSpec* FindCommand(std::string_view name);

// Fills `arguments` from argv[first...]; false with a reason for arguments that make no
// command. --help and --quiet are accepted by every subcommand.
bool ParseCommandLine(const TCommandSpec& command, int argc, char** argv, int first,
                      TArguments& arguments, std::string& problem);
bool ParseCount(std::string_view text, int64_t& value);

std::string UsageLine(const TCommandSpec& command);
std::string HelpText(const TCommandSpec& command);
std::string OverviewText();
// The man page in roff, from the same texts as the help.
std::string ManPage();

// One large block of stdout, handed to the operating system when it fills.
class TOutput {
 public:
  TOutput();
  ~TOutput();
  TOutput(const TOutput&) = delete;
  TOutput& operator=(const TOutput&) = delete;

  void Append(std::string_view text) {
    if (text.size() <= capacity_ - used_) {
      std::char_traits<char>::copy(data_ + used_, text.data(), text.size());
      used_ += text.size();
    } else {
      AppendSlow(text);
    }
  }
  void Append(char c) {
    if (used_ == capacity_) Flush();
    data_[used_++] = c;
  }
  // Room for at least n bytes at Cursor(); Advance(k) takes k of them.
  char* Reserve(size_t n) {
    if (n > capacity_ - used_) Flush();
    return data_ + used_;
  }
  void Advance(size_t n) { used_ += n; }
  void Flush();
  // Flushes and reports whether every byte reached stdout.
  bool Finish();

 private:
  void AppendSlow(std::string_view text);
  char* data_;
  size_t capacity_;
  size_t used_ = 0;
  bool failed_ = false;
};

// A progress bar with rate and time left on stderr, drawn only when stderr is a terminal
// and --quiet was not given, and only for runs long enough to need one.
class TProgress {
 public:
  TProgress(const TArguments& arguments, const char* what, int64_t total,
            const char* unit = "records");
  ~TProgress();
  void Update(int64_t done) {
    if (enabled_ && done >= next_check_) Draw(done);
  }
  void Done();

 private:
  void Draw(int64_t done);
  bool enabled_ = false;
  bool drawn_ = false;
  const char* what_;
  const char* unit_;
  int64_t total_;
  int64_t next_check_ = 0;
  uint32_t started_ = 0;
  uint32_t last_draw_ = 0;
};

// The engine's message and context on stderr, the CR LF between them as LF.
void PrintEngineError(const std::exception& error);
// "zorva <command>: <text>" on stderr.
void PrintProblem(const TArguments& arguments, const std::string& text);

// Starts the engine as every subcommand needs it: errors raise, settings from the
// environment, a table open for reading never written back.
void StartTool();

// Opens for reading only, with sharing allowed (other programs may keep using the table),
// whatever the process-wide mode says. The header is never written back. Without
// `translate` the record text stays in the file's bytes.
void OpenForReading(TDbfTable& table, const std::string& path, bool translate = true);
// Closes a table opened for reading; after a failure, without reporting again.
void CloseQuietly(TDbfTable& table);

// Runs `body`, turning an engine error into its message on stderr and `failure_code`.
template <typename F>
int RunReportingErrors(F&& body, int failure_code = kExitProblems) {
  try {
    return body();
  } catch (const std::exception& error) {
    std::fflush(stdout);
    PrintEngineError(error);
    return failure_code;
  }
}

}  // namespace zorva::cli

namespace zorva::cli {

// The subcommands, one file each.
extern const TCommandSpec kInfoCommand;
extern const TCommandSpec kCsvCommand;
extern const TCommandSpec kJsonCommand;
extern const TCommandSpec kImportCommand;
extern const TCommandSpec kCheckCommand;
extern const TCommandSpec kRepairCommand;
extern const TCommandSpec kPackCommand;
extern const TCommandSpec kZapCommand;
extern const TCommandSpec kReindexCommand;

// The program under its older name, zorva-dump, with that program's options.
int ZorvaDumpMain(int argc, char** argv);

// Text pieces of the facts views (info, and the older dump's): the variant a version byte
// names, a byte as 0xNN, padding, two digits.
std::string VariantName(uint8_t version);
std::string HexByte(uint8_t value);
std::string PadRight(std::string text, size_t width);
std::string PadLeft(const std::string& text, size_t width);
std::string TwoDigits(int value);
// The header's date of last update as YYYY-MM-DD (dBASE II keeps it in other bytes).
std::string LastUpdateText(const TDbfTable& table);
// The memo file's facts as label and value, in the order shown: its name (and why it cannot
// be opened), format and block size, and with `next_free` its next-free block and size.
std::vector<std::pair<const char*, std::string>> MemoFacts(const TDbfTable& table, bool next_free);

}  // namespace zorva::cli
