// zorva-dump: shows what a table file holds, its header and fields or its records as CSV,
// through the engine's own reading path. The file is opened for reading with sharing
// allowed and its header is never written back, so dumping a table changes nothing.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "dbf4/field_types.h"
#include "dbf4/fields.h"
#include "dbf4/formats.h"
#include "dbf4/memo.h"
#include "dbf4/open.h"
#include "dbf4/records.h"
#include "dbf4/table.h"
#include "support/code_pages.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/settings.h"
#include "tools/cli.h"
#include "tools/export.h"

#ifndef ZORVA_VERSION
#define ZORVA_VERSION "unknown"
#endif

namespace zorva {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Access 0 (read) with sharing 4 (deny none): other programs may keep writing the table.
constexpr uint8_t kOpenModeReadShared = 64;

constexpr size_t kOutputBufferSize = size_t(1) << 20;
constexpr size_t kFileNameLimit = 255;
constexpr uint32_t kBatchBytes = 65535;

constexpr char kUsage[] =
    "usage: zorva-dump [--century] FILE\n"
    "       zorva-dump --csv [--century] [--memo-hex] [--offset N] [--limit N] FILE\n"
    "       zorva-dump --help | --version\n";

constexpr char kHelp[] =
    "Shows what a table file holds, without changing the file.\n"
    "\n"
    "  zorva-dump FILE        the header facts and the field definitions\n"
    "  zorva-dump --csv FILE  the records as CSV: a header row (\"deleted\", then the\n"
    "                         field names), then one row per record, deleted ones included\n"
    "\n"
    "Options:\n"
    "  --csv        print the records as CSV and nothing else\n"
    "  --offset N   skip the first N records (with --csv)\n"
    "  --limit N    print at most N records (with --csv)\n"
    "  --century    show dates with four-digit years\n"
    "  --memo-hex   show binary memos in hex (with --csv)\n"
    "  --help       show this text\n"
    "  --version    show the program's version\n"
    "\n"
    "CSV values are those the engine hands a program: character fields as stored (trailing\n"
    "blanks included), dates in the current date picture, numbers with the field's\n"
    "decimals, logicals as T or F, memo fields as their text (binary memos as\n"
    "<binary N bytes>, or in hex with --memo-hex; a memo that cannot be read as\n"
    "<memo error CODE: reason>); the deleted column is T or F. Fields holding a comma, a quote or a line break are quoted; rows end in LF.\n"
    "\n"
    "Exit status: 0 done, 1 the engine refused the file (its message on stderr),\n"
    "2 bad arguments.\n";

struct DumpOptions {
  bool csv = false;
  bool century = false;
  bool help = false;
  bool version = false;
  bool memo_hex = false;
  int64_t offset = 0;
  int64_t limit = -1;  // -1: no limit
  std::string file;
};

// The table's memo file, read with sharing allowed; status says why it could not be opened.
struct DumpMemo {
  TMemoFile file;
  std::string name;
  uint16_t status = 0;
  std::string problem;
  std::vector<char> kinds;
  bool hex = false;

  DumpMemo() = default;
  DumpMemo(const DumpMemo&) = delete;
  DumpMemo& operator=(const DumpMemo&) = delete;
  ~DumpMemo() { CloseMemoFile(file); }
};

void OpenDumpMemo(TDbfTable& table, DumpMemo& memo) {
  memo.name = MemoFileNameOf(table);
  memo.kinds = MemoFieldKinds(table);
  memo.status = OpenMemoFile(memo.file, memo.name, table.Header[0], kOpenModeReadShared,
                             memo.problem);
}

// Where one field's value sits in the typed record buffer.
struct BufferSlot {
  TSlotKind kind = TSlotKind::None;
  int field = 0;  // 0-based field number
  uint8_t decimals = 0;
  uint32_t position = 0;
  uint32_t size = 0;
};

// One large block of stdout, handed to the operating system when it fills.
struct OutputBuffer {
  std::vector<char> data = std::vector<char>(kOutputBufferSize);
  size_t used = 0;
  bool failed = false;
};

void FlushOutput(OutputBuffer& out) {
  if (out.used > 0 && std::fwrite(out.data.data(), 1, out.used, stdout) != out.used) {
    out.failed = true;
  }
  out.used = 0;
}

void Append(OutputBuffer& out, std::string_view text) {
  if (out.used + text.size() > out.data.size()) {
    FlushOutput(out);
    if (text.size() > out.data.size()) {
      if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) out.failed = true;
      return;
    }
  }
  std::memcpy(out.data.data() + out.used, text.data(), text.size());
  out.used += text.size();
}

void Append(OutputBuffer& out, char c) { Append(out, std::string_view(&c, 1)); }

// RFC 4180: a value with a comma, a quote or a line break is quoted, quotes doubled.
void AppendCsvValue(OutputBuffer& out, std::string_view value) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
    Append(out, value);
    return;
  }
  Append(out, '"');
  size_t start = 0;
  for (size_t quote = value.find('"'); quote != std::string_view::npos;
       quote = value.find('"', start)) {
    Append(out, value.substr(start, quote + 1 - start));
    Append(out, '"');
    start = quote + 1;
  }
  Append(out, value.substr(start));
  Append(out, '"');
}

bool ParseCount(std::string_view text, int64_t& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= 0;
}

// Returns false (with a reason) for arguments that do not make a command.
bool ParseArguments(int argc, char** argv, DumpOptions& options, std::string& problem) {
  bool offset_given = false;
  bool limit_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--csv") {
      options.csv = true;
    } else if (arg == "--century") {
      options.century = true;
    } else if (arg == "--memo-hex") {
      options.memo_hex = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--offset" || arg == "--limit") {
      if (i + 1 >= argc) {
        problem = std::string(arg) + " needs a number";
        return false;
      }
      int64_t& target = arg == "--offset" ? options.offset : options.limit;
      if (!ParseCount(argv[++i], target)) {
        problem = std::string(arg) + " needs a whole number of 0 or more, not \"" + argv[i] + "\"";
        return false;
      }
      (arg == "--offset" ? offset_given : limit_given) = true;
    } else if (arg == "--") {
      if (i + 2 != argc || !options.file.empty()) {
        problem = "exactly one file name is expected";
        return false;
      }
      options.file = argv[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      problem = "unknown option " + std::string(arg);
      return false;
    } else if (!options.file.empty()) {
      problem = "exactly one file name is expected";
      return false;
    } else {
      options.file = std::string(arg);
    }
  }
  if (options.help || options.version) return true;
  if (options.file.empty()) {
    problem = "no file name given";
    return false;
  }
  if ((offset_given || limit_given) && !options.csv) {
    problem = "--offset and --limit go with --csv";
    return false;
  }
  if (options.memo_hex && !options.csv) {
    problem = "--memo-hex goes with --csv";
    return false;
  }
  if (options.file.size() > kFileNameLimit) {
    problem = "the file name is longer than 255 characters";
    return false;
  }
  return true;
}

// The typed buffer layout: one flag byte, then one slot per field in field order.
std::vector<BufferSlot> BufferLayout(const TDbfTable& table, uint32_t& buffer_size) {
  std::vector<BufferSlot> slots(table.FieldCount);
  uint32_t position = kFlagSlotSize;
  for (int i = 0; i < table.FieldCount; ++i) {
    const TBufferSlot layout = FieldSlot(table, i);
    BufferSlot& slot = slots[i];
    slot.kind = layout.Kind;
    slot.field = i;
    slot.decimals = table.Fields[i].Decimals;
    slot.position = position;
    slot.size = layout.Size;
    position += slot.size;
  }
  buffer_size = position;
  return slots;
}

int32_t GetInt32(const uint8_t* p) { return int32_t(GetLe32(p)); }

double GetDouble(const uint8_t* p) {
  // The buffer holds a little-endian IEEE double, as the machine does.
  double value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// A counted string of the typed buffer, cut to what its slot can hold.
std::string_view CountedText(const uint8_t* p, uint32_t slot_size) {
  const uint32_t length = p[0] < slot_size ? p[0] : slot_size - 1;
  return {reinterpret_cast<const char*>(p + 1), length};
}

void AppendSlotValue(OutputBuffer& out, const TDbfTable& table, const BufferSlot& slot,
                     const uint8_t* buffer) {
  const uint8_t* p = buffer + slot.position;
  char number[700];  // a double in fixed-point with 255 decimals takes up to 566
  switch (slot.kind) {
    case TSlotKind::Text:
    case TSlotKind::Date: {
      // Plain ASCII is the same text in every page; other text is taken from the record
      // in the host's text (UTF-8), not from the buffer's ANSI form.
      const std::string_view text = CountedText(p, slot.size);
      // A table in a page of its own: the buffer's ANSI form may have lost characters.
      if (HostText == kHostTextUtf8 &&
          (table.TextToAnsi != nullptr ||
           HasHighByte(reinterpret_cast<const uint8_t*>(text.data()), text.size()))) {
        AppendCsvValue(out, FieldValueText(table, slot.field));
      } else {
        AppendCsvValue(out, text);
      }
      return;
    }
    case TSlotKind::Int64:
    case TSlotKind::DateTime:
    case TSlotKind::LongText:
      AppendCsvValue(out, FieldValueText(table, slot.field));
      return;
    case TSlotKind::Double:
      // A B or O double's decimals are for display only: its value is shown whole.
      if (IsExtendedField(table, slot.field)) {
        AppendCsvValue(out, FieldValueText(table, slot.field));
        return;
      }
      [[fallthrough]];
    case TSlotKind::Int32: {
      // Correctly rounded from the binary value; half the cost of the engine's writer,
      // whose text differs only for a stored text with more decimals than the field's.
      const auto result = slot.kind == TSlotKind::Double
                              ? std::to_chars(number, number + sizeof number, GetDouble(p),
                                              std::chars_format::fixed, int(slot.decimals))
                              : std::to_chars(number, number + sizeof number, GetInt32(p));
      Append(out, std::string_view(number, size_t(result.ptr - number)));
      return;
    }
    case TSlotKind::Boolean:
      Append(out, p[0] != 0 ? 'T' : 'F');
      return;
    case TSlotKind::MemoBlock: {
      const auto result = std::to_chars(number, number + sizeof number, GetInt32(p));
      Append(out, std::string_view(number, size_t(result.ptr - number)));
      return;
    }
    case TSlotKind::None:
      return;  // not represented in the typed buffer
  }
}

// GetDbfRecord costs one system call per record; ReadDbfRecords reads a batch of about
// 64 KiB per call, which keeps a million-record table near the time it took to write it.
uint32_t RecordsPerBlock(const TDbfTable& table) {
  if (table.RecordLength == 0) return 1;
  const uint32_t per_block = kBatchBytes / table.RecordLength;
  return per_block > 0 ? per_block : 1;
}

// A memo as the engine's MemoGet gives it: text translated like record text, binary
// memos (FPT types other than text, DBT fields of the binary kinds) described or in hex.
void AppendMemoValue(OutputBuffer& out, const TDbfTable& table, DumpMemo& memo, int field,
                     int32_t block) {
  if (memo.status != 0) {
    AppendCsvValue(out, "<memo error " + std::to_string(memo.status) + ": " + memo.problem + ">");
    return;
  }
  TMemoData data;
  std::string problem;
  if (const uint16_t status = ReadMemo(memo.file, block < 0 ? 0 : uint32_t(block), data, problem)) {
    AppendCsvValue(out, "<memo error " + std::to_string(status) + ": " + problem + ">");
    return;
  }
  if (memo.file.Format != TMemoFormat::FoxPro || block <= 0) {
    data.Type = MemoTypeOfKind(memo.kinds[size_t(field)]);
  }
  if (data.Type != kMemoTypeText) {
    if (!memo.hex) {
      Append(out, "<binary " + std::to_string(data.Bytes.size()) + " bytes>");
      return;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    for (const char c : data.Bytes) {
      Append(out, kDigits[uint8_t(c) >> 4]);
      Append(out, kDigits[uint8_t(c) & 15]);
    }
    return;
  }
  if (table.OemTranslate && !data.Bytes.empty()) {
    OemToAnsi(reinterpret_cast<uint8_t*>(data.Bytes.data()), data.Bytes.size());
  }
  // In the host's text (UTF-8), as MemoGet gives it.
  AppendCsvValue(out, TableTextToHost(table, field,
                                      reinterpret_cast<const uint8_t*>(data.Bytes.data()),
                                      data.Bytes.size()));
}

// The rest of StoredNumberText's test (below), out of line: at most 15 significant digits with
// decimals, 9 without, and no negative zero.
[[gnu::noinline]] bool FewEnoughDigits(std::string_view text, size_t decimals, bool negative) {
  size_t significant = 0;
  bool nonzero = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      nonzero = nonzero || c != '0';
      if (nonzero || significant > 0) ++significant;
    }
  }
  if (negative && !nonzero) return false;
  return significant <= (decimals > 0 ? 15u : 9u);
}

// The field's `stored` bytes, `width` wide with `decimals`; inlined, so that each caller's
// `slack` is a constant.
[[gnu::always_inline]] inline bool StoredNumberAt(const uint8_t* stored, size_t width,
                                                  size_t decimals, bool slack,
                                                  std::string_view& text) {
  cli::TNumberShape shape;
  if (!cli::PlainNumberShape(stored, width, slack, shape)) return false;
  // Exactly the field's decimals: the point that many places from the end, or none.
  if (decimals >= width || shape.Point != (decimals > 0 ? width - decimals - 1 : width)) {
    return false;
  }
  text = std::string_view(reinterpret_cast<const char*>(stored) + shape.Start,
                          width - shape.Start);
  const bool negative = shape.Start != shape.FirstDigit;
  // No more digits than the limit: no need to count the significant ones.
  return (!negative &&
          width - shape.FirstDigit - (decimals > 0 ? 1 : 0) <= (decimals > 0 ? 15u : 9u)) ||
         FewEnoughDigits(text, decimals, negative);
}

// The stored text of a number field when it is what the slot's value prints as: a plain
// decimal with the field's decimals and at most 15 significant digits (so the double holds
// it exactly), or an integer of at most 9 digits; never a negative zero, which reads as 0.
// Printing it saves formatting the binary value again, which the dump spent most time on.
// With `slack` the record has kReadSlack readable bytes behind it.
bool StoredNumberText(const TFieldDef& definition, const uint8_t* record, bool slack,
                      std::string_view& text) {
  return StoredNumberAt(record + definition.Offset, definition.Width, definition.Decimals, slack,
                        text);
}

// How a row prints straight from the stored record, without the typed buffer: numbers
// whose stored text is what their value prints as, text of printable ASCII (the same in
// every code page, and in UTF-8), logicals. Any other value takes the general row.
enum class TStoredPrint : uint8_t { None, Number, Text, Logical };

struct StoredField {
  TStoredPrint print = TStoredPrint::None;
  uint8_t decimals = 0;
  uint16_t offset = 0;
  uint16_t width = 0;
};

struct StoredRow {
  std::vector<StoredField> fields;  // one per field; empty when no row can print this way
  // The longest row it can print, line end included, and room for the whole words that
  // copy a number.
  size_t most_bytes = 0;
};

StoredRow StoredRowOf(const TDbfTable& table, const std::vector<BufferSlot>& slots) {
  StoredRow row;
  // Translated text (a declared code page) and fields beyond the plain ones go in general.
  if (table.TextToAnsi != nullptr) return row;
  size_t bytes = 2;  // the deleted column and the line end
  for (size_t i = 0; i < slots.size(); ++i) {
    const TFieldDef& field = table.Fields[i];
    TStoredPrint print = TStoredPrint::None;
    if ((field.FieldType == 'N' || field.FieldType == 'F') &&
        (slots[i].kind == TSlotKind::Double || slots[i].kind == TSlotKind::Int32) &&
        !IsExtendedField(table, int(i))) {
      print = TStoredPrint::Number;
    } else if (field.FieldType == 'C' && slots[i].kind == TSlotKind::Text &&
               !IsExtendedField(table, int(i))) {  // a long character field is extended
      print = TStoredPrint::Text;
    } else if (field.FieldType == 'L' && slots[i].kind == TSlotKind::Boolean) {
      print = TStoredPrint::Logical;
    }
    if (print == TStoredPrint::None) return StoredRow{};
    row.fields.push_back({print, field.Decimals, field.Offset, field.Width});
    // A comma, and the value quoted with every character a doubled quote.
    bytes += 3 + 2 * size_t(field.Width);
  }
  row.most_bytes = bytes + cli::kReadSlack;
  return row;
}

bool PrintableAscii(const uint8_t* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < 0x20 || text[i] > 0x7E) return false;
  }
  return true;
}

// Prints the record (with kReadSlack readable bytes behind it) from its stored bytes; false,
// printing nothing, when a value needs the general row. The output has room for the row and
// kReadSlack bytes more.
// Out of line: the record loop around it keeps its registers to itself.
[[gnu::noinline]] bool AppendStoredRow(const StoredRow& row, const uint8_t* record,
                                       OutputBuffer& out) {
  const size_t row_start = out.used;
  char* p = out.data.data() + out.used;
  *p++ = record[0] == '*' ? 'T' : 'F';
  for (const StoredField& field : row.fields) {
    *p++ = ',';
    const uint8_t* const stored = record + field.offset;
    switch (field.print) {
      case TStoredPrint::Number: {
        std::string_view text;
        if (!StoredNumberAt(stored, field.width, field.decimals, true, text)) {
          out.used = row_start;
          return false;
        }
        // Two words whatever the length (the record has slack behind it, the output room
        // for them), the usual case in one go.
        if (text.size() <= 16) {
          std::memcpy(p, text.data(), 16);
        } else {
          std::memcpy(p, text.data(), text.size());
        }
        p += text.size();
        break;
      }
      case TStoredPrint::Text: {
        if (!PrintableAscii(stored, field.width)) {
          out.used = row_start;
          return false;
        }
        out.used = size_t(p - out.data.data());
        AppendCsvValue(out, std::string_view(reinterpret_cast<const char*>(stored), field.width));
        p = out.data.data() + out.used;
        break;
      }
      case TStoredPrint::Logical: {
        const uint8_t c = stored[0];
        *p++ = c == 'T' || c == 't' || c == 'Y' || c == 'y' ? 'T' : 'F';
        break;
      }
      case TStoredPrint::None:
        break;
    }
  }
  *p++ = '\n';
  out.used = size_t(p - out.data.data());
  return true;
}

void AppendRecordRow(const TDbfTable& table, const std::vector<BufferSlot>& slots,
                     std::vector<uint8_t>& buffer, OutputBuffer& out, DumpMemo* memo) {
  RecordToBuffer(table, buffer.data());
  Append(out, buffer[0] != 0 ? 'T' : 'F');
  for (size_t i = 0; i < slots.size(); ++i) {
    Append(out, ',');
    std::string_view stored;
    if (slots[i].kind == TSlotKind::MemoBlock && memo != nullptr) {
      AppendMemoValue(out, table, *memo, int(i), GetInt32(buffer.data() + slots[i].position));
    } else if ((slots[i].kind == TSlotKind::Double || slots[i].kind == TSlotKind::Int32) &&
               StoredNumberText(table.Fields[i], table.RecordImage, false, stored)) {
      Append(out, stored);
    } else {
      AppendSlotValue(out, table, slots[i], buffer.data());
    }
  }
  Append(out, '\n');
}

void DumpCsv(TDbfTable& table, const DumpOptions& options, OutputBuffer& out) {
  DumpMemo memo;
  memo.hex = options.memo_hex;
  if (table.HasMemo) OpenDumpMemo(table, memo);
  DumpMemo* memo_in_use = table.HasMemo ? &memo : nullptr;
  uint32_t buffer_size = 0;
  const std::vector<BufferSlot> slots = BufferLayout(table, buffer_size);
  std::vector<uint8_t> buffer(buffer_size);

  Append(out, "deleted");
  for (int i = 0; i < table.FieldCount; ++i) {
    Append(out, ',');
    AppendCsvValue(out, table.Fields[i].Name.view());
  }
  Append(out, '\n');

  const int64_t count = table.RecordCount;
  if (options.offset >= count) return;
  // Compared as a difference: offset + limit may not fit in 64 bits.
  int64_t last = count;
  if (options.limit >= 0 && options.limit < count - options.offset) {
    last = options.offset + options.limit;
  }
  const StoredRow stored_row = StoredRowOf(table, slots);
  const bool stored_rows = !stored_row.fields.empty() && stored_row.most_bytes <= out.data.size();
  // Behind the last record: the slack the stored rows' digit runs read into.
  std::vector<uint8_t> block(size_t(RecordsPerBlock(table)) * table.RecordLength + cli::kReadSlack);
  for (int64_t n = options.offset + 1; n <= last;) {
    const auto wanted = uint32_t(std::min<int64_t>(RecordsPerBlock(table), last - n + 1));
    const uint32_t got = ReadDbfRecords(table, int32_t(n), wanted, block.data());
    for (uint32_t i = 0; i < got; ++i) {
      const uint8_t* const record = block.data() + size_t(i) * table.RecordLength;
      if (stored_rows) {
        if (out.used + stored_row.most_bytes > out.data.size()) FlushOutput(out);
        if (AppendStoredRow(stored_row, record, out)) continue;
      }
      std::memcpy(table.RecordImage, record, table.RecordLength);
      AppendRecordRow(table, slots, buffer, out, memo_in_use);
    }
    n += got;
    if (got < wanted && n <= last) {
      // Whatever stopped the block read, the engine's own read says what it is (and
      // raises its error) or, should it succeed, carries on one record at a time.
      GetDbfRecord(table, int32_t(n));
      AppendRecordRow(table, slots, buffer, out, memo_in_use);
      ++n;
    }
  }
}

using cli::HexByte;
using cli::LastUpdateText;
using cli::MemoFacts;
using cli::PadLeft;
using cli::PadRight;
using cli::VariantName;

void DumpHeader(const TDbfTable& table, const std::string& file, OutputBuffer& out) {
  const uint8_t* header = table.Header;
  const uint8_t version = header[0];

  auto line = [&out](const char* label, const std::string& value) {
    Append(out, PadRight(label, 17));
    Append(out, value);
    Append(out, '\n');
  };
  line("File:", file);
  line("Version:", HexByte(version) + " (" + VariantName(version) + ")");
  line("Last update:", LastUpdateText(table));
  line("Records:", std::to_string(table.RecordCount));
  line("Header length:", std::to_string(table.HeaderLength));
  line("Record length:", std::to_string(table.RecordLength));
  line("Memo:", table.HasMemo ? "yes" : "no");
  if (table.HasMemo) {
    for (const auto& [label, value] : MemoFacts(table, false)) line(label, value);
  }
  const bool dbase2 = IsDbase2Table(table);
  if (!dbase2) line("Language driver:", HexByte(header[29]));
  line("Fields:", std::to_string(table.FieldCount));
  Append(out, '\n');
  Append(out, "    #  Name        Type  Width  Decimals  Offset\n");
  for (int i = 0; i < table.FieldCount; ++i) {
    const TFieldDef& field = table.Fields[i];
    Append(out, PadLeft(std::to_string(i + 1), 5));
    Append(out, "  ");
    Append(out, PadRight(field.Name.str(), 12));
    Append(out, PadRight(std::string(1, field.FieldType), 4));
    Append(out, PadLeft(std::to_string(FieldFullWidth(table, i)), 7));
    Append(out, PadLeft(std::to_string(field.Decimals), 10));
    Append(out, PadLeft(std::to_string(field.Offset), 8));
    Append(out, '\n');
  }
}

void PrintEngineError(const std::exception& error) {
  // The engine separates message and context with CR LF; a terminal wants LF.
  std::string text = error.what();
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) {
    text.erase(at, 1);
  }
  std::fprintf(stderr, "%s\n", text.c_str());
}

// Opens for reading only, with sharing allowed, whatever the process-wide mode says.
void OpenForReading(TDbfTable& table) {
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

// A table only read keeps its header in step, so CloseDbf writes nothing back.
// A header whose record count is not what the file holds (a writer that died, or one that
// never updated it) is worth knowing before the records are trusted.
void ReportCountMismatch(TDbfTable& table) {
  if (IsDbase2Table(table) || table.RecordLength == 0) return;
  const int64_t size = FileSizeOf(table.File);
  if (IOResult() != 0 || size < 0) return;
  const int64_t in_file = size > table.HeaderLength
                              ? (size - table.HeaderLength) / table.RecordLength
                              : 0;
  const int64_t in_header = GetLe32(table.Header + kPrologRecordCount);
  if (in_file == in_header) return;
  std::fprintf(stderr,
               "zorva-dump: the header counts %lld records, the file holds %lld whole records\n",
               static_cast<long long>(in_header), static_cast<long long>(in_file));
}

void CloseQuietly(TDbfTable& table) {
  if (table.File.Handle < 0) return;
  AutoReport = false;
  try {
    CloseDbf(table);
  } catch (const std::exception&) {
    // Already reporting another failure; the table's bytes are untouched either way.
  }
}

int Run(const DumpOptions& options) {
  StartSupportLayer();
  RaiseOnError = true;
  AutoReport = true;
  if (options.century) Century = true;

  TDbfTable table;
  table.FileName = options.file;
  table.OemTranslate = !AnsiTables;
  OutputBuffer out;
  int exit_code = kExitOk;
  try {
    OpenForReading(table);
    ReportCountMismatch(table);
    if (options.csv) {
      DumpCsv(table, options, out);
    } else {
      DumpHeader(table, table.FileName.str(), out);
    }
    CloseDbf(table);
  } catch (const EZorvaError& error) {
    FlushOutput(out);
    PrintEngineError(error);
    CloseQuietly(table);
    exit_code = kExitFailure;
  } catch (const EInOutError& error) {
    FlushOutput(out);
    PrintEngineError(error);
    CloseQuietly(table);
    exit_code = kExitFailure;
  }
  FlushOutput(out);
  if (std::fflush(stdout) != 0 || out.failed) {
    std::fprintf(stderr, "zorva-dump: writing the output failed\n");
    return kExitFailure;
  }
  return exit_code;
}

}  // namespace
}  // namespace zorva

int zorva::cli::ZorvaDumpMain(int argc, char** argv) {
  zorva::DumpOptions options;
  std::string problem;
  if (!zorva::ParseArguments(argc, argv, options, problem)) {
    std::fprintf(stderr, "zorva-dump: %s\n%s", problem.c_str(), zorva::kUsage);
    return zorva::kExitUsage;
  }
  if (options.help) {
    std::fputs(zorva::kUsage, stdout);
    std::fputs("\n", stdout);
    std::fputs(zorva::kHelp, stdout);
    return zorva::kExitOk;
  }
  if (options.version) {
    std::printf("zorva-dump %s\n", ZORVA_VERSION);
    return zorva::kExitOk;
  }
  return zorva::Run(options);
}
