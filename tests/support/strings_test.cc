/*
 * Checks the text routines: trimming, Windows-1252 upper case and letters, searching, keyword
 * removal and the handling of file names. Nearly every test runs a table of inputs and expected
 * results through one routine and names the failing input. The results are byte-exact, so
 * characters above 0x7F are written as escapes and texts with a NUL are built with an explicit
 * length. Name routines return short strings of limited length, and the tables include names long
 * enough to be cut. The two path tests also change the current directory for their duration.
 */
#include "support/strings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/common/temp_dir.h"

namespace zorva {
namespace {

TEST(Trim, RemovesBlankLikeCharactersOnly) {
  struct Case {
    std::string text, trailing, leading, both;
  };
  // Characters from NUL up to the blank are trimmed; 0x7F and the no-break space 0xA0 stay. The
  // explicit lengths keep the NUL bytes, which would otherwise end the literal.
  const Case kCases[] = {
      {"", "", "", ""},
      {" \t\r\n ", "", "", ""},
      {std::string("\0\x01\x1F \x20", 5), "", "", ""},
      {"  a b \t\r\n", "  a b", "a b \t\r\n", "a b"},
      {"\x7F x \x7F", "\x7F x \x7F", "\x7F x \x7F", "\x7F x \x7F"},
      {"\xA0 x \xFF", "\xA0 x \xFF", "\xA0 x \xFF", "\xA0 x \xFF"},
      {std::string("\x01x\0", 3), "\x01x", std::string("x\0", 2), "x"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(TrimTrailing(c.text), c.trailing) << c.text;
    EXPECT_EQ(TrimLeading(c.text), c.leading) << c.text;
    EXPECT_EQ(TrimBoth(c.text), c.both) << c.text;
  }
}

TEST(UpperText, FollowsWindows1252) {
  EXPECT_EQ(UpperText("abc xyz 019 !~{}"), "ABC XYZ 019 !~{}");
  EXPECT_EQ(UpperText("\x9A\x9C\x9E\xFF"), "\x8A\x8C\x8E\x9F");
  // In this row the upper-case letter lies 0x20 lower, so 0xE0 becomes 0xC0. 0xF7 is the division
  // sign and stays.
  EXPECT_EQ(UpperText("\xE0\xE9\xF6\xF7\xF8\xFE"), "\xC0\xC9\xD6\xF7\xD8\xDE");
  EXPECT_EQ(UpperText(std::string("\0a", 2)), std::string("\0A", 2));

  // Every other character stays as it is.
  int changed = 0;
  // An int counter is needed, since a char could not reach 256 and the loop would not end.
  for (int c = 0; c < 256; ++c) {
    const char upper = UpperChar(char(c));
    const bool expected_change = (c >= 'a' && c <= 'z') || c == 0x9A || c == 0x9C || c == 0x9E ||
                                 c == 0xFF || (c >= 0xE0 && c <= 0xFE && c != 0xF7);
    // Characters that should change are not compared here; the count after the loop covers them.
    if (!expected_change) {
      EXPECT_EQ(upper, char(c)) << c;
    }
    if (upper != char(c)) ++changed;
  }
  // 26 ASCII letters, the four single codes, and 0xE0 to 0xFE without 0xF7, which is 31 - 1. As no
  // other character changed, a total of 60 means that each expected one did.
  EXPECT_EQ(changed, 26 + 4 + 30);
  EXPECT_EQ(UpperChar('\xDF'), '\xDF');  // sharp s has no single upper-case letter
  EXPECT_EQ(UpperChar('\xB5'), '\xB5');
}

TEST(StartsWithLetter, UsesTheWindows1252Letters) {
  struct Case {
    std::string text;
    bool letter;
  };
  // Having an upper-case partner is not the test: 0xB5 counts as a letter although UpperChar
  // leaves it alone. The multiplication and division signs 0xD7 and 0xF7 lie among letters but are
  // none. Only the first character matters, and an empty text gives false.
  const Case kCases[] = {
      {"", false},     {"a", true},     {"Z1", true},    {"1a", false},   {"_", false},
      {" a", false},   {"\\", false},   {"\x83", true},  {"\x8A", true},  {"\x8C", true},
      {"\x8E", true},  {"\x9A", true},  {"\x9C", true},  {"\x9E", true},  {"\x9F", true},
      {"\xAA", true},  {"\xB5", true},  {"\xBA", true},  {"\xC0", true},  {"\xD6", true},
      {"\xD7", false}, {"\xD8", true},  {"\xF6", true},  {"\xF7", false}, {"\xF8", true},
      {"\xFF", true},  {"\x80", false}, {"\x8B", false}, {"\xA0", false}, {"\xBF", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(StartsWithLetter(c.text), c.letter) << c.text;
}

TEST(FindOccurrence, CountsOccurrencesIncludingOverlaps) {
  struct Case {
    int32_t n;
    std::string sub, s;
    int32_t position;
  };
  // Positions count from 1, and 0 means not found, also for n below 1 or an empty text. Each find
  // marks its first character in the copy and the search starts again: for AA in AAAA the finds
  // are at 1, 2 and 3. In the last case the first find is at 2; marking it turns A A FF into A FF
  // FF, which now matches at 1. The literal FF A is split because \xFFA would be one escape.
  const Case kCases[] = {
      {1, "X", "", 0},
      {3, "A", "ABACA", 5},
      {4, "A", "ABACA", 0},
      {2, "AB", "ABAB", 3},
      {3, "AB", "ABAB", 0},
      {2, "AA", "AAA", 2},
      {3, "AA", "AAAA", 3},
      {1, "ABC", "AB", 0},
      {1, "AB", "XAB", 2},
      {0, "A", "A", 0},
      {-1, "A", "A", 0},
      {1, "", "A", 0},
      {1, "A", "", 0},
      // A text that starts with the overwrite mark is found in the same place again.
      {5, "\xFF\xFF", "A\xFF\xFF\xFF", 2},
      {2147483647,
       "\xFF"
       "A",
       "\xFF"
       "A",
       1},
      // The mark can complete an earlier occurrence in the private copy.
      {2, "A\xFF", "AA\xFF", 1},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FindOccurrence(c.n, c.sub, c.s), c.position)
        << c.n << " of '" << c.sub << "' in '" << c.s << "'";
  }
}

TEST(RemoveKeyword, RemovesWholeWordsOnly) {
  struct Case {
    std::string keyword, command;
    bool removed;
    std::string result;
  };
  // The keyword brings its leading blank, which is removed with it, while the blank behind stays:
  // A EXCLUSIVE B becomes A B. A letter, digit, underscore, slash or backslash directly behind
  // makes it part of a longer word; a point does not. The command comes back in upper case and
  // trimmed even when nothing was removed.
  const Case kCases[] = {
      {" EXCLUSIVE", "CUSTOMER EXCLUSIVE ", true, "CUSTOMER"},
      {" EXCLUSIVE", "CUSTOMER EXCLUSIVELY ", false, "CUSTOMER EXCLUSIVELY"},
      {" EXCLUSIVE", "A EXCLUSIVE B EXCLUSIVE ", true, "A B"},
      {" EXCLUSIVE", "A EXCLUSIVE EXCLUSIVE ", true, "A"},
      {" EXCLUSIVE", "customer exclusive", true, "CUSTOMER"},
      {" exclusive", "t Exclusive ", true, "T"},
      {" EXCLUSIVE", "T EXCLUSIVE.", true, "T."},
      {" EXCLUSIVE", "T EXCLUSIVE2 ", false, "T EXCLUSIVE2"},
      {" EXCLUSIVE", "T EXCLUSIVE_ ", false, "T EXCLUSIVE_"},
      {" EXCLUSIVE", "T EXCLUSIVE\\X ", false, "T EXCLUSIVE\\X"},
      {" EXCLUSIVE", "T EXCLUSIVE/X ", false, "T EXCLUSIVE/X"},
      {" EXCLUSIVE", "T EXCLUSIVE\xC9 ", false, "T EXCLUSIVE\xC9"},
      {" EXCLUSIVE", "T EXCLUSIVEX EXCLUSIVE ", true, "T EXCLUSIVEX"},
      {" EXCLUSIVE", "", false, ""},
      {"", " \tabc \xE9 ", false, "ABC \xC9"},
      {" ALIAS", "OUT ALIAS X ", true, "OUT X"},
  };
  for (const Case& c : kCases) {
    // RemoveKeyword rewrites its argument, so it gets a copy of the constant case.
    std::string command = c.command;
    EXPECT_EQ(RemoveKeyword(c.keyword, command), c.removed) << c.command;
    EXPECT_EQ(command, c.result) << c.command;
  }
}

TEST(SplitFileName, SplitsAtTheLastSlashAndPoint) {
  struct Case {
    std::string name, dir, base, ext;
  };
  // The directory keeps its slash and the extension its point, so the three parts join to the full
  // name unless one is cut. A point in a directory name does not count. The long case cuts base
  // and extension to 64 characters each, the point included.
  const Case kCases[] = {
      {"/data/OUT.DBF", "/data/", "OUT", ".DBF"},
      {"OUT", "", "OUT", ""},
      {"OUT.", "", "OUT", "."},
      {"data.v1/out", "data.v1/", "out", ""},
      {"a.b.c", "", "a.b", ".c"},
      {"/", "/", "", ""},
      {"", "", "", ""},
      {".hidden", "", "", ".hidden"},
      // Neither colon nor backslash separates a path here.
      {"C:OUT", "", "C:OUT", ""},
      {"a\\b.c", "", "a\\b", ".c"},
      {"/d/" + std::string(100, 'b') + "." + std::string(70, 'e'), "/d/", std::string(64, 'b'),
       "." + std::string(63, 'e')},
  };
  for (const Case& c : kCases) {
    // Filled beforehand, so a part that is empty in the name must be actively emptied.
    ShortString<255> dir = "junk";
    ShortString<64> base = "junk", ext = "junk";
    SplitFileName(c.name, dir, base, ext);
    EXPECT_EQ(dir.str(), c.dir) << c.name;
    EXPECT_EQ(base.str(), c.base) << c.name;
    EXPECT_EQ(ext.str(), c.ext) << c.name;
  }
  ShortString<255> dir;
  ShortString<64> base, ext;
  SplitFileName("/" + std::string(300, 'd') + "/x.y", dir, base, ext);
  // The slash and 254 letters fill the 255 characters; the cut must not disturb base and
  // extension.
  EXPECT_EQ(dir.str(), "/" + std::string(254, 'd'));
  EXPECT_EQ(base.str(), "x");
  EXPECT_EQ(ext.str(), ".y");
}

TEST(AddDefaultExt, AddsInTheCaseOfTheName) {
  struct Case {
    std::string name, ext, result;
  };
  // The letters of the base name choose the case, not those of the directory: /DATA/out gets .dbf.
  // A mixed-case base takes the extension as given, and one without letters gets lower case. A
  // lone point at the end counts as an extension. With 251 characters the result fills 255
  // exactly; at 300 the name is cut and nothing fits behind it.
  const Case kCases[] = {
      {"OUT", "DBF", "OUT.DBF"},
      {"out", "DBF", "out.dbf"},
      {"norm", "dbf", "norm.dbf"},
      {"NORM", "dbf", "NORM.DBF"},
      {"Out", "DBF", "Out.DBF"},
      {"out_dbf", "DBF", "out_dbf.dbf"},
      {"123", "DBF", "123.dbf"},
      {"OUT.TXT", "DBF", "OUT.TXT"},
      {"out.txt", "DBF", "out.txt"},
      {"OUT.", "DBF", "OUT."},
      {"/DATA/out", "DBF", "/DATA/out.dbf"},
      {"/data/OUT  ", "DBF", "/data/OUT.DBF"},
      {"data.v1/out", "DBF", "data.v1/out.dbf"},
      {"/data/", "DBF", "/data/.dbf"},
      {std::string(100, 'n') + "1", "DBF", std::string(100, 'n') + "1.dbf"},
      {std::string(100, 'n') + "2", "DBF", std::string(100, 'n') + "2.dbf"},
      {std::string(251, 'n'), "DBF", std::string(251, 'n') + ".dbf"},
      {std::string(300, 'n'), "DBF", std::string(255, 'n')},
  };
  for (const Case& c : kCases) EXPECT_EQ(AddDefaultExt(c.name, c.ext).str(), c.result) << c.name;
}

TEST(ReplaceExt, TakesTheCaseOfTheReplacedExtension) {
  struct Case {
    std::string name, ext, result;
  };
  // An extension in a single case passes it on, even against the name: out.DBF with FPT gives
  // out.FPT. In the last row 254 characters leave room for the point alone.
  const Case kCases[] = {
      {"DATA/OUT.DBF", "DBT", "DATA/OUT.DBT"},
      {"DATA.V1/OUT", "DBT", "DATA.V1/OUT.DBT"},
      {"data.v1/out", "DBT", "data.v1/out.dbt"},
      {"Out.dbf", "DBT", "Out.dbt"},
      {"OUT.DBF", "dbt", "OUT.DBT"},
      {"out.DBF", "FPT", "out.FPT"},
      {"out_dbf.dbf", "DBT", "out_dbf.dbt"},
      // Mixed case, no letters or no extension: the case of the name decides.
      {"Out.Dbf", "FPT", "Out.FPT"},
      {"out.Dbf", "FPT", "out.fpt"},
      {"out.1", "DBT", "out.dbt"},
      {"OUT.", "DBT", "OUT.DBT"},
      {"Out", "DBT", "Out.DBT"},
      {"/DATA/out", "DBT", "/DATA/out.dbt"},
      {std::string(254, 'n') + ".dbf", "DBT", std::string(254, 'n') + "."},
  };
  for (const Case& c : kCases) EXPECT_EQ(ReplaceExt(c.name, c.ext).str(), c.result) << c.name;
}

TEST(RemoveExt, DropsOnlyTheExtensionOfTheLastComponent) {
  struct Case {
    std::string name, result;
  };
  // A lone point is removed as well, and a name of 300 characters comes back cut to 255.
  const Case kCases[] = {{"/data/OUT.DBF", "/data/OUT"},
                         {"data.v1/out", "data.v1/out"},
                         {"OUT.", "OUT"},
                         {"a.b.c", "a.b"},
                         {"", ""},
                         {std::string(300, 'x'), std::string(255, 'x')}};
  for (const Case& c : kCases) EXPECT_EQ(RemoveExt(c.name).str(), c.result) << c.name;
}

TEST(ExpandPath, FormsTheNormalFullPathWithoutCheckingExistence) {
  testing::TempDir dir;
  // Declared after dir, so it is destroyed first and the process has left the folder before the
  // folder is deleted.
  testing::ScopedChdir in_dir(dir.path());
  // Asked from the system after the change, because the current path may be spelled differently
  // from the one passed in, for instance through a symbolic link.
  const std::string here = std::filesystem::current_path().string();
  struct Case {
    std::string name, result;
  };
  const Case kCases[] = {
      {"out.dbf", here + "/out.dbf"},
      {"./a/../b.dbf", here + "/b.dbf"},
      {"missing/dir/x.dbf", here + "/missing/dir/x.dbf"},
      {"/x/./y//z", "/x/y/z"},
      {"/x/y/../../..", "/"},
      {"", ""},
      {"/" + std::string(300, 'p'), "/" + std::string(254, 'p')},
  };
  // Dot parts are resolved in the text alone, and going above the root stays at the root.
  for (const Case& c : kCases) EXPECT_EQ(ExpandPath(c.name).str(), c.result) << c.name;
  EXPECT_FALSE(testing::FileExists(here + "/out.dbf"));
}

TEST(ExpandPath, WithoutACurrentDirectoryKeepsTheName) {
  testing::TempDir dir;
  const std::string gone = dir.File("gone");
  std::filesystem::create_directory(gone);
  testing::ScopedChdir in_gone(gone);
  // The process now stands in a directory that no longer exists, so a relative name has nothing to
  // be completed with. An absolute name needs none and is still normalised.
  std::filesystem::remove(gone);
  EXPECT_EQ(ExpandPath("out.dbf").str(), "out.dbf");
  EXPECT_EQ(ExpandPath("/abs/./out.dbf").str(), "/abs/out.dbf");
}

}  // namespace
}  // namespace zorva
