#include "dbflow/use.h"

#include <cstring>
#include <utility>

#include "dbf4/fields.h"
#include "dbf4/open.h"
#include "dbf4/records.h"
#include "dbflow/areas.h"
#include "dbflow/close.h"
#include "dbflow/navigation.h"
#include "support/error_codes.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/settings.h"
#include "support/strings.h"

namespace zorva {

namespace {

constexpr uint16_t kNoForcedOpenMode = 0xFFFF;
constexpr size_t kMaxClauseLength = 13;
constexpr size_t kMaxFileName = 255;
constexpr size_t kMemoExtensionLength = 4;  // ".DBT", ".FPT"
constexpr std::string_view kAliasClause = " ALIAS ";
constexpr uint8_t kVirtualOpOpen = 4;
constexpr uint8_t kVirtualMediumHeap = 1;

struct TVirtualClause {
  std::string_view Clause;
  uint8_t Value;
};
// Looked up in this order, so of several the last found wins.
constexpr TVirtualClause kMediumClauses[] = {
    {" TO EMS", 2}, {" TO EXT", 3}, {" TO XMS", 3}, {" TO HEAP", 1}, {" TO BIGGEST", 5}};
constexpr TVirtualClause kOrderClauses[] = {
    {" FIFO", 0}, {" LIFO", 1}, {" INSERTION", 2}, {" ASCENDING", 3}, {" DESCENDING", 4}};

// Restores the process-wide open mode however OpenDbf ends, exceptions included.
class FileOpenModeGuard {
 public:
  FileOpenModeGuard() : saved_(FileOpenMode) {}
  ~FileOpenModeGuard() { FileOpenMode = saved_; }
  FileOpenModeGuard(const FileOpenModeGuard&) = delete;
  FileOpenModeGuard& operator=(const FileOpenModeGuard&) = delete;

 private:
  uint8_t saved_;
};

// The alias of an " ALIAS " clause found at `position`: up to 64 characters, cut at a blank.
ShortString<64> AliasAt(const std::string& command, size_t position) {
  const std::string text = command.substr(position + kAliasClause.size(), 64);
  return ShortString<64>(text.substr(0, text.find(' ')));
}

// Whether another of the ordinary areas holds a table under this alias.
bool AliasInUse(const ShortString<64>& alias) {
  for (uint8_t n = 1; n <= UserAreaCount; ++n) {
    if (n != CurrentArea && WorkAreas[n] != nullptr && WorkAreas[n]->Alias == alias) return true;
  }
  return false;
}

std::string AliasInUseContext(const ShortString<64>& alias) {
  return "Alias name \"" + alias.str() + "\" already in use. [USE]";
}

// A work area can only be filled while CurrentArea names one of the slots.
bool CurrentAreaValid(const std::string& command) {
  if (CurrentArea >= 1 && CurrentArea <= MaxWorkArea) return true;
  ReportError(kInvalidParameter, "Invalid work area " + IntToText(CurrentArea) +
                                     ", attempting to open " + command + " [USE]");
  return false;
}

// A name whose last component is empty (".", "sub/", "sub/..") names a directory: the
// default extension would turn it into a hidden ".DBF" file the caller never named.
bool FileNamePresent(const std::string& command, const ShortString<64>& base,
                     const ShortString<64>& ext) {
  if (!base.empty() || !ext.empty()) return true;
  ReportError(kFileNotFound, "No file name in " + command + " [USE]");
  return false;
}

// ExpandPath and AddDefaultExt cut a name at the length limit; a cut name would open some
// other file, so a name that reaches the limit is refused as the system refuses an
// overlong path.
bool FileNameUsable(const std::string& command, const ShortString<255>& file_name) {
  if (file_name.size() < kMaxFileName) return true;
  ReportError(kPathNotFound, "File name too long: " + command + " [USE]");
  return false;
}

// The name as the caller spelled it: `name` is the upper-cased name left of the command
// once its keywords are gone. When the name does not stand at the start of the command (a
// keyword inside it), the upper-cased form is all there is.
std::string CallerSpelling(const std::string& command_text, const std::string& name) {
  const std::string original = TrimBoth(command_text);
  if (original.size() >= name.size() && UpperText(original.substr(0, name.size())) == name) {
    return original.substr(0, name.size());
  }
  return name;
}

}  // namespace

uint32_t ExpectedBufferSize(const TDbfTable& table) { return TypedBufferSize(table); }

void RemoveClause(std::string& command, std::string_view clause) {
  clause = clause.substr(0, kMaxClauseLength);
  if (clause.empty()) return;
  const size_t position = command.find(clause);
  if (position != std::string::npos) command.erase(position, clause.size());
}

void Use(const std::string& command_text, void* buffer, uint16_t size) {
  DbStatus = 0;
  CloseArea();
  std::string command = TrimBoth(command_text);
  if (command.empty()) return;
  command = UpperText(command) + ' ';
  if (!CurrentAreaValid(command)) return;

  if (command.find("LINKED LIST") != std::string::npos ||
      command.find("VIRTUAL FILE") != std::string::npos) {
    UseVirtual(command, buffer, size);
    return;
  }
  if ((buffer == nullptr) != (size == 0)) {
    ReportError(kInvalidParameter,
                "Buffer is NIL or size is zero, attempting to open " + command + " [USE]");
    return;
  }

  bool exclusive = RemoveKeyword(" EXCLUSIVE", command);
  ShortString<64> alias;
  const size_t alias_position = command.find(kAliasClause);
  if (alias_position != std::string::npos) {
    alias = AliasAt(command, alias_position);
    command = TrimBoth(command.substr(0, alias_position));
  }

  const std::string as_written = CallerSpelling(command_text, command);
  TDbfTable table;
  table.FileName = ExpandPath(command);
  ShortString<255> dir;
  ShortString<64> base;
  ShortString<64> ext;
  SplitFileName(table.FileName, dir, base, ext);
  if (!FileNamePresent(command, base, ext)) return;
  // An empty alias (ALIAS followed by a second blank) counts as none given.
  if (alias.empty()) alias = UpperText(base);
  table.FileName = AddDefaultExt(table.FileName, "DBF");
  if (!FileNameUsable(command, table.FileName)) return;
  // The area keeps the upper-cased name; the file opened is the one the caller spelled,
  // when it exists.
  const ShortString<255> upper_name = table.FileName;
  table.FileName = ResolveFileName(
      AddDefaultExtText(ExpandPath(as_written).view(), "DBF"), upper_name.view());

  {
    FileOpenModeGuard restore_open_mode;
    if (DefaultOpenMode == kOpenModeReadWriteExclusive) exclusive = true;
    FileOpenMode = exclusive ? kOpenModeReadWriteExclusive : uint8_t(DefaultOpenMode);
    if (!MultiUser) {
      exclusive = true;
      FileOpenMode = kOpenModeReadWriteExclusive;
    }
    if (ForcedOpenMode != kNoForcedOpenMode) FileOpenMode = uint8_t(ForcedOpenMode);
    table.OemTranslate = !AnsiTables;
    OpenDbf(table);
  }
  // An error handler may have cleared DbStatus (by closing an area, say): a table that did
  // not open stays closed whatever the status says.
  if (DbStatus != 0 || table.HeaderState == kHeaderClosed) return;
  // The memo file goes with the file opened, spelled as that one is.
  const ShortString<255> opened_name = table.FileName;
  table.FileName = upper_name;

  TWorkArea* area = new TWorkArea();
  area->Table = std::move(table);
  area->Alias = alias;
  area->Exclusive = exclusive;
  area->Table.IsVirtual = false;
  WorkAreas[CurrentArea] = area;

  const uint32_t required = ExpectedBufferSize(area->Table);
  if (buffer == nullptr && required <= kMaxBufferSize) {
    size = uint16_t(required);
    GetMem(buffer, size);
    area->Buffer = buffer;
    area->BufferSize = size;
    area->OwnsBuffer = true;
  }
  if (size != required) {
    CloseArea();
    ReportError(kInvalidSize, "Database record/buffer size mismatch: " + command + " [USE()]" +
                                  "\n\r" + "Record Size=" + IntToText(int32_t(required)) +
                                  ", Buffer Size=" + IntToText(size));
    return;
  }
  area->Buffer = buffer;
  area->BufferSize = size;

  if (AliasInUse(area->Alias)) {
    const ShortString<64> taken = area->Alias;
    CloseArea();
    ReportError(kInvalidParameter, AliasInUseContext(taken));
    return;
  }
  area->Table.WriteHook = DefaultWriteHook;
  area->Table.ReadHook = DefaultReadHook;

  if (area->Table.RecordCount > 0) {
    GoTop();
  } else {
    std::memset(buffer, 0, size);
    ClearRecord();
    if (TWorkArea* still_open = CurrentWorkArea()) {
      still_open->Table.Bof = true;
      still_open->Table.Eof = true;
    }
  }

  area = CurrentWorkArea();
  if (area != nullptr && area->Table.HasMemo && MemoOpenHook != nullptr) {
    // The memo name is the table's without its extension plus one of three letters; cut
    // to the length limit it would name some other file.
    const ShortString<255> memo_stem = RemoveExt(opened_name.view());
    if (memo_stem.size() + kMemoExtensionLength > kMaxFileName) {
      CloseArea();
      ReportError(kPathNotFound, "File name too long: " + command + " [USE]");
      return;
    }
    MemoOpenHook(memo_stem);
    if (DbStatus != 0) {
      const uint16_t code = DbStatus;
      CloseArea();
      ReportError(code, "Problem opening memo file [USE(" + command + ",<@Buffer>," +
                            IntToText(size) + ")]");
    }
  }
  if (CurrentWorkArea() != nullptr && IndexOpenHook != nullptr) IndexOpenHook();
}

void UseVirtual(const std::string& command_text, void* buffer, uint16_t size) {
  CloseArea();  // a no-op when called by Use, which has closed the area already
  std::string command = command_text;
  if (VirtualFileHandler == nullptr) {
    ReportError(kVirtualManagerMissing, "[USE(" + command + ",<@Buffer>,<size>)]");
    return;
  }
  if (!CurrentAreaValid(command)) return;
  if (buffer == nullptr) {
    ReportError(kInvalidParameter, "NIL buffer pointer [USE(" + command + ",Nil,<size>)]");
    return;
  }
  RemoveClause(command, " LINKED LIST");
  RemoveClause(command, " VIRTUAL FILE");

  ShortString<64> alias;
  const size_t alias_position = command.find(kAliasClause);
  if (alias_position != std::string::npos) {
    alias = AliasAt(command, alias_position);
  } else {
    const std::string word = command.substr(0, command.find(' '));
    alias = word.substr(0, word.find('.'));
  }
  if (AliasInUse(alias)) {
    ReportError(kInvalidParameter, AliasInUseContext(alias));
    return;
  }

  std::memset(buffer, 0, size);
  TWorkArea* area = new TWorkArea();
  area->Alias = alias;
  area->Buffer = buffer;
  area->BufferSize = size;
  area->Exclusive = true;
  TDbfTable& table = area->Table;
  table.IsVirtual = true;
  table.RecordLength = size;
  table.RecordImage = static_cast<uint8_t*>(buffer);
  table.Bof = true;
  table.Eof = true;
  table.VirtualOp = kVirtualOpOpen;
  table.VirtualMedium = kVirtualMediumHeap;
  WorkAreas[CurrentArea] = area;

  for (const TVirtualClause& medium : kMediumClauses) {
    if (command.find(medium.Clause) == std::string::npos) continue;
    table.VirtualMedium = medium.Value;
    RemoveClause(command, medium.Clause);
  }
  VirtualFileHandler(table);
  for (const TVirtualClause& order : kOrderClauses) {
    if (command.find(order.Clause) == std::string::npos) continue;
    table.VirtualOrder = order.Value;
    RemoveClause(command, order.Clause);
  }
  table.FileName = TrimTrailing(command);
}

}  // namespace zorva
