// The index manager behind the command layer's IndexManagerHooks: per work area the open
// compound index files (the production index opened with the table, others by SetIndex),
// the controlling tag and the place in it, and the upkeep of every tag on Append, record
// rewrites (Replace, Delete, Recall) and renumbering (Pack, Zap).
//
// Slot 1 answers true for every area with an open index, also in natural order: the
// record commands then call the upkeep slots, and the navigation slots give record-number
// order while no tag controls the order.
//
// Other index formats fit behind the same slots: TOpenIndex is the one place that knows
// the file is a compound index; a single-key or multiple-index file would bring its own
// page codecs and tree walk under the same per-area state and key computation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbflow/areas.h"
#include "dbindex/cdx_tree.h"
#include "dbindex/expression.h"
#include "dbindex/field_keys.h"
#include "dbindex/order_commands.h"

namespace zorva {

// The key and FOR expressions of one tag, compiled against the area's table. A tag whose
// expressions do not compile, or whose order is not byte order, can still be walked but
// not kept up to date: Usable is false.
struct TIndexTagKeys {
  TExpressionPtr Key;
  TExpressionPtr For;
  // A key that is one field is made straight from the record's bytes.
  bool Direct = false;
  TFieldKeyMaker Maker;
  bool Usable = false;
  std::string Why;  // why it is not usable
  // The key of an appended record, kept from one append to the next: per tag, so that its
  // length is set once and a long key costs no allocation each time.
  std::string AppendedKey;
};

struct TOpenIndex {
  TCdxFile Cdx;
  std::vector<TIndexTagKeys> Keys;  // parallel to Cdx.Tags
  bool Production = false;
  // Shared: the writer lock an append takes before its record is written and keeps until
  // the record's keys are in, and whether the record was written since.
  bool HeldForAppend = false;
  bool AppendedUnderHold = false;
};

struct TAreaIndexes {
  TWorkArea* Owner = nullptr;
  std::vector<std::unique_ptr<TOpenIndex>> Files;
  int OrderFile = -1;  // -1: natural order
  int OrderTag = -1;
  TCdxCursor Cursor;
  bool AtEnd = false;
  bool AtStart = false;
  bool Found = false;
  // The keys of the record being rewritten, taken before the write; empty: not in that tag.
  std::vector<std::vector<std::string>> OldKeys;
  std::vector<std::vector<bool>> OldPresent;
};

// The index state of the current area; null when it has none.
TAreaIndexes* CurrentIndexes();
// The state of the current area, made when missing (the area must hold a table).
TAreaIndexes& CurrentIndexesMade();
// Drops the current area's index state (files closed).
void DropCurrentIndexes();

// Opens a compound index file for the current area. Reports 222 (damaged), 223 (not an
// index of this kind) or the file's open error, naming the file; the area stays usable.
// A missing production index is no error: the table opens without an index.
bool OpenIndexForArea(const std::string& path, bool production);

// Compiles the key and FOR expressions of tag `tag` of `index` against the area's table.
void CompileTagKeys(TOpenIndex& index, size_t tag, const TDbfTable& table);

// The key of a record (file-form image) for one tag; false when the FOR clause leaves the
// record out.
bool RecordKey(TOpenIndex& index, size_t tag, const TDbfTable& table, const uint8_t* record,
               int32_t record_number, std::string& key);
// The file-form image of the current record image: code-page translation undone.
const uint8_t* FileFormImage(const TDbfTable& table, std::vector<uint8_t>& scratch);

// Rebuilds one tag from every record of the table.
bool RebuildTag(TOpenIndex& index, size_t tag, TDbfTable& table);

// Reports a damaged index: 222 with the file, tag and what was found.
void ReportIndexProblem(const TOpenIndex& index, const std::string& tag);
// One change to an index file. In a shared area the file's writer lock (a byte beyond any
// page) is taken first, waiting a bounded time, so that no other process writes meanwhile
// and the pages read are the latest; Finish writes the pages, and the lock is given back
// at the end. An exclusive area writes its pages at close.
class TIndexChange {
 public:
  explicit TIndexChange(TOpenIndex& index);
  ~TIndexChange();
  TIndexChange(const TIndexChange&) = delete;
  TIndexChange& operator=(const TIndexChange&) = delete;
  // False after reporting (the lock not had in time, or a damaged file).
  bool Begun() const { return begun_; }
  bool Finish();

 private:
  TOpenIndex& index_;
  bool begun_ = false;
  bool locked_ = false;
};

// Points the cursor of the controlling tag at the current record (or at the next key
// when the record is not in the tag).
void SyncCursorToRecord(TAreaIndexes& state);

// Fills IndexManagerHooks, the open hook of Use, and sets IndexManagerLinked.
void StartIndexLayer();

}  // namespace zorva
