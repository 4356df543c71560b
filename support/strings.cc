// Text and file-name routines.
//
// Case of an extension the engine puts on (Linux names are case-sensitive, Windows names
// are not, so nothing there relies on the case):
// - AddDefaultExt adds it in lower case when the last path component has no upper-case
//   letter (A to Z), in upper case otherwise: "norm" -> "norm.dbf", "Out" -> "Out.DBF".
// - ReplaceExt gives it the case of the extension it replaces when that one is all lower
//   or all upper case ("Out.dbf" -> "Out.dbt", "OUT.DBF" -> "OUT.DBT"); a mixed-case
//   extension, one without letters, or none at all falls back to the AddDefaultExt rule
//   applied to the last path component ("Out.Dbf" -> "Out.DBT", "out" -> "out.dbt").
#include "support/strings.h"

#include <array>
#include <filesystem>
#include <system_error>

namespace zorva {
namespace {

constexpr char kOverwriteMark = char(0xFF);
constexpr char kPathDelimiter = '/';
constexpr char kExtensionPoint = '.';

// Windows-1252 upper case: a-z, the three caron/ligature pairs, y-diaeresis, and the
// accented block 0xE0-0xFE except the division sign 0xF7.
constexpr std::array<unsigned char, 256> MakeUpperTable() {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = (unsigned char)c;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = (unsigned char)(c - 0x20);
  table[0x9A] = 0x8A;
  table[0x9C] = 0x8C;
  table[0x9E] = 0x8E;
  table[0xFF] = 0x9F;
  for (int c = 0xE0; c <= 0xFE; ++c) {
    if (c != 0xF7) table[c] = (unsigned char)(c - 0x20);
  }
  return table;
}

// Windows-1252 letters.
constexpr std::array<bool, 256> MakeLetterTable() {
  std::array<bool, 256> table{};
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c : {0x83, 0x8A, 0x8C, 0x8E, 0x9A, 0x9C, 0x9E, 0x9F, 0xAA, 0xB5, 0xBA}) {
    table[c] = true;
  }
  for (int c = 0xC0; c <= 0xFF; ++c) {
    if (c != 0xD7 && c != 0xF7) table[c] = true;
  }
  return table;
}

constexpr std::array<unsigned char, 256> kUpperTable = MakeUpperTable();
constexpr std::array<bool, 256> kLetterTable = MakeLetterTable();

bool IsLetter(char c) { return kLetterTable[(unsigned char)c]; }
bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
char AsciiLower(char c) { return IsAsciiUpper(c) ? char(c + 0x20) : c; }

// Position just after the last path delimiter (0 when there is none).
size_t LastComponentStart(std::string_view name) {
  const size_t delimiter = name.rfind(kPathDelimiter);
  return delimiter == std::string_view::npos ? 0 : delimiter + 1;
}

// Position of the extension's point, or npos when the last component has none.
size_t ExtensionStart(std::string_view name) {
  const size_t component = LastComponentStart(name);
  const size_t point = name.rfind(kExtensionPoint);
  if (point == std::string_view::npos || point < component) return std::string_view::npos;
  return point;
}

bool HasAsciiUpper(std::string_view text) {
  for (char c : text) {
    if (IsAsciiUpper(c)) return true;
  }
  return false;
}

enum class LetterCase { kLower, kUpper };

LetterCase CaseForComponent(std::string_view name) {
  return HasAsciiUpper(name.substr(LastComponentStart(name))) ? LetterCase::kUpper
                                                              : LetterCase::kLower;
}

void AppendExtension(std::string& result, std::string_view ext, LetterCase letter_case) {
  result += kExtensionPoint;
  for (char c : ext) result += letter_case == LetterCase::kUpper ? UpperAscii(c) : AsciiLower(c);
}

}  // namespace

std::string TrimTrailing(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && IsBlankLike(text[end - 1])) --end;
  return std::string(text.substr(0, end));
}

std::string TrimLeading(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && IsBlankLike(text[start])) ++start;
  return std::string(text.substr(start));
}

std::string TrimBoth(std::string_view text) {
  size_t start = 0;
  size_t end = text.size();
  while (start < end && IsBlankLike(text[start])) ++start;
  while (end > start && IsBlankLike(text[end - 1])) --end;
  return std::string(text.substr(start, end - start));
}

char UpperChar(char c) { return char(kUpperTable[(unsigned char)c]); }

std::string UpperText(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = UpperChar(c);
  return result;
}

bool StartsWithLetter(std::string_view text) { return !text.empty() && IsLetter(text[0]); }

int32_t FindOccurrence(int32_t n, std::string_view sub, std::string_view s) {
  if (n <= 0 || s.empty() || sub.empty()) return 0;
  if (sub.size() == 1) {
    int32_t count = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == sub[0] && ++count == n) return int32_t(i + 1);
    }
    return 0;
  }
  // Each found occurrence has its first character overwritten in a private copy, so the
  // next search finds the next one; occurrences may overlap ("AA" twice in "AAA").
  std::string copy(s);
  size_t found = std::string::npos;
  for (int32_t i = 0; i < n; ++i) {
    found = copy.find(sub);
    if (found == std::string::npos) return 0;
    // Overwriting with the mark changes nothing when Sub starts with it: every further
    // search finds the same place, so that place is the answer.
    if (sub[0] == kOverwriteMark) break;
    copy[found] = kOverwriteMark;
  }
  return int32_t(found + 1);
}

bool RemoveKeyword(std::string_view keyword, std::string& command) {
  command = UpperText(command);
  if (keyword.empty()) {
    command = TrimBoth(command);
    return false;
  }
  std::string upper_keyword(keyword);
  for (char& c : upper_keyword) c = UpperAscii(c);
  bool removed = false;
  int32_t count = 1;
  for (;;) {
    const int32_t position = FindOccurrence(count, upper_keyword, command);
    if (position == 0) break;
    const size_t start = size_t(position - 1);
    const size_t after = start + upper_keyword.size();
    const char next = after < command.size() ? command[after] : '\0';
    // A digit, underscore, letter or path delimiter after it makes it part of a longer word.
    // The backslash stays on the list: command strings written for Windows may carry it.
    const bool part_of_word =
        after < command.size() && ((next >= '0' && next <= '9') || next == '\\' || next == '_' ||
                                   next == kPathDelimiter || IsLetter(next));
    if (part_of_word) {
      ++count;
    } else {
      command.erase(start, upper_keyword.size());
      removed = true;
    }
  }
  command = TrimBoth(command);
  return removed;
}

void SplitFileName(std::string_view name, ShortString<255>& dir, ShortString<64>& base,
                   ShortString<64>& ext) {
  const size_t component = LastComponentStart(name);
  const size_t point = ExtensionStart(name);
  dir = name.substr(0, component);
  if (point == std::string_view::npos) {
    base = name.substr(component);
    ext = std::string_view();
  } else {
    base = name.substr(component, point - component);
    ext = name.substr(point);
  }
}

std::string AddDefaultExtText(std::string_view name, std::string_view ext) {
  if (ExtensionStart(name) != std::string_view::npos) return std::string(name);
  // The base is taken whole, not cut to SplitFileName's 64 characters: two long names
  // that differ only after their 64th character must not end up as one file.
  const size_t component = LastComponentStart(name);
  std::string result(name.substr(0, component));
  result += TrimTrailing(name.substr(component));
  AppendExtension(result, ext.substr(0, 64), CaseForComponent(name));
  return result;
}

ShortString<255> AddDefaultExt(std::string_view name, std::string_view ext) {
  return ShortString<255>(AddDefaultExtText(name, ext));
}

std::string ReplaceExtText(std::string_view name, std::string_view ext) {
  const size_t point = ExtensionStart(name);
  const std::string_view stem = point == std::string_view::npos ? name : name.substr(0, point);
  LetterCase letter_case = CaseForComponent(stem);
  if (point != std::string_view::npos) {
    const std::string_view old_ext = name.substr(point + 1);
    bool any_upper = false, any_lower = false;
    for (char c : old_ext) {
      any_upper = any_upper || IsAsciiUpper(c);
      any_lower = any_lower || IsAsciiLower(c);
    }
    if (any_upper && !any_lower) letter_case = LetterCase::kUpper;
    if (any_lower && !any_upper) letter_case = LetterCase::kLower;
  }
  std::string result(stem);
  AppendExtension(result, ext.substr(0, 64), letter_case);
  return result;
}

ShortString<255> ReplaceExt(std::string_view name, std::string_view ext) {
  return ShortString<255>(ReplaceExtText(name, ext));
}

bool LacksFileName(std::string_view name) {
  const std::string_view last = name.substr(LastComponentStart(name));
  return TrimBoth(last).empty() || last == "." || last == "..";
}

ShortString<255> RemoveExt(std::string_view name) {
  const size_t point = ExtensionStart(name);
  return ShortString<255>(point == std::string_view::npos ? name : name.substr(0, point));
}

ShortString<255> ExpandPath(std::string_view name) {
  if (name.empty()) return ShortString<255>();
  std::error_code error;
  const std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(name), error);
  // Without a current directory there is no full path to form; the name stays as given.
  if (error) return ShortString<255>(name);
  return ShortString<255>(full.lexically_normal().string());
}

}  // namespace zorva
