/*
 * Holds what the commands of the program share: reading arguments, help and man page text,
 * buffered output, a progress bar, and opening and closing tables. ParseCommandLine checks
 * arguments against a command's spec and stores options under the spec's own names, which Has and
 * Value look up later. Help and man page are built from the same specs, so a changed spec shows in
 * both. Results go to standard output while the bar and messages go to standard error, so
 * redirected results stay free of them. OpenForReading and CloseQuietly change engine settings for
 * one call and put them back.
 */
#include "tools/cli.h"

#include <charconv>
#include <cstring>
#include <string>

#include "dbf4/formats.h"
#include "dbf4/memo.h"
#include "dbf4/open.h"
#include "dbindex/engine.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/platform.h"
#include "support/settings.h"
#include "support/strings.h"

namespace zorva::cli {
namespace {

constexpr size_t kOutputBufferSize = size_t(1) << 20;
constexpr size_t kFileNameLimit = 255;
// Access 0 (read) with sharing 4 (deny none).
constexpr uint8_t kOpenModeReadShared = 64;
// A run shorter than this never shows a bar; then it is redrawn at most this often.
constexpr uint32_t kProgressDelayMs = 500;
constexpr uint32_t kProgressIntervalMs = 200;
constexpr int kProgressBarWidth = 30;

const TOptionSpec kCommonOptions[] = {
    {"--quiet", nullptr, "no progress display"},
    {"--help", nullptr, "show this text"},
};

// The command's own options are searched first, so one that repeats a common name takes its place.
// The result points into the spec and is null when neither list has the name.
const TOptionSpec* FindOption(const TCommandSpec& command, std::string_view name) {
  for (const TOptionSpec& option : command.Options) {
    if (name == option.Name) return &option;
  }
  for (const TOptionSpec& option : kCommonOptions) {
    if (name == option.Name) return &option;
  }
  return nullptr;
}

std::string OptionLine(const TOptionSpec& option) {
  std::string left = std::string("  ") + option.Name;
  if (option.Value != nullptr) left += std::string(" ") + option.Value;
  // Help texts start in column 22: "  --quiet" is 9 characters and gets 13 blanks. A left part of
  // 22 or more keeps its line, and the help starts on the next one.
  if (left.size() < 22) {
    left.append(22 - left.size(), ' ');
  } else {
    left += "\n" + std::string(22, ' ');
  }
  return left + option.Help + "\n";
}

// roff treats a leading '.' or '\'' as a request and '\' as an escape.
std::string RoffText(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (const char c : text) {
    // The zero-width \& keeps the character from being first on its line, so roff prints it
    // instead of obeying it.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

std::string RoffParagraphs(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\n\n", start);
    // Must come before the arithmetic below: npos + 2 would wrap round to 1 and the loop would
    // start over. With end at the text's size, start passes it and the loop ends.
    if (end == std::string_view::npos) end = text.size();
    out += ".PP\n" + RoffText(text.substr(start, end - start)) + "\n";
    start = end + 2;
  }
  return out;
}

std::string RoffOption(const TOptionSpec& option) {
  std::string out = ".TP\n.B " + RoffText(option.Name);
  if (option.Value != nullptr) out += std::string(" \" \"\n.I ") + option.Value;
  return out + "\n" + RoffText(option.Help) + "\n";
}

}  // namespace

// Finds an option whether or not it takes a value. The name must be spelled as in the spec: a "-h"
// on the command line is stored, and found, as "--help".
bool TArguments::Has(std::string_view name) const {
  for (const std::string& flag : Flags) {
    if (flag == name) return true;
  }
  for (const auto& [option, value] : Values) {
    if (option == name) return true;
  }
  return false;
}

std::string TArguments::Value(std::string_view name, const std::string& fallback) const {
  // Searched from the back so that the last of repeated options wins: "--name=a --name=b" gives
  // "b".
  for (auto it = Values.rbegin(); it != Values.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return fallback;
}

const TCommandSpec* FindCommand(std::string_view name) {
  for (const TCommandSpec* command : Commands()) {
    if (name == command->Name) return command;
  }
  return nullptr;
}

bool ParseCount(std::string_view text, int64_t& value) {
  if (text.empty()) return false;
  // from_chars skips no blanks and takes no '+', and the end test refuses trailing text such as
  // "12a". A number too large for int64_t comes back as an error. The value may be overwritten
  // even when the result is false ("-5" leaves -5 there), so callers must look at the result
  // first.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= 0;
}

// Adds to the arguments without clearing them, so they must start empty. On false, problem holds
// the message and the arguments may be partly filled.
bool ParseCommandLine(const TCommandSpec& command, int argc, char** argv, int first,
                      TArguments& arguments, std::string& problem) {
  arguments.Command = &command;
  bool operands_only = false;
  for (int i = first; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!operands_only && arg == "--") {
      operands_only = true;
      continue;
    }
    // A lone "-" and an empty argument count as operands. After "--" even "--quiet" does.
    if (operands_only || arg.size() < 2 || arg[0] != '-') {
      arguments.Operands.emplace_back(arg);
      continue;
    }
    // --name=value is the same as --name value.
    const size_t equals = arg.find('=');
    // Without a '=' the position is npos, and substr then takes the whole argument.
    const std::string_view name = arg.substr(0, equals);
    const TOptionSpec* option = FindOption(command, name == "-h" ? "--help" : name);
    if (option == nullptr) {
      problem = "unknown option " + std::string(name);
      return false;
    }
    if (option->Value == nullptr) {
      if (equals != std::string_view::npos) {
        problem = std::string(name) + " takes no value";
        return false;
      }
      arguments.Flags.emplace_back(option->Name);
      continue;
    }
    std::string value;
    if (equals != std::string_view::npos) {
      value = std::string(arg.substr(equals + 1));
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it looks like, even with a leading '-', and the
      // increment keeps the loop from reading it again.
      value = argv[++i];
    } else {
      problem = std::string(name) + " needs a value (" + option->Value + ")";
      return false;
    }
    arguments.Values.emplace_back(option->Name, value);
  }
  // Comes before the operand checks, so that asking for help needs no file name. A bad option
  // anywhere on the line has already been refused by then.
  if (arguments.Has("--help")) return true;
  if (arguments.Operands.size() != command.Operands) {
    problem = arguments.Operands.empty() ? "no file name given"
              : command.Operands == 1   ? "exactly one file name is expected"
                                        : "two file names are expected";
    if (arguments.Operands.size() > 0 && arguments.Operands.size() < command.Operands) {
      problem = "two file names are expected";
    }
    return false;
  }
  for (const std::string& operand : arguments.Operands) {
    if (operand.size() > kFileNameLimit) {
      problem = "the file name is longer than 255 characters";
      return false;
    }
  }
  return true;
}

std::string UsageLine(const TCommandSpec& command) {
  return std::string("usage: zorva ") + command.Name + " " + command.Synopsis + "\n";
}

std::string HelpText(const TCommandSpec& command) {
  std::string text = UsageLine(command) + "\n" + command.Summary + "\n\n" +
                     command.Description + "\n\nOptions:\n";
  for (const TOptionSpec& option : command.Options) text += OptionLine(option);
  for (const TOptionSpec& option : kCommonOptions) text += OptionLine(option);
  return text;
}

std::string OverviewText() {
  std::string text =
      "usage: zorva COMMAND [OPTIONS] FILE...\n"
      "       zorva COMMAND --help | zorva --help | zorva --version\n"
      "\n"
      "Looks into, converts, checks and mends dBASE tables.\n"
      "\n"
      "Commands:\n";
  for (const TCommandSpec* command : Commands()) {
    std::string name = std::string("  ") + command->Name;
    // Summaries start in column 12; a longer name still gets one blank after it.
    name.append(name.size() < 12 ? 12 - name.size() : 1, ' ');
    text += name + command->Summary + "\n";
  }
  return text +
         "\nExit status: 0 done, 1 the engine refused the work or problems were found,\n"
         "2 bad arguments (check: also a table it cannot read).\n";
}

std::string ManPage() {
  std::string page =
      ".TH ZORVA 1 \"\" \"zorva\" \"User Commands\"\n"
      ".SH NAME\n"
      "zorva \\- look into, convert, check and mend dBASE tables\n"
      ".SH SYNOPSIS\n";
  for (const TCommandSpec* command : Commands()) {
    page += ".B zorva " + std::string(command->Name) + "\n" + RoffText(command->Synopsis) +
            "\n.br\n";
  }
  page +=
      ".SH DESCRIPTION\n"
      "Each command opens the table through the engine. Commands that only read (info, csv,\n"
      "json, check) open it with sharing allowed and never write to it; the others take the\n"
      "exclusive open.\n";
  for (const TCommandSpec* command : Commands()) {
    // The case is changed before the escaping, as UpperText would otherwise also change the letter
    // in an escape such as \e.
    page += ".SH " + RoffText(UpperText(std::string("zorva ") + command->Name)) + "\n";
    page += RoffText(command->Summary) + "\n";
    page += RoffParagraphs(command->Description);
    for (const TOptionSpec& option : command->Options) page += RoffOption(option);
  }
  page += ".SH COMMON OPTIONS\n";
  for (const TOptionSpec& option : kCommonOptions) page += RoffOption(option);
  page +=
      ".SH EXIT STATUS\n"
      "0 done; 1 the engine refused the work (its message on standard error) or check found\n"
      "problems; 2 bad arguments, and for check a table it cannot read.\n";
  return page;
}

TOutput::TOutput() : data_(new char[kOutputBufferSize]), capacity_(kOutputBufferSize) {}

// Text still buffered is written here, but a failure can no longer be told; a caller that must
// know calls Finish first.
TOutput::~TOutput() {
  Flush();
  delete[] data_;
}

void TOutput::Flush() {
  // The failure is remembered for Finish, and the buffer is emptied even then, so that later text
  // still finds room.
  if (used_ > 0 && std::fwrite(data_, 1, used_, stdout) != used_) failed_ = true;
  used_ = 0;
}

// What is buffered goes out first to keep the order of the output. Text larger than the whole
// buffer is then written directly; anything else, up to exactly the capacity, starts the buffer
// anew.
void TOutput::AppendSlow(std::string_view text) {
  Flush();
  if (text.size() > capacity_) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) failed_ = true;
    return;
  }
  std::memcpy(data_, text.data(), text.size());
  used_ = text.size();
}

bool TOutput::Finish() {
  Flush();
  // fflush stands first so that it runs even after an earlier failure. It also brings out errors
  // that fwrite could not see while stdio still held the bytes.
  return std::fflush(stdout) == 0 && !failed_;
}

TProgress::TProgress(const TArguments& arguments, const char* what, int64_t total,
                     const char* unit)
    : what_(what), unit_(unit), total_(total) {
  // Without a positive total there is no share to show, and on a stream that is no terminal the
  // carriage returns would only clutter the text.
  enabled_ = !arguments.Has("--quiet") && total > 0 && StandardErrorIsTerminal();
  started_ = TickCount();
  last_draw_ = started_;
  next_check_ = 4096;
}

TProgress::~TProgress() { Done(); }

void TProgress::Draw(int64_t done) {
  // Moved on before the time test, so a call that draws nothing also puts the next check 4096
  // units further.
  next_check_ = done + 4096;
  const uint32_t now = TickCount();
  if (now - started_ < kProgressDelayMs || now - last_draw_ < kProgressIntervalMs) return;
  last_draw_ = now;
  drawn_ = true;
  const double seconds = (now - started_) / 1000.0;
  const double rate = seconds > 0 ? done / seconds : 0;
  const double left = rate > 0 ? (total_ - done) / rate : 0;
  // With 3000 of 12000 done after 2 seconds, the rate is 1500/s, 6 seconds are left and 7.5 is cut
  // to 7 marks, followed by 23 dots. The clamp below keeps the bar's width when done lies outside
  // 0 to total.
  const int filled = int(kProgressBarWidth * (total_ > 0 ? double(done) / total_ : 1));
  std::string bar(size_t(filled < 0 ? 0 : filled > kProgressBarWidth ? kProgressBarWidth : filled),
                  '#');
  bar.resize(kProgressBarWidth, '.');
  std::fprintf(stderr, "\r%s [%s] %lld/%lld %s, %.0f/s, %.0f s left ", what_, bar.c_str(),
               static_cast<long long>(done), static_cast<long long>(total_), unit_, rate, left);
  std::fflush(stderr);
}

void TProgress::Done() {
  if (drawn_) {
    // Blanks out 100 columns and returns to the line's start, so the next message begins on a
    // clean line. Clearing drawn_ below makes a second call, such as the destructor's after an
    // explicit Done, print nothing.
    std::fprintf(stderr, "\r%*s\r", 100, "");
    std::fflush(stderr);
  }
  drawn_ = false;
  enabled_ = false;
}

void PrintEngineError(const std::exception& error) {
  std::string text = error.what();
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) {
    // Drops only the CR, so "a\r\nb" becomes "a\nb"; the search goes on from the LF now at this
    // position.
    text.erase(at, 1);
  }
  std::fprintf(stderr, "%s\n", text.c_str());
}

void PrintProblem(const TArguments& arguments, const std::string& text) {
  std::fprintf(stderr, "zorva %s: %s\n",
               arguments.Command != nullptr ? arguments.Command->Name : "", text.c_str());
}

void StartTool() {
  StartEngine();
  RaiseOnError = true;
  AutoReport = true;
}

void OpenForReading(TDbfTable& table, const std::string& path, bool translate) {
  table.FileName = path;
  table.OemTranslate = translate && !AnsiTables;
  // The mode is a setting shared with other opens, so it is put back on both ways out; otherwise a
  // later open meant for writing would inherit the read mode.
  const uint8_t saved_mode = FileOpenMode;
  FileOpenMode = kOpenModeReadShared;
  try {
    OpenDbf(table);
  } catch (...) {
    FileOpenMode = saved_mode;
    throw;
  }
  FileOpenMode = saved_mode;
}

void CloseQuietly(TDbfTable& table) {
  // A negative handle means no file is open, so this may be called after an open that failed
  // early.
  if (table.File.Handle < 0) return;
  const bool saved = AutoReport;
  // Turned off so that a failing close does not add its own message to the one already being
  // reported.
  AutoReport = false;
  try {
    CloseDbf(table);
  } catch (const std::exception&) {
    // Already reporting another failure; a table only read is untouched either way.
  }
  AutoReport = saved;
}

std::string VariantName(uint8_t version) {
  switch (version) {
    case kVersionDbase2:
      return "dBASE II";
    case kVersionDbase3:
      return "dBASE III/IV or FoxPro, no memo";
    case kVersionDbase7:
      return "dBASE 7, no memo";
    case kVersionDbase3Memo:
      return "dBASE III with memo";
    case kVersionDbase4Memo:
      return "dBASE IV with memo";
    case kVersionDbase7Memo:
      return "dBASE 7 with memo";
    case kVersionFoxProMemo:
      return "FoxPro with memo";
    case kVersionVisualFoxPro:
      return "Visual FoxPro";
    case kVersionVisualFoxProAutoIncrement:
      return "Visual FoxPro with autoincrement";
    case kVersionVisualFoxProVarchar:
      return "Visual FoxPro with varchar";
    default:
      return "custom";
  }
}

std::string HexByte(uint8_t value) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  // The high four bits give the first digit: 175 is 10 and 15, hence "0xAF".
  return std::string("0x") + kDigits[value >> 4] + kDigits[value & 15];
}

// Text already as wide as the column or wider comes back uncut, here and in PadLeft.
std::string PadRight(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string PadLeft(const std::string& text, size_t width) {
  return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

// Keeps the last two decimal digits, so 7 gives "07" and 123 gives "23". The value must not be
// negative, as the remainders would then fall below '0'.
std::string TwoDigits(int value) {
  return std::string(1, char('0' + value / 10 % 10)) + char('0' + value % 10);
}

std::string LastUpdateText(const TDbfTable& table) {
  const uint8_t* header = table.Header;
  // dBASE II keeps month, day, year at bytes 3 to 5; the later variants year, month, day
  // at bytes 1 to 3.
  const bool dbase2 = IsDbase2Table(table);
  // The year byte counts from 1900, so 124 gives 2024. Nothing is checked against the calendar:
  // three zero bytes print as "1900-00-00".
  const int year = 1900 + (dbase2 ? header[5] : header[1]);
  const int month = dbase2 ? header[3] : header[2];
  const int day = dbase2 ? header[4] : header[3];
  return std::to_string(year) + "-" + TwoDigits(month) + "-" + TwoDigits(day);
}

// Returns label and value pairs ready for printing. A memo file that cannot be opened becomes a
// fact itself, its name followed by the reason, so the caller can still show the rest about the
// table.
std::vector<std::pair<const char*, std::string>> MemoFacts(const TDbfTable& table, bool next_free) {
  std::vector<std::pair<const char*, std::string>> facts;
  TMemoFile memo;
  std::string problem;
  const std::string name = MemoFileNameOf(table);
  const uint16_t status = OpenMemoFile(memo, name, table.Header[0], kOpenModeReadShared, problem);
  if (status != 0) {
    facts.emplace_back("Memo file:", name + " (" + problem + ": " + ErrorMessage(status) + ")");
    return facts;
  }
  facts.emplace_back("Memo file:", name);
  facts.emplace_back("Memo format:", MemoFormatName(memo.Format));
  facts.emplace_back("Memo block size:", std::to_string(memo.BlockSize));
  if (next_free) {
    facts.emplace_back("Memo next free:", std::to_string(memo.NextFree) + " (file of " +
                                              std::to_string(memo.Size) + " bytes)");
  }
  CloseMemoFile(memo);
  return facts;
}

}  // namespace zorva::cli
