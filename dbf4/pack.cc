#include "dbf4/pack.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dbf4/formats.h"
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
// The header is one write inside one page, so a process that ends sees it whole or not
// at all; the records go in before the header names them and the header drops them
// before the next block's records overwrite them.
constexpr char kJournalMagic[8] = {'P', 'A', 'C', 'K', 'J', 'R', 'N', '1'};
constexpr uint32_t kJournalHeader = 64;

struct TJournalState {
  int32_t Packed = 0;
  int32_t Resume = 1;
  int32_t Pending = 0;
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

// The journal is opened shared, so that every write of it is one system call (a file
// held exclusively grows through a mapping of space reserved ahead, whose zeros a process
// that ended would leave in front of the first state).
uint16_t OpenJournal(TFile& journal, const std::string& path, bool create) {
  const uint8_t mode = FileOpenMode;
  FileOpenMode = kOpenModeReadWriteShared;
  AssignFile(journal, path);
  if (create) {
    RewriteFile(journal);
  } else {
    ResetFile(journal);
  }
  FileOpenMode = mode;
  return IOResult();
}

uint16_t WriteJournalState(TFile& journal, const TDbfTable& table, const TJournalState& state) {
  uint8_t head[28];
  std::memcpy(head, kJournalMagic, 8);
  const uint32_t length = table.RecordLength;
  const uint32_t header = uint32_t(table.HeaderLength);
  std::memcpy(head + 8, &length, 4);
  std::memcpy(head + 12, &header, 4);
  std::memcpy(head + 16, &state.Packed, 4);
  std::memcpy(head + 20, &state.Resume, 4);
  std::memcpy(head + 24, &state.Pending, 4);
  return WriteAt(journal, 0, head, sizeof head);
}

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
  uint8_t head[28] = {};
  if (size < int64_t(sizeof head) || ReadAt(journal, 0, head, sizeof head)) {
    problem = "cannot be read";
    return false;
  }
  uint32_t length = 0, header = 0;
  std::memcpy(&length, head + 8, 4);
  std::memcpy(&header, head + 12, 4);
  std::memcpy(&state.Packed, head + 16, 4);
  std::memcpy(&state.Resume, head + 20, 4);
  std::memcpy(&state.Pending, head + 24, 4);
  if (std::memcmp(head, kJournalMagic, 8) != 0 || length != table.RecordLength ||
      header != uint32_t(table.HeaderLength)) {
    problem = "belongs to no pack of this table";
    return false;
  }
  // Records are only ever written below the point the old order has been read to.
  if (state.Packed < 0 || state.Pending < 0 || state.Resume < 1 ||
      int64_t(state.Packed) + state.Pending >= int64_t(state.Resume) ||
      (state.Pending > 0 && size < int64_t(kJournalHeader) + int64_t(state.Pending) * length)) {
    problem = "holds no state a pack leaves";
    return false;
  }
  return true;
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
    table.HeaderState = kHeaderClosed;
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
  if (ok && state.Pending > 0) {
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
  if (status != 0) return refuse(status, "the pack left unfinished cannot be finished");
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

}  // namespace zorva
