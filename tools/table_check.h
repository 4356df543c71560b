// What check finds in a table and repair mends: the reading of every byte of the record
// area against the header, without changing any.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbf4/table.h"
#include "tools/cli.h"

namespace zorva::cli {

struct TTableProblem {
  std::string Kind;    // "count", "partial-record", "end-marker", "record-mark", "number", ...
  int64_t Record = 0;  // 0: the table as a whole
  std::string Field;
  std::string Text;
};

struct TCheckResult {
  int32_t HeaderCount = 0;
  int64_t FileSize = 0;
  int64_t WholeRecords = 0;  // that the file's size holds behind the header
  // The records the file bears out: the counted ones (as far as the file holds them), then
  // those written right behind them with a proper deletion mark (appended by a process that
  // died before it counted them), less the records at the end that hold nothing but NUL and
  // 0x1A bytes (space taken but never written).
  int64_t ProvenRecords = 0;
  bool EndMarker = false;    // 0x1A right behind the counted records
  int64_t BytesBehind = 0;   // behind the counted records (and their end marker)
  bool MemoNextFreeWrong = false;
  bool IndexWrong = false;  // the production index is damaged or disagrees with the records  // the memo header's pointer, see MemoNextFreeSound
  int64_t ProblemCount = 0;  // all problems, also those not kept in the list
  std::vector<TTableProblem> Problems;  // the first ones of each kind
};

// The record count as the header stores it (OpenDbf reconciles it with the file).
int64_t StoredRecordCount(const TDbfTable& table);

// A note on stderr ("zorva CMD: the header counts N records, the file holds M whole
// records") when they differ: worth knowing before the records are trusted.
void NoteCountMismatch(const TArguments& arguments, TDbfTable& table);

// The production index a table's header announces (its name as the engine opens it), or
// empty when it announces none.
std::string ProductionIndexName(const TDbfTable& table);

// The tags of an index file as a line of text ("NAME: KEY [FOR ...], ..."), or why the
// file cannot be read.
std::string IndexTagsText(TDbfTable& table, const std::string& path);

// Reads every record the file holds (those behind the header's count too) and every field
// that has a form to check. The table must be open; its count is left as it was.
TCheckResult CheckTable(TDbfTable& table, TProgress& progress);

}  // namespace zorva::cli
