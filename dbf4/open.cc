#include "dbf4/open.h"

#include <algorithm>
#include <cstring>
#include <vector>
#include <string>

#include "dbf4/field_plan.h"
#include "dbf4/read_plan.h"
#include "dbf4/formats.h"
#include "dbf4/pack.h"
#include "dbf4/records.h"
#include "support/code_pages.h"
#include "support/error_codes.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/settings.h"
#include "support/strings.h"

namespace zorva {
namespace {

constexpr uint8_t kVisualFoxProMemoFlag = 0x02;
constexpr uint8_t kMemoVersionBit = 0x80;
constexpr size_t kMaxNameLength = 10;

std::string NotADatabase(std::string_view name, const char* why, bool blank) {
  return std::string(name) + " is not a dBASE database." + (blank ? " (" : "(") + why;
}

std::string ErrorReading(const TDbfTable& table, const char* tag) {
  return "Error reading " + table.FileName.str() + tag;
}

std::string NotEnoughMemory(const TDbfTable& table, const char* tag) {
  return "Not enough memory to open " + table.FileName.str() + tag;
}

// The record image's size: the record, at least kImageRoom bytes.
uint16_t ImageBytes(uint16_t record_length) {
  return record_length < kImageRoom ? kImageRoom : record_length;
}

// What the header readers hold while they work: the open file and the blocks taken so
// far. Every failure path gives them back before it reports, because a report may not
// return; the destructor covers exceptions that pass through.
struct TOpenScratch {
  TDbfTable& table;
  uint8_t* record_image = nullptr;
  uint16_t record_length = 0;
  uint8_t* descriptors = nullptr;
  uint16_t descriptor_bytes = 0;
  bool file_open = true;
  bool handed_over = false;  // the descriptor (or the next step) owns everything now

  explicit TOpenScratch(TDbfTable& t) : table(t) {}
  ~TOpenScratch() { ReleaseQuietly(); }
  TOpenScratch(const TOpenScratch&) = delete;
  TOpenScratch& operator=(const TOpenScratch&) = delete;

  void FreeBlocks() {
    if (descriptors != nullptr) FreeMem(descriptors, descriptor_bytes);
    if (record_image != nullptr) FreeMem(record_image, record_length);
    table.HeaderState = kHeaderClosed;
  }
  void ReleaseQuietly() {
    if (handed_over) return;
    FreeBlocks();
    if (file_open) {
      CloseFile(table.File);
      IOResult();
      file_open = false;
    }
  }
  // The close of a failure path runs under the I/O check: an operating-system failure
  // there raises EInOutError.
  void Release() {
    FreeBlocks();
    if (!file_open) return;
    CloseFile(table.File);
    file_open = false;
    const uint16_t status = IOResult();
    if (status != 0) throw EInOutError(status, InOutErrorMessage(status));
  }
  // The I/O check of a raw read or positioning: an operating-system failure (not a
  // short read) raises EInOutError once everything is given back.
  void CheckRawStatus() {
    const uint16_t status = IOResult();
    if (status == 0) return;
    ReleaseQuietly();
    throw EInOutError(status, InOutErrorMessage(status));
  }
  void Fail(uint16_t code, const std::string& context) {
    Release();
    ReportError(code, context);
  }
  // A descriptor left DbStatus set: the field-type text, when there is one, and then the
  // reader's own report.
  void FailDescriptor(const std::string& type_error) {
    const uint16_t status = DbStatus;
    Release();
    if (!type_error.empty()) ReportError(status, type_error);
    ReportError(status, ErrorReading(table, " [Use/OpenDbf]"));
  }
};

// 1 + the sum of the widths must fit in the record: record conversion walks the fields
// through the record image.
bool FieldsFitRecord(const TDbfTable& table, const TFieldDef* fields, int count,
                     uint16_t record_length) {
  uint32_t end = 1;
  for (int i = 0; i < count; ++i) {
    end += fields[i].Width + uint32_t(kLongCharacterUnit) * table.FieldExtras[i].WidthHigh;
  }
  return end <= record_length;
}

// Whether descriptors in `layout` explain the header after the prolog (`rest`): complete
// descriptors of at least one field, then the terminator at the start of the next slot,
// inside the header, and widths that fill the record exactly.
bool LayoutExplainsHeader(const std::vector<uint8_t>& rest, const TDescriptorLayout& layout,
                          uint16_t record_length) {
  uint32_t end = 1;
  size_t at = size_t(layout.First - kPrologSize);
  for (int k = 0; k <= kMaxFields && at < rest.size(); ++k, at += size_t(layout.Size)) {
    if (rest[at] == kDescriptorEnd) return k > 0 && end == record_length;
    if (at + size_t(layout.Size) > rest.size()) return false;
    end += rest[at + size_t(layout.Width)];
  }
  return false;
}

std::string FieldsDoNotFit(const TDbfTable& table) {
  return BareFileName(table.FileName.view()).str() +
         " is not a dBASE database. (Fields do not fit in the record length) [Use/OpenDbf]";
}

// Copies the FieldCount loaded fields into a block of their own, once they are known to
// fit in the record.
void TakeFields(TOpenScratch& scratch, const TFieldDef* loaded) {
  TDbfTable& table = scratch.table;
  if (!FieldsFitRecord(table, loaded, table.FieldCount, table.RecordLength)) {
    scratch.Fail(kNotADatabase, FieldsDoNotFit(table));
    return;
  }
  const uint16_t bytes = uint16_t(table.FieldCount * sizeof(TFieldDef));
  if (MemAvailable() < bytes) {
    scratch.Fail(kNotEnoughMemory, NotEnoughMemory(table, " [Use/OpenDbf]"));
    return;
  }
  if (scratch.descriptors != nullptr) FreeMem(scratch.descriptors, scratch.descriptor_bytes);
  TFieldDef* fields = nullptr;
  GetMem(fields, bytes);
  std::memcpy(static_cast<void*>(fields), loaded, bytes);
  table.Fields = fields;
  table.NumbersOnly = FieldsAreNumbersOnly(fields, table.FieldCount, table.RecordLength);
  table.Plan = MakeFieldPlan(fields, table.FieldCount, table.RecordLength);
  table.ReadPlan = MakeReadPlan(fields, table.FieldCount, table.RecordLength);
  table.RecordImage = scratch.record_image;
  table.ImageWithRoom = table.RecordImage;
  scratch.record_image = nullptr;
  scratch.handed_over = true;
  table.HeaderState = kHeaderInStep;
}

// Deletion bytes of records a whole record may start with.
constexpr uint8_t kRecordKept = ' ';
constexpr uint8_t kRecordDeleted = '*';
constexpr uint32_t kScanBlockSize = 64 * 1024;

bool IsDeletionFlag(uint8_t byte) { return byte == kRecordKept || byte == kRecordDeleted; }

// Reads the deletion bytes of records first..last in blocks of whole records, in order
// (forward) or from the end (backward), and returns the number of the first record whose
// byte `stops` says so, or 0 when none does. A failed read ends the scan there; a read
// that came up short (the file is shorter now) sets *cut_short when it is given.
template <typename Stops>
int64_t FindRecord(TDbfTable& table, int64_t first, int64_t last, bool forward, Stops stops,
                   bool* cut_short = nullptr) {
  const uint32_t length = table.RecordLength;
  const int64_t per_block = std::max<int64_t>(1, kScanBlockSize / length);
  std::vector<uint8_t> block(size_t(per_block) * length);
  for (int64_t done = 0; done < last - first + 1;) {
    const int64_t count = std::min(per_block, last - first + 1 - done);
    const int64_t from = forward ? first + done : last - done - count + 1;
    uint32_t transferred = 0;
    SeekFile(table.File, RecordPosition(table, from));
    BlockRead(table.File, block.data(), uint32_t(count * length), transferred);
    const uint16_t status = IOResult();
    if (status != 0 || transferred < uint32_t(count * length)) {
      if (status == 0 && cut_short != nullptr) *cut_short = true;
      return forward ? from : last - done;
    }
    for (int64_t i = 0; i < count; ++i) {
      const int64_t k = forward ? i : count - 1 - i;
      if (stops(block[size_t(k) * length])) return from + k;
    }
    done += count;
  }
  return 0;
}

// The count the table is read and appended by, from the header's count and the file: a
// writer killed before its close leaves a stale count (records beyond it, and perhaps the
// zero tail of space reserved ahead), a damaged or hostile header a count beyond the file.
// A file shorter than its count counts the whole records it holds. When the byte after
// the counted records is a record's deletion flag and not the end marker, the header is
// stale: the whole records that follow count too, up to the first that does not start
// with a flag. A file that ends as its header says is not read at all. With RecountOnOpen
// every whole record counts up to the last that starts with a deletion flag: a tail of
// zero bytes was never written (reserved space) or cut short by a kill (a record's first
// byte is stored last), and the end marker does not start a record.
int32_t ReconciledCount(TDbfTable& table, int64_t file_size) {
  const int64_t header_count = table.RecordCount < 0 ? 0 : table.RecordCount;
  // A record length of 0 cannot reach here (the fields would not fit); count nothing
  // rather than divide by it.
  if (table.RecordLength == 0) return RecountOnOpen ? 0 : int32_t(header_count);
  int64_t whole = 0;
  if (file_size > table.HeaderLength) {
    whole = (file_size - table.HeaderLength) / table.RecordLength;
  }
  if (whole > INT32_MAX) whole = INT32_MAX;
  int64_t count = header_count;
  if (RecountOnOpen) {
    count = FindRecord(table, 1, whole, false, [](uint8_t b) { return IsDeletionFlag(b); });
  } else if (count > whole) {
    count = whole;
  } else if (count < whole) {
    uint8_t next = 0;
    uint32_t transferred = 0;
    SeekFile(table.File, RecordPosition(table, count + 1));
    BlockRead(table.File, &next, 1, transferred);
    if (IOResult() == 0 && transferred == 1 && IsDeletionFlag(next)) {
      const int64_t stop =
          FindRecord(table, count + 1, whole, true, [](uint8_t b) { return !IsDeletionFlag(b); });
      count = stop == 0 ? whole : stop - 1;
    }
  }
  return int32_t(count);
}

}  // namespace

int32_t CountBeforeZeroTail(TDbfTable& table, int64_t whole) {
  if (whole > INT32_MAX) whole = INT32_MAX;
  if (whole <= 0 || table.RecordLength == 0) return 0;
  // The last record's deletion byte alone first: without a tail it is all there is to
  // read (a shared area asks this under every lock it takes).
  uint8_t last = 0;
  uint32_t transferred = 0;
  SeekFile(table.File, RecordPosition(table, whole));
  BlockRead(table.File, &last, 1, transferred);
  if (IOResult() != 0) return int32_t(whole);
  // Shorter than its size said: a shared writer has cut the tail it had reserved ahead.
  if (transferred != 1) return -1;
  // The end marker before a zero tail (a killed exclusive writer's, that committed or
  // reopened before its next append) starts no record.
  const auto starts_record = [](uint8_t b) { return b != 0 && b != kEndOfFileByte; };
  if (starts_record(last)) return int32_t(whole);
  bool cut_short = false;
  const int64_t count = FindRecord(table, 1, whole - 1, false, starts_record, &cut_short);
  return cut_short ? -1 : int32_t(count);
}

namespace {

// A writer that died leaves the zero tail of the space it reserved ahead behind the last
// record (and perhaps the marker). An opener that holds the file exclusively for writing
// cuts it off, so that its own appends and close leave a file that ends where its records
// do. Anything but zero bytes there is someone's data and stays.
void CutZeroTail(TDbfTable& table, int64_t file_size) {
  if (!HeldExclusivelyForWriting(table.File) || table.RecordLength == 0) return;
  int64_t keep = RecordPosition(table, int64_t(table.RecordCount) + 1);
  if (file_size <= keep + 1) return;  // at most the marker: nothing to cut
  std::vector<uint8_t> bytes(kScanBlockSize);
  uint8_t* block = bytes.data();
  uint32_t transferred = 0;
  SeekFile(table.File, keep);
  BlockRead(table.File, block, 1, transferred);
  if (IOResult() != 0 || transferred != 1) return;
  if (block[0] == kEndOfFileByte) ++keep;
  // A store cut short by a kill leaves its record with a zero deletion byte (the store puts
  // that byte last) and any bytes after it: never acknowledged, it goes with the zero tail.
  const int64_t zeros_from = block[0] == 0 ? keep + table.RecordLength : keep;
  for (int64_t at = zeros_from; at < file_size; at += transferred) {
    SeekFile(table.File, at);
    BlockRead(table.File, block, uint32_t(std::min<int64_t>(kScanBlockSize, file_size - at)),
              transferred);
    if (IOResult() != 0 || transferred == 0) return;
    for (uint32_t i = 0; i < transferred; ++i) {
      if (block[i] != 0) return;
    }
  }
  TruncateFile(table.File, keep);
  IOResult();  // a tail that stays is harmless: the count does not take it
}

}  // namespace

ShortString<255> BareFileName(std::string_view path) {
  ShortString<255> dir;
  ShortString<64> base, ext;
  SplitFileName(path, dir, base, ext);
  return ShortString<255>(base.str() + ext.str());
}

std::string LoadFieldDescriptor(const TDbfTable& table, const uint8_t* descriptor, TFieldDef& field,
                                uint16_t& running_offset) {
  char name[kMaxNameLength];
  size_t length = 0;
  name[length++] = UpperAscii(char(descriptor[0]));
  while (length < kMaxNameLength && descriptor[length] != 0) {
    name[length] = UpperAscii(char(descriptor[length]));
    ++length;
  }
  field.Name = std::string_view(name, length);
  const TDescriptorLayout& layout =
      DescriptorLayout(IsDbase2Table(table), IsDbase7Table(table));
  char type = char(descriptor[layout.Type]);
  const uint8_t version = table.Header[kPrologVersion];
  const bool foxpro = IsVisualFoxProVersion(version) && CustomVersion == 0;
  switch (type) {
    case 'B':
    case 'b':
      // A double in Visual FoxPro tables, a binary memo elsewhere.
      if (!foxpro) type = 'M';
      break;
    case 'G':
    case 'P':
    case 'W':
    case 'g':
    case 'p':
      type = 'M';
      break;
    default:
      break;
  }
  field.FieldType = type;
  field.Width = descriptor[layout.Width];
  field.Decimals = descriptor[layout.Decimals];
  field.Offset = running_offset;
  running_offset = uint16_t(running_offset + field.Width);
  if (FieldTypes.Contains(type)) return {};
  if (!IsDbase2Table(table) && IsExtendedFieldType(type)) {
    // The binary types are read as whole words: a narrower field would be read past.
    const int fixed = ExtendedFixedWidth(type);
    if (fixed == 0 || field.Width == fixed) return {};
    DbStatus = kInvalidFieldType;
    return "Field: " + field.Name.str() + " [" + std::string(1, type) + "] in " +
           table.FileName.str() + " is " + std::to_string(field.Width) + " bytes wide, not " +
           std::to_string(fixed);
  }
  if (UnknownFieldsAs == kUnknownFieldsBinary) return {};
  DbStatus = kInvalidFieldType;
  return "Field: " + field.Name.str() + " [" + std::string(1, type) + "] in " +
         table.FileName.str() + " is not a valid field type";
}

int ExtendedFixedWidth(char type) {
  switch (type) {
    case 'I':
    case '+':
      return 4;
    case 'Y':
    case 'T':
    case 'B':
    case 'O':
    case '@':
      return 8;
    default:
      return 0;
  }
}

bool IsExtendedFieldType(char type) {
  switch (type) {
    case 'I':
    case 'Y':
    case 'T':
    case 'B':
    case 'V':
    case 'Q':
    case '0':
    case '+':
    case 'O':
    case '@':
      return true;
    default:
      return false;
  }
}

void ResolveExtendedFields(TDbfTable& table, TFieldDef* fields, const uint8_t* descriptors,
                           const TDescriptorLayout& layout) {
  const int count = table.FieldCount;
  const uint8_t version = table.Header[kPrologVersion];
  const bool foxpro = IsVisualFoxProVersion(version) && CustomVersion == 0;
  table.ExtendedFields = false;
  table.NullFlagsField = -1;
  uint32_t plain_end = 1;
  uint32_t long_end = 1;
  for (int i = 0; i < count; ++i) {
    TFieldDef& field = fields[i];
    TFieldExtra& extra = table.FieldExtras[i];
    extra = TFieldExtra{};
    const uint8_t* descriptor = descriptors + i * layout.Size;
    const char stored = char(descriptor[layout.Type]);
    if (stored != field.FieldType) extra.StoredType = UpperAscii(stored);
    if (foxpro && layout.Flags >= 0) extra.Flags = descriptor[layout.Flags];
    const bool plain = FieldTypes.Contains(field.FieldType) && extra.StoredType == 0;
    // Every letter beyond the plain ones, and the memo kinds, hold bytes, not text.
    extra.Binary = !plain && field.FieldType != 'V';
    if (field.FieldType == 'C' || field.FieldType == 'V') {
      extra.Binary = (extra.Flags & kFieldFlagBinary) != 0;
    }
    // A memo of binary contents (no code-page translation of what it holds).
    if (field.FieldType == 'M' && extra.StoredType == 0) {
      extra.Binary = (extra.Flags & kFieldFlagBinary) != 0;
    }
    if (!plain) table.ExtendedFields = true;
    if (field.FieldType == '0') table.NullFlagsField = int16_t(i);
    plain_end += field.Width;
    long_end += field.Width;
    if (field.FieldType == 'C' && field.Decimals > 0) {
      long_end += uint32_t(kLongCharacterUnit) * field.Decimals;
    }
  }
  // A character field's decimals extend its width only when the record length says so:
  // elsewhere they are stray bytes of some writer.
  if (long_end != plain_end && long_end == table.RecordLength) {
    for (int i = 0; i < count; ++i) {
      TFieldDef& field = fields[i];
      if (field.FieldType != 'C' || field.Decimals == 0) continue;
      table.FieldExtras[i].WidthHigh = field.Decimals;
      field.Decimals = 0;
      table.ExtendedFields = true;
    }
    uint32_t offset = 1;
    for (int i = 0; i < count; ++i) {
      fields[i].Offset = uint16_t(offset);
      offset += fields[i].Width + uint32_t(kLongCharacterUnit) * table.FieldExtras[i].WidthHigh;
    }
  }
  // _NullFlags bits, in field order: a V/Q field's length bit first, then the NULL bit of
  // a nullable field.
  if (table.NullFlagsField >= 0) {
    const uint32_t bits = uint32_t(fields[table.NullFlagsField].Width) * 8;
    uint32_t next = 0;
    for (int i = 0; i < count; ++i) {
      TFieldExtra& extra = table.FieldExtras[i];
      if (i == table.NullFlagsField) continue;
      if ((fields[i].FieldType == 'V' || fields[i].FieldType == 'Q') && next < bits) {
        extra.LengthBit = uint8_t(++next);
      }
      if ((extra.Flags & kFieldFlagNullable) != 0 && next < bits) {
        extra.NullBit = uint8_t(++next);
      }
    }
    table.ExtendedFields = true;
  }
}

void ReadDbf3Header(TDbfTable& table, int64_t file_size) {
  TOpenScratch scratch(table);
  const uint8_t* prolog = table.Header;
  if (CustomMemoVersion != 0) {
    table.HasMemo = prolog[0] == CustomMemoVersion;
  } else if (IsVisualFoxProVersion(prolog[0]) && CustomVersion == 0) {
    table.HasMemo = (prolog[kPrologTableFlags] & kVisualFoxProMemoFlag) != 0;
  } else {
    table.HasMemo = (prolog[0] & kMemoVersionBit) != 0;
  }
  const int header_length = GetLe16(prolog + kPrologHeaderLength);
  // A dBASE 7 version byte over 32-byte descriptors (some writers use it so): the header
  // is read ahead, and the 32-byte layout taken only when it alone explains the header.
  table.PlainDescriptors = false;
  std::vector<uint8_t> rest;
  const bool read_ahead =
      IsDbase7Table(table) && header_length > kPrologSize && header_length <= kMaxHeaderLength;
  if (read_ahead) {
    // The language-driver area, then the descriptor area, as the dBASE 7 layout reads them;
    // no more than the file holds (a header beyond it fails below, as a short read).
    rest.resize(size_t(std::clamp<int64_t>(file_size, kPrologSize, header_length) - kPrologSize));
    const uint32_t first = std::min<uint32_t>(kLanguageDriverSize, uint32_t(rest.size()));
    uint32_t got = 0;
    BlockRead(table.File, rest.data(), first, got);
    scratch.CheckRawStatus();
    if (got == first && rest.size() > first) {
      uint32_t more = 0;
      BlockRead(table.File, rest.data() + first, uint32_t(rest.size() - first), more);
      scratch.CheckRawStatus();
      got += more;
    }
    rest.resize(got);
    const uint16_t record_length = GetLe16(prolog + kPrologRecordLength);
    table.PlainDescriptors = !LayoutExplainsHeader(rest, kDbase7Layout, record_length) &&
                             LayoutExplainsHeader(rest, kDbase3Layout, record_length);
  }
  const bool dbase7 = IsDbase7Table(table);
  const TDescriptorLayout& layout = DescriptorLayout(false, dbase7);
  const int fixed_part = layout.First;
  const int descriptor_size = layout.Size;
  // A length below the fixed part would make the descriptor area negative; one above
  // the limit does not fit HeaderLength.
  int slots = 0;
  int area = 0;
  if (header_length >= fixed_part && header_length <= kMaxHeaderLength) {
    area = header_length - fixed_part;
    slots = area / descriptor_size;
  }
  if (slots == 0 || slots > kMaxFields) {
    scratch.Fail(kNotADatabase, NotADatabase(BareFileName(table.FileName.view()).view(),
                                             "Number of fields is out of range", true) +
                                    ") [Use/OpenDbf]");
    return;
  }
  table.FieldCount = uint8_t(slots);
  table.RecordCount = int32_t(GetLe32(prolog + kPrologRecordCount));
  table.HeaderLength = int16_t(header_length);
  table.RecordLength = GetLe16(prolog + kPrologRecordLength);

  if (MemAvailable() < table.RecordLength) {
    scratch.Fail(kNotEnoughMemory, NotEnoughMemory(table, "[Use/OpenDbf]"));
    return;
  }
  scratch.record_length = table.RecordLength;
  GetMem(scratch.record_image, ImageBytes(table.RecordLength));
  std::memset(scratch.record_image, 0, ImageBytes(table.RecordLength));
  table.HeaderState = kHeaderInStep;
  if (MemAvailable() < area) {
    scratch.Fail(kNotEnoughMemory, NotEnoughMemory(table, " [Use/OpenDbf]"));
    return;
  }
  scratch.descriptor_bytes = uint16_t(area);
  GetMem(scratch.descriptors, scratch.descriptor_bytes);
  uint32_t transferred = 0;
  if (read_ahead) {
    // The descriptor area is the tail of the header read ahead (the language-driver area
    // of the dBASE 7 layout comes before it).
    const size_t from = size_t(fixed_part - kPrologSize);
    if (rest.size() < from + scratch.descriptor_bytes) {
      scratch.Fail(kDiskReadError, ErrorReading(table, " [Use/OpenDbf]"));
      return;
    }
    std::memcpy(scratch.descriptors, rest.data() + from, scratch.descriptor_bytes);
  } else {
    BlockRead(table.File, scratch.descriptors, scratch.descriptor_bytes, transferred);
    scratch.CheckRawStatus();
    if (transferred < scratch.descriptor_bytes) {
      scratch.Fail(kDiskReadError, ErrorReading(table, " [Use/OpenDbf]"));
      return;
    }
  }

  TFieldDef loaded[kMaxFields];
  uint16_t running_offset = 1;
  table.ExtendedFields = false;
  for (int i = 1; i <= table.FieldCount; ++i) {
    const uint8_t* descriptor = scratch.descriptors + (i - 1) * descriptor_size;
    std::string type_error;
    if (descriptor[0] == kDescriptorEnd) {
      if (i == 1) DbStatus = kNoFields;
      table.FieldCount = uint8_t(i - 1);
    } else {
      type_error = LoadFieldDescriptor(table, descriptor, loaded[i - 1], running_offset);
    }
    if (DbStatus != 0) {
      scratch.FailDescriptor(type_error);
      return;
    }
  }
  ResolveExtendedFields(table, loaded, scratch.descriptors, layout);
  TakeFields(scratch, loaded);
}

void ReadDbf2Header(TDbfTable& table, int64_t file_size) {
  TOpenScratch scratch(table);
  const uint8_t* prolog = table.Header;
  table.RecordCount = GetLe16(prolog + kDbase2PrologRecordCount);
  table.RecordLength = GetLe16(prolog + kDbase2PrologRecordLength);
  table.HeaderLength = kDbase2HeaderLength;
  table.HasMemo = false;
  if (file_size < kDbase2HeaderLength) {
    scratch.Fail(kNotADatabase,
                 NotADatabase(table.FileName.view(), "Header is less than 521 bytes", false) +
                     ") [Use/OpenDBF]");
    return;
  }
  if (MemAvailable() < table.RecordLength) {
    scratch.Fail(kNotEnoughMemory, NotEnoughMemory(table, " [Use/OpenDBF]"));
    return;
  }
  scratch.record_length = table.RecordLength;
  GetMem(scratch.record_image, ImageBytes(table.RecordLength));
  std::memset(scratch.record_image, 0, ImageBytes(table.RecordLength));
  table.HeaderState = kHeaderInStep;
  SeekFile(table.File, kDbase2Layout.First);
  scratch.CheckRawStatus();
  constexpr int kSlotBytes = kDbase2Slots * kDbase2DescriptorSize;
  if (MemAvailable() < kSlotBytes) {
    scratch.Fail(kNotEnoughMemory, NotEnoughMemory(table, " [Use/OpenDbf]"));
    return;
  }
  scratch.descriptor_bytes = kSlotBytes;
  GetMem(scratch.descriptors, scratch.descriptor_bytes);
  uint32_t transferred = 0;
  BlockRead(table.File, scratch.descriptors, kSlotBytes, transferred);
  scratch.CheckRawStatus();
  if (transferred < uint32_t(kSlotBytes)) {
    scratch.Fail(kDiskReadError, ErrorReading(table, " [Use/OpenDbf]"));
    return;
  }

  TFieldDef loaded[kDbase2Slots];
  uint16_t running_offset = 1;
  int count = 0;
  while (count < kDbase2Slots &&
         scratch.descriptors[count * kDbase2DescriptorSize] != kDescriptorEnd) {
    const std::string type_error = LoadFieldDescriptor(
        table, scratch.descriptors + count * kDbase2DescriptorSize, loaded[count], running_offset);
    if (DbStatus != 0) {
      scratch.FailDescriptor(type_error);
      return;
    }
    ++count;
  }
  if (count == kDbase2Slots) {
    scratch.Fail(kNotADatabase, NotADatabase(BareFileName(table.FileName.view()).view(),
                                             "Number of fields is out of range", false) +
                                    ") [Use/OpenDbf]");
    return;
  }
  // No fields: refused as the other layouts refuse it.
  if (count == 0) {
    scratch.Fail(kNoFields, ErrorReading(table, " [Use/OpenDbf]"));
    return;
  }
  table.FieldCount = uint8_t(count);
  TakeFields(scratch, loaded);
}

void ReadDbfHeader(TDbfTable& table, int64_t file_size) {
  TOpenScratch scratch(table);
  uint8_t prolog[kPrologSize] = {};
  uint32_t transferred = 0;
  BlockRead(table.File, prolog, kPrologSize, transferred);
  scratch.CheckRawStatus();
  if (transferred < uint32_t(kPrologSize)) {
    scratch.Fail(kNotADatabase,
                 NotADatabase(table.FileName.view(), "Prolog is less than 32 bytes", true) +
                     ") [USE/OpenDBF]");
    return;
  }
  std::memcpy(table.Header, prolog, kPrologSize);
  if (!IsKnownDbfVersion(prolog[kPrologVersion])) {
    scratch.Fail(kNotADatabase, NotADatabase(table.FileName.view(), "Invalid version byte", false) +
                                    ")+ [USE/OpenDBF]");
    return;
  }
  scratch.handed_over = true;  // the step below owns the file from here
  if (IsDbase2Table(table)) {
    ReadDbf2Header(table, file_size);
  } else {
    ReadDbf3Header(table, file_size);
  }
}

void SetUpTextCodePage(TDbfTable& table) {
  table.TextToAnsi = nullptr;
  table.AnsiToText = nullptr;
  const bool oem = table.OemTranslate;
  const uint16_t ansi = UserAnsiCodePage();
  table.CodePage = oem ? UserOemCodePage() : ansi;
  uint16_t declared = 0;
  if (!IsDbase2Table(table)) {
    declared = CodePageOfDriver(table.Header[kPrologLanguageDriver]);
    if (declared != 0 && !CodePageSupported(declared)) declared = 0;
  }
  // Binary bytes in the record: binary fields, and the 4-byte memo block numbers of Visual
  // FoxPro (whatever their memo holds).
  bool binary = false;
  for (int i = 0; i < table.FieldCount; ++i) {
    const bool pointer = table.Fields[i].FieldType == 'M' && table.Fields[i].Width == 4;
    binary = binary || table.FieldExtras[i].Binary || pointer;
  }
  // Without a declared page or a binary field, the whole record is translated as before.
  if (declared == 0 && !binary) return;
  if (declared != 0) table.CodePage = declared;
  table.OemTranslate = false;
  if (table.CodePage != ansi) {
    table.TextToAnsi = &CodePageTranslation(table.CodePage, ansi);
    table.AnsiToText = &CodePageTranslation(ansi, table.CodePage);
  }
}

void OpenDbf(TDbfTable& table) {
  DbStatus = 0;
  table.FileName = AddDefaultExt(table.FileName.view(), "DBF");
  table.Fields = nullptr;
  table.Plan = nullptr;
  table.ReadPlan = nullptr;
  table.RecordImage = nullptr;
  table.ImageWithRoom = nullptr;
  // A descriptor used before must not lend this table its field facts.
  table.ExtendedFields = false;
  table.NullFlagsField = -1;
  for (TFieldExtra& extra : table.FieldExtras) extra = TFieldExtra{};
  AssignFile(table.File, table.FileName.view());
  ResetFile(table.File);
  DbStatus = IOResult();
  if (DbStatus != 0) {
    ReportError(DbStatus, "Failure to open " + table.FileName.str() + " [USE/OpenDbf]");
    return;
  }
  const int64_t file_size = FileSizeOf(table.File);
  if (const uint16_t status = IOResult(); status != 0) {
    CloseFile(table.File);
    IOResult();
    throw EInOutError(status, InOutErrorMessage(status));
  }
  ReadDbfHeader(table, file_size);
  if (DbStatus != 0) return;
  SetUpTextCodePage(table);
  int64_t size = file_size;
  if (PackJournalPresent(table)) {
    if (!FinishInterruptedPack(table)) return;
    size = FileSizeOf(table.File);
    IOResult();
  }
  table.RecordCount = ReconciledCount(table, size);
  CutZeroTail(table, size);
  if (table.RecordCount > 0) {
    table.CurrentRecord = 1;
    table.Eof = false;
    table.Bof = false;
  } else {
    table.CurrentRecord = 0;
    table.Eof = true;
    table.Bof = true;
  }
}

}  // namespace zorva
