/*
 * Creates an empty dBASE, FoxPro or Visual FoxPro table file and, when a field needs one, its memo
 * file. CreateDbf settles the format version from the settings, field types and options, has
 * BuildDbfHeader lay out the whole header in memory through PrepareFieldDescriptor, and writes it
 * only after the checks have passed. The helpers return no result: they report a bad definition
 * through the global DbStatus, which therefore has to be 0 before they run. CreateMemoFile comes
 * last, after the table has been closed without error, and can also be called by itself.
 */
#include "dbf4/create.h"

#include <cstring>
#include <string>

#include "dbf4/formats.h"
#include "dbf4/memo.h"
#include "support/error_codes.h"
#include "support/code_pages.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/settings.h"
#include "support/strings.h"

namespace zorva {
namespace {

constexpr uint8_t kMemoWidth = 10;
constexpr uint8_t kDateWidth = 8;
constexpr uint8_t kLogicalWidth = 1;
constexpr uint8_t kOpenModeShared = 2;
constexpr size_t kMaxFileNameLength = 255;

constexpr int kMemoNameOffset = 8;
constexpr int kMemoNameLength = 8;
constexpr int kFptBlockSizeOffset = 6;
constexpr int kFptFirstFreeBytes = 511;

// Custom version bytes replace only the byte written to disk. For choosing layout and accepted
// types such a table counts as dBASE IV, whatever DefaultDbfVersion says.
uint8_t CreationVersion() {
  return (CustomVersion != 0 || CustomMemoVersion != 0) ? kVersionDbase4Memo : DefaultDbfVersion;
}

constexpr uint8_t kVisualFoxProMemoWidth = 4;
constexpr uint8_t kInt32Width = 4;
constexpr uint8_t kEightByteWidth = 8;
constexpr uint8_t kCurrencyDecimals = 4;
constexpr uint8_t kMaxVarcharWidth = 254;
constexpr uint8_t kNullFlagsFlags = kFieldFlagSystem | kFieldFlagBinary;
constexpr uint8_t kTableFlagHasMemo = 0x02;

// The letter B means different things: a binary memo in dBASE, but an eight-byte number stored in
// the record in Visual FoxPro. The caller therefore has to settle the format first, and pass the
// type in upper case.
bool IsMemoType(char type, bool foxpro) {
  if (foxpro) return type == 'G' || type == 'M' || type == 'P' || type == 'W';
  return type == 'B' || type == 'G' || type == 'M' || type == 'P';
}

// The Visual FoxPro version a table of these fields needs, or 0 when it needs none.
uint8_t VisualFoxProVersionFor(uint16_t count, const TFieldDef* fields,
                               const TFieldOptions* options, uint8_t creation_version) {
  bool foxpro = false, autoincrement = false, varchar = false;
  for (uint16_t i = 0; i < count; ++i) {
    const char type = UpperAscii(fields[i].FieldType);
    if (options != nullptr) {
      foxpro = foxpro || options[i].Nullable || options[i].AutoIncrement;
      autoincrement = autoincrement || options[i].AutoIncrement;
    }
    varchar = varchar || type == 'V' || type == 'Q';
    foxpro = foxpro || type == 'Y' || type == 'T' || type == 'V' || type == 'Q' || type == 'W' ||
             (type == 'I' && creation_version != kVersionDbase7Memo);
  }
  if (!foxpro) return 0;
  return varchar         ? kVersionVisualFoxProVarchar
         : autoincrement ? kVersionVisualFoxProAutoIncrement
                         : kVersionVisualFoxPro;
}

bool NeedsNullFlags(uint16_t count, const TFieldDef* fields, const TFieldOptions* options) {
  for (uint16_t i = 0; i < count; ++i) {
    const char type = UpperAscii(fields[i].FieldType);
    if (type == 'V' || type == 'Q' || (options != nullptr && options[i].Nullable)) return true;
  }
  return false;
}

// Counts the bits a record needs in _NullFlags: one for a V or Q field and one for a nullable
// field, so a nullable V takes two. A nullable V and a nullable C together need 3 bits.
uint32_t NullFlagBitsFor(uint16_t count, const TFieldDef* fields, const TFieldOptions* options) {
  uint32_t bits = 0;
  for (uint16_t i = 0; i < count; ++i) {
    const char type = UpperAscii(fields[i].FieldType);
    if (type == 'V' || type == 'Q') ++bits;
    if (options != nullptr && options[i].Nullable) ++bits;
  }
  return bits;
}

// The FieldTypes setting is asked first and admits its letters under every version; the rest
// depends on the version CreateDbf settled on, which can differ from the version byte written to
// the header.
bool IsAcceptedType(char type, uint8_t creation_version) {
  if (FieldTypes.Contains(type)) return true;
  if (IsVisualFoxProVersion(creation_version)) {
    return type == 'I' || type == 'Y' || type == 'T' || type == 'B' || type == 'V' ||
           type == 'Q' || type == 'G' || type == 'P' || type == 'W';
  }
  if (creation_version == kVersionDbase7Memo &&
      (type == 'I' || type == '+' || type == 'O' || type == '@')) {
    return true;
  }
  const bool memo_kinds =
      creation_version == kVersionDbase4Memo || creation_version == kVersionDbase7Memo;
  return memo_kinds && (type == 'B' || type == 'G' || type == 'P');
}

}  // namespace

// Fills image with an empty memo file's header in the layout the version calls for and returns how
// many bytes to write. The image needs room for that layout, and block_size may not be 0 for the
// FPT layout, which divides by it. The memo name is used by the dBASE IV layout alone.
int BuildMemoHeader(uint8_t* image, uint8_t version, uint16_t block_size,
                    std::string_view memo_name) {
  if (version == kVersionDbase3Memo) {
    std::memset(image, 0, kDbase3MemoHeaderSize);
    PutLe32(image, 1);
    image[kDbase3MemoHeaderSize - 1] = kEndOfFileByte;
    return kDbase3MemoHeaderSize;
  }
  // Visual FoxPro reads only the FPT layout; the dBASE IV header is no use to it.
  if (version == kVersionFoxProMemo || IsVisualFoxProVersion(version)) {
    std::memset(image, 0, kFptHeaderSize);
    // The first free block, counted in blocks from the start of the file and rounded up so that it
    // lies past the first 512 bytes. Blocks of 64 bytes give 511 / 64 + 1 = 8, which is byte 512;
    // blocks of 1024 give 1. FPT numbers are big-endian, unlike those of the DBT layouts.
    PutBe32(image, uint32_t(kFptFirstFreeBytes / block_size + 1));
    PutBe16(image + kFptBlockSizeOffset, block_size);
    return kFptHeaderSize;
  }
  std::memset(image, 0, kDbase4MemoHeaderSize);
  PutLe32(image, 1);
  const ShortString<64> base = BaseFileName(memo_name);
  // Copies at most eight characters, so a nine-character base name loses its last one. A shorter
  // name stays padded with the zeros set above.
  std::memcpy(image + kMemoNameOffset, base.data(),
              base.size() < size_t(kMemoNameLength) ? base.size() : size_t(kMemoNameLength));
  image[18] = 0x02;
  image[19] = 0x01;
  PutLe16(image + 20, block_size);
  return kDbase4MemoHeaderSize;
}

uint32_t SwapBytes32(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) |
         (value << 24);
}

uint16_t SwapBytes16(uint16_t value) { return uint16_t((value >> 8) | (value << 8)); }

ShortString<64> BaseFileName(std::string_view path) {
  ShortString<255> dir;
  ShortString<64> base, ext;
  SplitFileName(path, dir, base, ext);
  return base;
}

std::string MemoFileExtension(uint8_t version) {
  // An unknown version byte is treated as the default version, so the extension follows that
  // setting.
  if (!IsKnownDbfVersion(version)) version = DefaultDbfVersion;
  return (version == kVersionFoxProMemo || IsVisualFoxProVersion(version)) ? "FPT" : "DBT";
}

// Checks and completes one field, writes its descriptor and adds its width to table.RecordLength.
// It changes the caller's field too: the name is trimmed and put into upper case, and fixed widths
// replace what was given. The type has to be in upper case already, since the switch compares
// capitals only. Problems are left in DbStatus.
void PrepareFieldDescriptor(TDbfTable& table, uint8_t* descriptor, TFieldDef& field,
                            bool dbase7_layout, uint8_t creation_version,
                            const TFieldOptions* option) {
  const bool foxpro = IsVisualFoxProVersion(creation_version);
  field.Name = TrimTrailing(TrimLeading(field.Name.view()));
  if (field.Name.empty()) {
    DbStatus = kInvalidFieldType;
    return;
  }
  for (size_t i = 0; i < field.Name.size(); ++i) {
    field.Name.Chars[i] = UpperAscii(field.Name.Chars[i]);
  }
  switch (field.FieldType) {
    case 'C':
    case 'F':
    case 'N':
      if (field.Width == 0) DbStatus = kInvalidFieldType;
      break;
    case 'D':
      field.Width = kDateWidth;
      break;
    case 'L':
      field.Width = kLogicalWidth;
      break;
    case 'I':
    case '+':
      field.Width = kInt32Width;
      break;
    case 'Y':
      field.Width = kEightByteWidth;
      field.Decimals = kCurrencyDecimals;
      break;
    case 'T':
    case '@':
    case 'O':
      field.Width = kEightByteWidth;
      break;
    case 'B':
      field.Width = foxpro ? kEightByteWidth : kMemoWidth;
      break;
    case 'V':
    case 'Q':
      // A varchar field may be 1 to 254 bytes wide; 0 and 255 are refused.
      if (field.Width == 0 || field.Width > kMaxVarcharWidth) DbStatus = kInvalidFieldType;
      break;
    // Memo types get the width of their block reference: 4 bytes in Visual FoxPro, 10 otherwise.
    // Unknown letters also land here and are turned down by the type check at the end.
    default:
      field.Width = foxpro ? kVisualFoxProMemoWidth : kMemoWidth;
      break;
  }
  // Decimals given for other types are cleared rather than refused. Y has had its fixed 4 set
  // above, while a Visual FoxPro B keeps the caller's number.
  const bool keeps_decimals = field.FieldType == 'N' || field.FieldType == 'F' ||
                              field.FieldType == 'Y' || (foxpro && field.FieldType == 'B');
  if (!keeps_decimals) field.Decimals = 0;
  std::memcpy(descriptor, field.Name.data(), field.Name.size());
  const TDescriptorLayout& layout = DescriptorLayout(false, dbase7_layout);
  descriptor[layout.Type] = uint8_t(field.FieldType);
  descriptor[layout.Width] = field.Width;
  descriptor[layout.Decimals] = field.Decimals;
  if (foxpro) {
    // Visual FoxPro keeps each field's displacement in the record, and its flags.
    PutLe32(descriptor + 12, table.RecordLength);
    uint8_t flags = 0;
    const char type = field.FieldType;
    // As Visual FoxPro marks them; a memo of text (M) is no binary field.
    if (type == 'Q' || type == 'W' || type == 'G' || type == 'P' || type == 'I' || type == 'Y' ||
        type == 'T' || type == 'B') {
      flags |= kFieldFlagBinary;
    }
    if (option != nullptr) {
      if (option->Nullable) flags |= kFieldFlagNullable;
      if (option->Binary && (type == 'C' || type == 'V')) flags |= kFieldFlagBinary;
      if (option->AutoIncrement) {
        if (type != 'I') DbStatus = kInvalidFieldType;
        flags |= kFieldFlagAutoIncrement;
        PutLe32(descriptor + layout.AutoNext, uint32_t(option->NextValue));
        descriptor[layout.AutoStep] = option->Step;
      }
    }
    descriptor[layout.Flags] = flags;
  } else if (field.FieldType == '+' && dbase7_layout) {
    PutLe32(descriptor + layout.AutoNext,
            uint32_t(option != nullptr ? option->NextValue : 1));
  } else if (option != nullptr && (option->Nullable || option->AutoIncrement)) {
    DbStatus = kInvalidFieldType;
  }
  // Sixteen bits are enough: 255 fields of width 255 make 65026 bytes with the leading byte, and
  // _NullFlags adds at most 64.
  table.RecordLength = uint16_t(table.RecordLength + field.Width);
  if (!IsAcceptedType(field.FieldType, creation_version)) DbStatus = kInvalidFieldType;
}

// Lays out prolog, descriptors and terminator in image, which has to be zeroed and large enough,
// and sets the table's header and record lengths. DbStatus must be 0 on entry, because the loop
// stops at any nonzero value; after a failure the image is only partly filled.
void BuildDbfHeader(TDbfTable& table, uint8_t* image, uint16_t count, TFieldDef* fields,
                    uint8_t creation_version, bool has_memo, const TFieldOptions* options) {
  const bool dbase7_layout = creation_version == kVersionDbase7Memo;
  const bool foxpro = IsVisualFoxProVersion(creation_version);
  const bool null_flags = foxpro && NeedsNullFlags(count, fields, options);
  const TDescriptorLayout& layout = DescriptorLayout(false, dbase7_layout);
  const int descriptor_size = layout.Size;
  const int first_descriptor = layout.First;
  const int descriptors = count + (null_flags ? 1 : 0);
  const int terminator = first_descriptor + descriptors * descriptor_size;
  // With the 32-byte prolog and 32-byte descriptors of dBASE III, two fields put the terminator at
  // byte 96 and make the header 97 bytes long. Visual FoxPro adds its backlink area, left as
  // zeros, after the terminator.
  table.HeaderLength = int16_t(terminator + 1 + (foxpro ? kVisualFoxProBacklinkSize : 0));
  table.PlainDescriptors = false;  // a header built here has the layout its version names
  image[terminator] = kDescriptorEnd;
  PutLe16(image + kPrologHeaderLength, uint16_t(table.HeaderLength));
  if (dbase7_layout) {
    std::memcpy(image + kPrologSize, LanguageDriverName.data(), kLanguageDriverSize);
  }
  // The record starts with the one-byte deletion mark, so the first field lies at offset 1.
  table.RecordLength = 1;
  for (uint16_t i = 0; i < count; ++i) {
    PrepareFieldDescriptor(table, image + first_descriptor + i * descriptor_size, fields[i],
                           dbase7_layout, creation_version,
                           options != nullptr ? &options[i] : nullptr);
    if (DbStatus != 0) return;
  }
  if (null_flags) {
    // The hidden field that holds the NULL and varchar-length bits, last.
    uint8_t* descriptor = image + first_descriptor + count * descriptor_size;
    static constexpr char kNullFlagsName[] = "_NullFlags";
    std::memcpy(descriptor, kNullFlagsName, sizeof kNullFlagsName - 1);
    descriptor[layout.Type] = '0';
    // Bits rounded up to whole bytes: 3 bits take 1 byte, 9 bits take 2.
    descriptor[layout.Width] = uint8_t((NullFlagBitsFor(count, fields, options) + 7) / 8);
    PutLe32(descriptor + 12, table.RecordLength);
    descriptor[layout.Flags] = kNullFlagsFlags;
    table.RecordLength = uint16_t(table.RecordLength + descriptor[layout.Width]);
  }
  if (foxpro) {
    image[kPrologVersion] = creation_version;
    if (has_memo) image[kPrologTableFlags] |= kTableFlagHasMemo;
  } else if (CustomVersion != 0) {
    image[kPrologVersion] = has_memo ? CustomMemoVersion : CustomVersion;
  } else if (has_memo) {
    image[kPrologVersion] = creation_version;
  } else {
    // Without memo fields the plain version byte is written, so a table made under a dBASE IV
    // default is marked as dBASE III.
    image[kPrologVersion] = dbase7_layout ? kVersionDbase7 : kVersionDbase3;
  }
  PutLe16(image + kPrologRecordLength, table.RecordLength);
  // Code page 0 leaves the language-driver byte at 0, meaning that none is named.
  if (TableCodePage != 0) image[kPrologLanguageDriver] = DriverOfCodePage(TableCodePage);
}

void CreateDbf(TDbfTable& table, const std::string& name, uint16_t count, TFieldDef* fields) {
  CreateDbf(table, name, count, fields, nullptr);
}

// Creates the table file and its memo file, and leaves the table closed. The entries of fields are
// normalised in place, so the caller sees the changed types, names and widths. When options is
// given it must hold one entry for each field. An existing file of that name is replaced.
void CreateDbf(TDbfTable& table, const std::string& name, uint16_t count, TFieldDef* fields,
               const TFieldOptions* options) {
  uint8_t creation_version = CreationVersion();
  const bool custom = CustomVersion != 0 || CustomMemoVersion != 0;
  const uint8_t foxpro_version =
      custom || count > kMaxFields ? 0
                                   : VisualFoxProVersionFor(count, fields, options, creation_version);
  uint8_t chosen_foxpro = foxpro_version;
  if (chosen_foxpro == 0 && !custom && IsVisualFoxProVersion(creation_version)) {
    // Visual FoxPro chosen as the default: its layout where a memo needs it (the memo
    // lives in an FPT file the table's flags point to), plain dBASE III otherwise.
    bool any_memo = false;
    for (uint16_t i = 0; i < count && i < kMaxFields + 1; ++i) {
      any_memo = any_memo || IsMemoType(UpperAscii(fields[i].FieldType), true);
    }
    if (any_memo) {
      chosen_foxpro = creation_version;
    } else {
      // From here on the table is handled as dBASE III, which also decides the types accepted
      // below.
      creation_version = kVersionDbase3;
    }
  }
  if (chosen_foxpro != 0) creation_version = chosen_foxpro;
  const bool foxpro = chosen_foxpro != 0;
  bool has_memo = false;
  for (uint16_t i = 0; i < count; ++i) {
    TFieldDef& field = fields[i];
    field.FieldType = UpperAscii(field.FieldType);
    if (IsMemoType(field.FieldType, foxpro)) has_memo = true;
    if (field.FieldType == 'F' && creation_version == kVersionDbase3Memo) field.FieldType = 'N';
  }
  DbStatus = 0;
  // Whatever the table variable held is dropped, even when the call is refused further down.
  table = TDbfTable{};
  // The count is a byte in the descriptor and on disk; more would be cut silently.
  if (count > kMaxFields) {
    ReportError(kInvalidParameter, "Too many fields (" + std::to_string(count) +
                                       ", at most 255) CreateDBF[" + name + "]");
    return;
  }
  table.FieldCount = uint8_t(count);
  table.HasMemo = has_memo;

  const TDescriptorLayout& layout =
      DescriptorLayout(false, creation_version == kVersionDbase7Memo);
  // Sized for one descriptor more than there are fields, whether or not _NullFlags is used. Only
  // HeaderLength bytes of it are written, while FreeMem has to be given this full size.
  const uint16_t header_size =
      uint16_t(layout.First + (count + 1) * layout.Size + 1 +
               (foxpro ? kVisualFoxProBacklinkSize : 0));  // room for _NullFlags too
  if (MemAvailable() < header_size) {
    ReportError(kNotEnoughMemory, "CreateDBF[" + name + "]");
    return;
  }
  uint8_t* image = nullptr;
  GetMem(image, header_size);
  std::memset(image, 0, header_size);
  BuildDbfHeader(table, image, count, fields, creation_version, has_memo, options);
  if (DbStatus != 0) {
    FreeMem(image, header_size);
    ReportError(kInvalidFieldType, "Invalid dBASE field definition [CreateDBF]");
    return;
  }
  // The FPT header divides by the block size; refuse before any file is touched.
  if (has_memo && MemoBlockSize == 0) {
    FreeMem(image, header_size);
    ReportError(kInvalidParameter, "Memo block size 0 for memo fields CreateDBF[" + name + "]");
    return;
  }

  // A name cut to the length limit would create (or empty) some other file, and a memo
  // name cut back to the table's own would empty the new table; a name that names a
  // directory would become a hidden ".dbf" the caller never named. Both are refused
  // before any file is touched.
  const std::string file_name = TrimBoth(AddDefaultExtText(name, "DBF"));
  // Visual FoxPro tables keep their memos in an FPT file.
  const uint8_t memo_version = foxpro ? kVersionFoxProMemo : DefaultDbfVersion;
  const std::string memo_name =
      has_memo ? ReplaceExtText(file_name, MemoFileExtension(memo_version)) : std::string();
  if (LacksFileName(name)) {
    FreeMem(image, header_size);
    ReportError(kFileNotFound, "No file name in " + name + " [CreateDbf]");
    return;
  }
  if (file_name.size() > kMaxFileNameLength || memo_name.size() > kMaxFileNameLength) {
    FreeMem(image, header_size);
    ReportError(kPathNotFound, "File name too long: " + name + " [CreateDbf]");
    return;
  }
  table.FileName = file_name;
  std::memcpy(table.Header, image, kPrologSize);
  AssignFile(table.File, table.FileName.view());
  RewriteFile(table.File);
  DbStatus = IOResult();
  if (DbStatus == 0) {
    // The header (and the end marker at the close) are the new file's only writes: no
    // space is reserved ahead for them, which the close would cut off again.
    WriteGrowthThroughTheSystem(table.File);
    BlockWrite(table.File, image, uint32_t(table.HeaderLength));
    DbStatus = IOResult();
  }
  FreeMem(image, header_size);
  if (DbStatus != 0) {
    // The status is kept before cleaning up, so that the error reported is that of the create or
    // write. The IOResult call after CloseFile discards the outcome of the close, which would
    // otherwise stay pending for the next file operation.
    const uint16_t status = DbStatus;
    CloseFile(table.File);
    IOResult();
    ReportError(status, "Error writing " + name + ". [CreateDbf]");
    return;
  }

  // Has to be set before CloseDbf: the new table has no records, but its end marker is still to be
  // written by the close.
  table.HeaderState = kHeaderAppendsDue;
  table.RecordCount = 0;
  CloseDbf(table);
  if (DbStatus == 0 && has_memo) {
    CreateMemoFile(memo_name, memo_version, MemoBlockSize, "CreateDbf()");
  }
}

// Creates an empty memo file, replacing one of that name. The extension for the version is added
// only if the name has none. The context text goes into the error messages, so they name the
// calling operation.
void CreateMemoFile(const std::string& name, uint8_t version, uint16_t block_size,
                    const std::string& context) {
  const std::string memo_name = AddDefaultExtText(name, MemoFileExtension(version));
  DbStatus = 0;
  if (memo_name.size() > kMaxFileNameLength) {
    ReportError(kPathNotFound, "File name too long: " + name + " [" + context + "]");
    return;
  }
  // The FPT header holds 511 div block size.
  if ((version == kVersionFoxProMemo || IsVisualFoxProVersion(version)) && block_size == 0) {
    ReportError(kInvalidParameter, "Memo block size 0 for " + memo_name + " [" + context + "]");
    return;
  }
  TFile file;
  AssignFile(file, memo_name);
  // FileOpenMode is global. It is put back right after the one call that needs it, ahead of the
  // status check, so the early return cannot leave it changed.
  const uint8_t saved_mode = FileOpenMode;
  FileOpenMode = kOpenModeShared;
  RewriteFile(file);
  FileOpenMode = saved_mode;
  DbStatus = IOResult();
  if (DbStatus != 0) {
    ReportError(DbStatus, "Cannot create memo file " + memo_name + " [" + context + "]");
    return;
  }
  // The buffer serves all three layouts, so no header size may grow beyond kDbase3MemoHeaderSize.
  uint8_t image[kDbase3MemoHeaderSize];
  const int size = BuildMemoHeader(image, version, block_size, memo_name);
  BlockWrite(file, image, uint32_t(size));
  DbStatus = IOResult();
  CloseFile(file);
  const uint16_t close_status = IOResult();
  // The first failure wins: a close error is reported only when the write succeeded, but it is
  // fetched in either case so that it does not stay pending.
  if (DbStatus == 0) DbStatus = close_status;
  if (DbStatus != 0) ReportError(DbStatus, memo_name + " [" + context + "]");
}

}  // namespace zorva
