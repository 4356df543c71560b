// zorva info: a table's facts, read from its header without changing the file.

#include <string>

#include "dbf4/field_types.h"
#include "dbf4/formats.h"
#include "dbf4/memo.h"
#include "dbflow/areas.h"
#include "dbflow/locks.h"
#include "dbf4/table.h"
#include "support/code_pages.h"
#include "support/errors.h"
#include "support/files.h"
#include "tools/cli.h"
#include "tools/table_check.h"

namespace zorva::cli {
namespace {

// Access 0 (read) with sharing 4 (deny none), as the table itself is opened.
constexpr uint8_t kOpenModeReadShared = 64;

// Peels off the lowest four bits each round and puts their digit in front, so the text grows from
// right to left. The test comes after the body, which gives zero one digit, "0x0"; 26 passes
// through 10 and then 1 and becomes "0x1A".
std::string Hex(int64_t value) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value & 15]);
    value >>= 4;
  } while (value > 0);
  return "0x" + text;
}

// The layout the engine locks this table's records with (the LockLayout setting), and
// whether the data stays below the bytes it locks.
std::string LockLayoutText(const TDbfTable& table) {
  // The position in this array is the layout number, so the order of the names must match the
  // values LockLayout can take.
  static constexpr const char* kNames[] = {"default", "Clipper", "FoxPro", "FoxPro with CDX",
                                           "large (64-bit)"};
  // A setting past the last name falls back to the default layout, which also keeps the array
  // index in range.
  const uint8_t layout = LockLayout < std::size(kNames) ? LockLayout : LockLayoutDefault;
  const TLockRange file = FileLockRange(layout);
  std::string text = std::string(kNames[layout]) + ", file lock " + Hex(file.Offset) + " +" +
                     Hex(file.Length);
  // The position of the record after the last one is where the data ends. Widening the count
  // before adding 1 keeps the sum from overflowing at the largest count.
  const int64_t end = RecordPosition(table, int64_t(table.RecordCount) + 1);
  // An end equal to the start of the lock area already counts as reaching it.
  if (end >= LockAreaStart(layout)) text += " (the data reaches the lock area: no locks)";
  return text;
}

void PrintFacts(TDbfTable& table, TOutput& out) {
  const uint8_t* header = table.Header;
  const uint8_t version = header[0];
  // Labels are padded to 17 columns, one more than "Language driver:" needs, so the values line
  // up.
  auto line = [&out](const char* label, const std::string& value) {
    out.Append(PadRight(label, 17));
    out.Append(value);
    out.Append('\n');
  };
  line("File:", table.FileName.str());
  line("Version:", HexByte(version) + " (" + VariantName(version) + ")");
  line("Last update:", LastUpdateText(table));
  line("Records:", std::to_string(StoredRecordCount(table)));
  const int64_t size = FileSizeOf(table.File);
  // A negative size, a zero record length or a file shorter than its header skips this line, which
  // also keeps the division below valid.
  if (size >= 0 && table.RecordLength > 0 && size >= table.HeaderLength) {
    // Integer division drops a partial record and trailing bytes: 1000 bytes with a 100-byte
    // header and 40-byte records hold 22 whole records.
    const int64_t whole = (size - table.HeaderLength) / table.RecordLength;
    line("File holds:", std::to_string(whole) + " whole records in " + std::to_string(size) +
                            " bytes");
  }
  line("Header length:", std::to_string(table.HeaderLength));
  line("Record length:", std::to_string(table.RecordLength));
  line("Memo:", table.HasMemo ? "yes" : "no");
  if (table.HasMemo) {
    for (const auto& [label, value] : MemoFacts(table, true)) line(label, value);
  }
  const bool dbase2 = IsDbase2Table(table);
  if (!dbase2) line("Language driver:", HexByte(header[29]));
  const uint16_t image_page = ImageCodePage(table);
  // Byte 29 is consulted as a language driver only when the table is not dBASE II. Such a table
  // takes the other branch, as does a driver that maps to no code page, and there image_page
  // stands in when table.CodePage is 0.
  if (!dbase2 && CodePageOfDriver(header[29]) != 0) {
    line("Code page:", std::to_string(table.CodePage) + " (named by the language driver)");
  } else {
    line("Code page:", std::to_string(table.CodePage != 0 ? table.CodePage : image_page) +
                           " (none named: the user's language decides)");
  }
  line("Lock layout:", LockLayoutText(table));
  const std::string index = ProductionIndexName(table);
  if (index.empty()) {
    line("Index:", "none");
  } else {
    line("Index:", index);
    line("Index tags:", IndexTagsText(table, index));
  }
  line("Fields:", std::to_string(table.FieldCount));
  out.Append('\n');
  // The widths below follow this heading: 5 for the number, two blanks, then 12, 4, 7, 10 and 8.
  // Changing one means changing the other.
  out.Append("    #  Name        Type  Width  Decimals  Offset\n");
  for (int i = 0; i < table.FieldCount; ++i) {
    const TFieldDef& field = table.Fields[i];
    out.Append(PadLeft(std::to_string(i + 1), 5));
    out.Append("  ");
    out.Append(PadRight(field.Name.str(), 12));
    out.Append(PadRight(std::string(1, field.FieldType), 4));
    out.Append(PadLeft(std::to_string(field.Width), 7));
    out.Append(PadLeft(std::to_string(field.Decimals), 10));
    out.Append(PadLeft(std::to_string(field.Offset), 8));
    out.Append('\n');
  }
}

int RunInfo(const TArguments& arguments) {
  StartTool();
  return RunReportingErrors([&] {
    TDbfTable table;
    TOutput out;
    // Opening happens outside the try block, so the cleanup below covers only a table that was
    // opened successfully.
    OpenForReading(table, arguments.Operands[0]);
    NoteCountMismatch(arguments, table);
    try {
      PrintFacts(table, out);
    } catch (...) {
      // Closes the table before passing the original exception on to RunReportingErrors.
      CloseQuietly(table);
      throw;
    }
    CloseDbf(table);
    // Checked after the table is closed, so a failed write changes the exit code but never leaves
    // the table open.
    if (!out.Finish()) {
      PrintProblem(arguments, "writing the output failed");
      return kExitProblems;
    }
    return kExitOk;
  });
}

}  // namespace

// RunInfo has internal linkage, so other files reach it through this entry.
const TCommandSpec kInfoCommand = {
    "info",
    "[OPTIONS] TABLE",
    "show the table's facts and fields",
    "Shows the header facts (version, last update, record count and what the file size\n"
    "holds, lengths, memo, language driver) and the field definitions. The table is opened\n"
    "for reading with sharing allowed and is never written to.",
    {},
    1,
    RunInfo,
};

}  // namespace zorva::cli
