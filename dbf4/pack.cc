#include "dbf4/pack.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dbf4/formats.h"
#include "dbf4/memo.h"
#include "dbf4/table.h"
#include "support/error_codes.h"
#include "support/errors.h"
#include "support/files.h"

namespace zorva {

namespace {

// Records read per block by the mover.
constexpr uint32_t kMoveBlockSize = 64 * 1024;

// The journal: a header, then the records of the block being moved.
//   0  "PACKJRN1"
//   8  record length, header length of the table (u32 each)
//  16  packed: records 1..packed are in their new places (i32)
//  20  resume: the first record of the old order not yet taken (i32)
//  24  pending: records after the header that belong at packed + 1 on (i32)
//  28  phase: 0 moving records, 1 renumbering memos (u32)
//  32  phase 1: the new memo block numbers after the header, the length of the memo
//      file's name and of its new file's name (u32 each); the names (without their
//      folder, which is the table's) come first, then the numbers (u32 each)
// The header is one write inside one page, so a process that ends sees it whole or not
// at all; what it names goes in before it, and it drops that before it is overwritten.
constexpr char kJournalMagic[8] = {'P', 'A', 'C', 'K', 'J', 'R', 'N', '1'};
constexpr uint32_t kJournalHeader = 64;
constexpr uint32_t kJournalStateBytes = 44;

struct TJournalState {
  int32_t Packed = 0;
  int32_t Resume = 1;
  int32_t Pending = 0;
  uint32_t Phase = 0;
  uint32_t Numbers = 0;
  uint32_t MemoNameLength = 0;
  uint32_t FreshNameLength = 0;
};

std::string JournalPath(const TDbfTable& table) { return table.File.Name.str() + ".pack"; }

std::string Tagged(const TDbfTable& table, const char* command) {
  return "File:  " + table.FileName.str() + " [" + command + "]";
}

uint16_t WriteAt(TFile& file, int64_t offset, const void* bytes, uint32_t count) {
  SeekFile(file, offset);
  uint16_t status = IOResult();
  if (status == 0 && count > 0) {
    BlockWrite(file, bytes, count);
    status = IOResult();
  }
  return status;
}

uint16_t ReadAt(TFile& file, int64_t offset, void* bytes, uint32_t count) {
  SeekFile(file, offset);
  uint16_t status = IOResult();
  if (status == 0 && count > 0) {
    BlockRead(file, bytes, count);
    status = IOResult();
  }
  return status;
}

// The journal is held exclusively, and every write of it is one system call: grown through
// a mapping of space reserved ahead, it would keep zeros that a process that ended leaves
// in front of the first state.
uint16_t OpenJournal(TFile& journal, const std::string& path, bool create) {
  const uint8_t mode = FileOpenMode;
  FileOpenMode = kOpenModeReadWriteExclusive;
  AssignFile(journal, path);
  if (create) {
    RewriteFile(journal);
  } else {
    ResetFile(journal);
  }
  FileOpenMode = mode;
  const uint16_t status = IOResult();
  if (status == 0) WriteGrowthThroughTheSystem(journal);
  return status;
}

uint16_t WriteJournalState(TFile& journal, const TDbfTable& table, const TJournalState& state) {
  uint8_t head[kJournalStateBytes];
  std::memcpy(head, kJournalMagic, 8);
  const uint32_t words[9] = {table.RecordLength,    uint32_t(table.HeaderLength),
                             uint32_t(state.Packed), uint32_t(state.Resume),
                             uint32_t(state.Pending), state.Phase,
                             state.Numbers,          state.MemoNameLength,
                             state.FreshNameLength};
  std::memcpy(head + 8, words, sizeof words);
  return WriteAt(journal, 0, head, sizeof head);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string LastNameOf(const std::string& path) { return path.substr(FolderOf(path).size()); }

// The records the file holds of those the header counts.
int32_t RecordsPresent(TDbfTable& table, uint16_t& status) {
  const int64_t size = FileSizeOf(table.File);
  status = IOResult();
  const int64_t present =
      size > table.HeaderLength ? (size - table.HeaderLength) / table.RecordLength : 0;
  return int32_t(std::min<int64_t>(table.RecordCount, present));
}

// Moves the live records of the old order from `state.Resume` to `count` behind the
// `state.Packed` ones, block by block: each block's live records go into the journal,
// the journal names them, they go into the table, the journal drops them. A block whose
// records all stay where they are changes nothing. Returns the status.
uint16_t MoveFrom(TDbfTable& table, TFile& journal, TJournalState& state, int32_t count) {
  const uint32_t length = table.RecordLength;
  const int32_t per_block = int32_t(std::max<uint32_t>(1, kMoveBlockSize / length));
  std::vector<uint8_t> block(size_t(per_block) * length);
  while (state.Resume <= count) {
    const int32_t first = state.Resume;
    const int32_t in_block = std::min(per_block, count - first + 1);
    if (const uint16_t status = ReadAt(table.File, RecordPosition(table, first), block.data(),
                                       uint32_t(in_block) * length)) {
      return status;
    }
    int32_t live = 0;
    for (int32_t i = 0; i < in_block; ++i) {
      const uint8_t* record = block.data() + size_t(i) * length;
      if (record[0] == kRecordDeleted) continue;
      if (live != i) std::memmove(block.data() + size_t(live) * length, record, length);
      ++live;
    }
    const bool stays = live == in_block && state.Packed + 1 == first;
    if (stays) {
      // Nothing moves: a journal that still names an earlier resume point takes the
      // same records again, unchanged in their places.
      state.Packed += live;
      state.Resume += in_block;
      continue;
    }
    const uint32_t bytes = uint32_t(live) * length;
    uint16_t status = WriteAt(journal, kJournalHeader, block.data(), bytes);
    TJournalState named{state.Packed, first + in_block, live};
    if (status == 0) status = WriteJournalState(journal, table, named);
    if (status == 0) {
      status = WriteAt(table.File, RecordPosition(table, state.Packed + 1), block.data(), bytes);
    }
    if (status == 0) {
      state = TJournalState{state.Packed + live, first + in_block, 0};
      status = WriteJournalState(journal, table, state);
    }
    if (status != 0) return status;
    if (table.HeaderState == kHeaderInStep) table.HeaderState = kHeaderDateDue;
  }
  return 0;
}

bool ReadJournalState(TFile& journal, const TDbfTable& table, TJournalState& state,
                      std::string& problem) {
  const int64_t size = FileSizeOf(journal);
  if (IOResult() != 0) {
    problem = "cannot be read";
    return false;
  }
  // Made, and the process ended before its first state: nothing has moved yet.
  if (size == 0) {
    state = TJournalState();
    return true;
  }
  uint8_t head[kJournalStateBytes] = {};
  if (size < int64_t(sizeof head) || ReadAt(journal, 0, head, sizeof head)) {
    problem = "cannot be read";
    return false;
  }
  uint32_t words[9];
  std::memcpy(words, head + 8, sizeof words);
  const uint32_t length = words[0], header = words[1];
  state = TJournalState{int32_t(words[2]), int32_t(words[3]), int32_t(words[4]), words[5],
                        words[6],          words[7],          words[8]};
  if (std::memcmp(head, kJournalMagic, 8) != 0 || length != table.RecordLength ||
      header != uint32_t(table.HeaderLength)) {
    problem = "belongs to no pack of this table";
    return false;
  }
  // Records are only ever written below the point the old order has been read to.
  const int64_t data = state.Phase == 0
                           ? int64_t(state.Pending) * length
                           : int64_t(state.MemoNameLength) + state.FreshNameLength +
                                 int64_t(state.Numbers) * 4;
  if (state.Packed < 0 || state.Pending < 0 || state.Resume < 1 ||
      int64_t(state.Packed) + state.Pending >= int64_t(state.Resume) || state.Phase > 1 ||
      (state.Phase == 1 && (state.Pending != 0 || state.MemoNameLength == 0 ||
                            state.FreshNameLength == 0 || state.MemoNameLength > 4096 ||
                            state.FreshNameLength > 4096)) ||
      (data > 0 && size < int64_t(kJournalHeader) + data)) {
    problem = "holds no state a pack leaves";
    return false;
  }
  return true;
}

// The memo fields a pack renumbers, in record order.
std::vector<int> MemoFieldsOf(const TDbfTable& table) {
  std::vector<int> fields;
  for (int i = 0; i < table.FieldCount; ++i) {
    if (table.Fields[i].FieldType == 'M') fields.push_back(i);
  }
  return fields;
}

// The memo step a pack that ended after noting it left: the new memo file given its name
// (unless that was done), then every record given its new numbers.
uint16_t FinishMemoRenumbering(TDbfTable& table, TFile& journal, const TJournalState& state,
                               std::string& problem) {
  std::string names(size_t(state.MemoNameLength) + state.FreshNameLength, '\0');
  std::vector<uint32_t> numbers(state.Numbers);
  uint16_t status = ReadAt(journal, kJournalHeader, names.data(), uint32_t(names.size()));
  if (status == 0) {
    status = ReadAt(journal, kJournalHeader + uint32_t(names.size()), numbers.data(),
                    uint32_t(numbers.size() * 4));
  }
  if (status != 0) {
    problem = "cannot read its pack journal";
    return status;
  }
  const std::string memo_name = names.substr(0, state.MemoNameLength);
  const std::string fresh_name = names.substr(state.MemoNameLength);
  if (memo_name.find('/') != std::string::npos || fresh_name.find('/') != std::string::npos ||
      numbers.size() != size_t(state.Packed) * MemoFieldsOf(table).size()) {
    problem = "holds no memo step of this table";
    return kNotADatabase;
  }
  const std::string folder = FolderOf(table.File.Name.str());
  const std::string fresh_path = folder + fresh_name;
  if (PathExistsExactly(ResolveFileName(fresh_path, fresh_path))) {
    RenameFile(fresh_path, folder + memo_name);
    if ((status = IOResult()) != 0) {
      problem = "cannot rename " + folder + fresh_name + " to " + folder + memo_name;
      return status;
    }
  }
  if ((status = RenumberMemoFields(table, state.Packed, numbers)) != 0) {
    problem = "cannot give the records their new memo numbers";
  }
  return status;
}

}  // namespace

int32_t PackRecords(TDbfTable& table, const char* command) {
  if (table.RecordLength == 0) {
    ReportError(kNotADatabase, Tagged(table, command));
    return -1;
  }
  uint16_t status = 0;
  const int32_t count = RecordsPresent(table, status);
  if (status != 0) {
    ReportError(status, Tagged(table, command));
    return -1;
  }
  TFile journal;
  status = OpenJournal(journal, JournalPath(table), true);
  TJournalState state;
  if (status == 0) status = WriteJournalState(journal, table, state);
  // Before its first state nothing has moved: a journal that could not be begun goes.
  const bool begun = status == 0;
  if (status == 0) status = MoveFrom(table, journal, state, count);
  CloseFile(journal);
  IOResult();
  if (!begun) DropPackJournal(table);
  if (status != 0) {
    ReportError(status, Tagged(table, command));
    return -1;
  }
  return state.Packed;
}

void DropPackJournal(TDbfTable& table) {
  EraseFile(JournalPath(table));
  IOResult();
}

bool PackJournalPresent(const TDbfTable& table) {
  return PathExistsExactly(JournalPath(table));
}

bool FinishInterruptedPack(TDbfTable& table) {
  const std::string path = JournalPath(table);
  const auto refuse = [&](uint16_t status, const std::string& why) {
    CloseFile(table.File);
    IOResult();
    FreeOpenedTable(table);
    ReportError(status, table.FileName.str() + ": " + why + " [USE/OpenDbf]");
    return false;
  };
  if (!HeldExclusivelyForWriting(table.File) || table.RecordLength == 0) {
    return refuse(kExclusiveUseRequired,
                  "was being packed when a process ended; open it exclusively to finish");
  }
  TFile journal;
  if (const uint16_t status = OpenJournal(journal, path, false)) {
    return refuse(status, "cannot open " + path);
  }
  TJournalState state;
  std::string problem;
  bool ok = ReadJournalState(journal, table, state, problem);
  uint16_t status = 0;
  if (ok && state.Phase == 1) {
    status = FinishMemoRenumbering(table, journal, state, problem);
    if (status == kNotADatabase) ok = false;
  }
  if (ok && status == 0 && state.Pending > 0) {
    std::vector<uint8_t> records(size_t(state.Pending) * table.RecordLength);
    const uint32_t bytes = uint32_t(records.size());
    status = ReadAt(journal, kJournalHeader, records.data(), bytes);
    if (status == 0) {
      status = WriteAt(table.File, RecordPosition(table, state.Packed + 1), records.data(), bytes);
    }
    state = TJournalState{state.Packed + state.Pending, state.Resume, 0};
    if (status == 0) status = WriteJournalState(journal, table, state);
  }
  if (ok && status == 0) {
    const int32_t count = RecordsPresent(table, status);
    if (status == 0) status = MoveFrom(table, journal, state, count);
  }
  CloseFile(journal);
  IOResult();
  if (!ok) return refuse(kNotADatabase, "its pack journal " + path + " " + problem);
  if (status != 0) {
    return refuse(status, "the pack left unfinished cannot be finished" +
                              (problem.empty() ? std::string() : ": " + problem));
  }
  table.RecordCount = state.Packed;
  table.HeaderState = kHeaderCountShrunk;
  const bool auto_report = AutoReport;
  AutoReport = false;
  CommitDbf(table);
  AutoReport = auto_report;
  if (DbStatus != 0) return refuse(DbStatus, "the pack left unfinished cannot be finished");
  DropPackJournal(table);
  return true;
}

uint16_t RenumberMemoFields(TDbfTable& table, int32_t count, const std::vector<uint32_t>& blocks) {
  const std::vector<int> fields = MemoFieldsOf(table);
  if (blocks.size() != size_t(count) * fields.size()) return kInvalidParameter;
  std::vector<uint8_t> record(table.RecordLength);
  size_t k = 0;
  for (int32_t r = 1; r <= count; ++r) {
    if (const uint16_t status =
            ReadAt(table.File, RecordPosition(table, r), record.data(), table.RecordLength)) {
      return status;
    }
    for (const int i : fields) {
      const TFieldDef& field = table.Fields[i];
      MemoBlockToField(table, field, int32_t(blocks[k++]),
                       reinterpret_cast<char*>(record.data() + field.Offset), field.Width);
    }
    if (const uint16_t status =
            WriteAt(table.File, RecordPosition(table, r), record.data(), table.RecordLength)) {
      return status;
    }
  }
  if (table.HeaderState == kHeaderInStep) table.HeaderState = kHeaderDateDue;
  PushPendingWrites(table.File);
  return IOResult();
}

uint16_t JournalMemoRenumbering(TDbfTable& table, int32_t count, const std::string& fresh,
                                const std::string& memo, const std::vector<uint32_t>& blocks) {
  const std::string path = JournalPath(table);
  const bool present = PathExistsExactly(path);
  TFile journal;
  uint16_t status = OpenJournal(journal, path, !present);
  TJournalState state{count, count + 1, 0};
  if (status == 0 && present) {
    std::string problem;
    if (!ReadJournalState(journal, table, state, problem) || state.Pending != 0) {
      status = kNotADatabase;
    }
  }
  const std::string memo_name = LastNameOf(memo), fresh_name = LastNameOf(fresh);
  // Both are beside the table (its folder perhaps spelled in another case).
  if (status == 0 && (FolderOf(fresh) != FolderOf(memo) || state.Packed != count)) {
    status = kInvalidParameter;
  }
  if (status == 0) {
    std::vector<uint8_t> data(memo_name.begin(), memo_name.end());
    data.insert(data.end(), fresh_name.begin(), fresh_name.end());
    const size_t names = data.size();
    data.resize(names + blocks.size() * 4);
    if (!blocks.empty()) std::memcpy(data.data() + names, blocks.data(), blocks.size() * 4);
    status = WriteAt(journal, kJournalHeader, data.data(), uint32_t(data.size()));
  }
  if (status == 0) {
    state.Phase = 1;
    state.Numbers = uint32_t(blocks.size());
    state.MemoNameLength = uint32_t(memo_name.size());
    state.FreshNameLength = uint32_t(fresh_name.size());
    status = WriteJournalState(journal, table, state);
  }
  CloseFile(journal);
  IOResult();
  return status;
}

uint16_t ForgetMemoRenumbering(TDbfTable& table) {
  TFile journal;
  uint16_t status = OpenJournal(journal, JournalPath(table), false);
  TJournalState state;
  std::string problem;
  if (status == 0 && !ReadJournalState(journal, table, state, problem)) status = kNotADatabase;
  if (status == 0) {
    state.Phase = 0;
    state.Numbers = state.MemoNameLength = state.FreshNameLength = 0;
    status = WriteJournalState(journal, table, state);
  }
  CloseFile(journal);
  IOResult();
  return status;
}

}  // namespace zorva
