// Text and file-name routines. Counted-string limits are behaviour: a longer result is cut.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/short_string.h"

namespace zorva {

// Any character of code 0 to 32 (control characters and the blank): what the trimming
// routines and the parsers of field text skip.
inline bool IsBlankLike(char c) { return uint8_t(c) <= 32; }
// Upper case by the ASCII rules only (a to z): field names, type letters, keywords and the
// extensions the engine puts on. UpperChar is the Windows-1252 rule for text.
inline char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

std::string TrimTrailing(std::string_view text);
std::string TrimLeading(std::string_view text);
std::string TrimBoth(std::string_view text);
// Windows-1252 upper case: a to z and the accented letters.
std::string UpperText(std::string_view text);
char UpperChar(char c);
bool StartsWithLetter(std::string_view text);
int32_t FindOccurrence(int32_t n, std::string_view sub, std::string_view s);
bool RemoveKeyword(std::string_view keyword, std::string& command);

void SplitFileName(std::string_view name, ShortString<255>& dir, ShortString<64>& base,
                   ShortString<64>& ext);
// The extension put on follows the case of the name: see the platform notes in strings.cc.
// Both cut the result to 255 characters; a caller that must not open or create some other
// file than the one named compares the length of the uncut text (the ...Text forms) first.
ShortString<255> AddDefaultExt(std::string_view name, std::string_view ext);
ShortString<255> ReplaceExt(std::string_view name, std::string_view ext);
std::string AddDefaultExtText(std::string_view name, std::string_view ext);
std::string ReplaceExtText(std::string_view name, std::string_view ext);
// Whether the last path component is empty ("", "dir/", ".", "sub/.."): such a name
// names a directory, not a file.
bool LacksFileName(std::string_view name);
ShortString<255> RemoveExt(std::string_view name);
ShortString<255> ExpandPath(std::string_view name);

}  // namespace zorva
