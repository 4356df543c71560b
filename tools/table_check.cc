/*
 * Checks a table's record area, memo file and production index against the header and gathers what
 * disagrees in a TCheckResult. CheckTable drives it: header arithmetic first, then the memo file,
 * then a batched walk over the records, then CheckIndex, and last the verdicts on count, empty
 * records and file end, which need the walk's totals. Findings go through one TProblemList, which
 * counts them all but lists a limited number per kind. The table's RecordCount is changed for the
 * time of the reads and put back after them. The other functions answer smaller questions about
 * the stored count and the index.
 */
#include "tools/table_check.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>
#include <string>

#include "dbf4/formats.h"
#include "dbf4/memo.h"
#include "dbf4/records.h"
#include "dbindex/cdx_tree.h"
#include "dbindex/index_manager.h"
#include "support/strings.h"
#include "support/errors.h"
#include "support/files.h"
#include "tools/export.h"

namespace zorva::cli {
namespace {

constexpr uint8_t kEndMarker = 0x1A;
// Of each kind, the first this many are listed; the rest are counted.
constexpr size_t kListedPerKind = 20;

// The bytes as a message shows them: printable ones as they are, the rest in hex.
std::string Shown(std::string_view bytes) {
  // Quotes and backslashes are escaped as well, so the quoted text stays unambiguous: the three
  // bytes 1, 2, NUL come out as "12\x00".
  std::string text = "\"";
  for (const char c : bytes) {
    if (uint8_t(c) >= 0x20 && uint8_t(c) < 0x7F && c != '"' && c != '\\') {
      text += c;
    } else {
      text += "\\x" + HexByte(uint8_t(c)).substr(2);
    }
  }
  return text + "\"";
}

// Empty text passes, as there is no byte outside the allowed set.
bool OnlyBytes(std::string_view text, std::string_view allowed) {
  return text.find_first_not_of(allowed) == std::string_view::npos;
}

// Writes into the caller's TCheckResult by reference, so the result must outlive the list.
class TProblemList {
 public:
  explicit TProblemList(TCheckResult& result) : result_(result) {}
  void Add(const char* kind, int64_t record, const std::string& field, const std::string& text) {
    // Counted before the limit is tested, so ProblemCount less the size of Problems is the number
    // left out. With 25 bad dates, 20 are listed and 5 are merely counted.
    ++result_.ProblemCount;
    size_t& listed = listed_[Slot(kind)];
    if (listed >= kListedPerKind) return;
    ++listed;
    result_.Problems.push_back({kind, record, field, text});
  }

 private:
  // A kind missing from the table gets the index behind its last entry, a slot that all such kinds
  // would share.
  static size_t Slot(std::string_view kind) {
    static constexpr std::string_view kKinds[] = {
        "count", "partial-record", "end-marker", "record-mark", "empty-records",
        "number", "date", "logical", "memo", "memo-next-free", "index"};
    for (size_t i = 0; i < std::size(kKinds); ++i) {
      if (kKinds[i] == kind) return i;
    }
    return std::size(kKinds);
  }
  TCheckResult& result_;
  // One counter for each of the 11 kinds above and one for unknown ones. A kind added to kKinds
  // needs this array to grow with it, or the last index falls outside.
  size_t listed_[12] = {};
};

// Access 0 (read) with sharing 4 (deny none), as check opens the table.
constexpr uint8_t kMemoOpenModeReadShared = 64;

// The table's memo file, when it has memo fields; Status says why it could not be opened.
struct TMemoCheck {
  bool Wanted = false;
  TMemoFile File;
  // 0 also when no memo file was wanted, so test Wanted before taking 0 to mean an open file.
  uint16_t Status = 0;
  std::string Problem;
  TMemoCheck() = default;
  // The destructor closes File; a copy would close the same file a second time.
  TMemoCheck(const TMemoCheck&) = delete;
  TMemoCheck& operator=(const TMemoCheck&) = delete;
  ~TMemoCheck() { CloseMemoFile(File); }
};

// A memo pointer must name a memo that can be read whole from the memo file.
void CheckMemo(const TDbfTable& table, const TFieldDef& field, std::string_view stored,
               int64_t n, TMemoCheck& memo, TProblemList& list) {
  const int32_t block = MemoBlockFromField(table, field, stored);
  // A block of 0 or less names no memo to read. A memo file that failed to open has been reported
  // once for the table, so its records do not repeat it.
  if (block <= 0 || memo.Status != 0) return;
  TMemoData data;
  std::string problem;
  if (const uint16_t status = ReadMemo(memo.File, uint32_t(block), data, problem)) {
    list.Add("memo", n, field.Name.str(),
             "block " + std::to_string(block) + ": " + problem + " (" + ErrorMessage(status) + ")");
  }
}

// FieldValue gives Null both for an empty value and for one it cannot read. The stored bytes tell
// the two apart: Null with bytes outside the type's blank forms is a problem.
void CheckFields(const TDbfTable& table, const uint8_t* image, int64_t n, TMemoCheck& memo,
                 TProblemList& list) {
  char scratch[kValueScratchSize];
  for (int i = 0; i < table.FieldCount; ++i) {
    const TFieldDef& field = table.Fields[i];
    // Built with an explicit width, because stored bytes may hold NULs and have no terminator.
    const std::string_view stored(reinterpret_cast<const char*>(image) + field.Offset,
                                  field.Width);
    switch (field.FieldType) {
      // The blank set is given its length of 3, since a view made from the literal alone would end
      // at the NUL.
      case 'N':
      case 'F':
        // Blanks with at most a point are how many writers leave a number empty.
        if (FieldValue(field, image, scratch).Kind == TCellKind::Null &&
            !OnlyBytes(stored, std::string_view(" \0.", 3))) {
          list.Add("number", n, field.Name.str(), Shown(stored) + " is no number");
        }
        break;
      case 'D':
        // Blanks and zeros are tested separately: eight zeros pass as an empty date, while a Null
        // value mixing zeros and blanks is reported.
        if (FieldValue(field, image, scratch).Kind == TCellKind::Null &&
            !OnlyBytes(stored, std::string_view(" \0", 2)) && !OnlyBytes(stored, "0")) {
          list.Add("date", n, field.Name.str(), Shown(stored) + " is no date");
        }
        break;
      case 'L':
        // NUL is not among the blanks here, unlike for numbers and dates.
        if (FieldValue(field, image, scratch).Kind == TCellKind::Null &&
            !OnlyBytes(stored, "? ")) {
          list.Add("logical", n, field.Name.str(), Shown(stored) + " is no logical value");
        }
        break;
      case 'M':
        CheckMemo(table, field, stored, n, memo, list);
        break;
      default:
        break;
    }
  }
}

// Header byte 28, bit 0: the table has a production (structural) index.
constexpr uint8_t kStructuralIndexFlag = 0x01;

// Opens an index file for reading with sharing allowed; false with the reason.
bool OpenIndexForReading(TOpenIndex& index, const std::string& path, const TDbfTable& table,
                         std::string& problem) {
  // FileOpenMode is shared by the whole process. It is put back before the result is tested, so
  // the failure return leaves it as it was too.
  const uint8_t saved_mode = FileOpenMode;
  FileOpenMode = kMemoOpenModeReadShared;
  const bool opened = OpenCdxFile(index.Cdx, path, false, false);
  FileOpenMode = saved_mode;
  if (!opened) {
    problem = index.Cdx.Problem.empty() ? "cannot be opened" : index.Cdx.Problem;
    return false;
  }
  // Keys runs parallel to Cdx.Tags: index t means the same tag in both. An entry whose Key stays
  // null cannot be computed, and CheckIndex skips the comparison for it.
  index.Keys.resize(index.Cdx.Tags.size());
  for (size_t t = 0; t < index.Cdx.Tags.size(); ++t) CompileTagKeys(index, t, table);
  return true;
}

}  // namespace

std::string ProductionIndexName(const TDbfTable& table) {
  // The table kind is tested first, so the flag byte is not consulted for a table IsDbase2Table
  // accepts.
  if (IsDbase2Table(table) || (table.Header[kPrologTableFlags] & kStructuralIndexFlag) == 0) {
    return "";
  }
  const std::string name = table.FileName.str();
  return ReplaceExt(ResolveFileName(name, name), "CDX").str();
}

namespace {

// Every tag of the production index against the records: its pages as a reader walks
// them, then each record's key present once and no key of a record the table lacks.
void CheckIndex(TDbfTable& table, int64_t count, TCheckResult& result, TProblemList& list) {
  // Computes the keys the records should have, tag by tag, then compares them with the stored
  // entries in one merge. Since count bounds the expected keys, a stored key for a later record is
  // reported as surplus.
  const std::string path = ProductionIndexName(table);
  // A production index that is not there is no error for the engine either: the table
  // opens without it.
  std::error_code missing;
  // The error_code form does not throw; a path that cannot be examined counts as absent.
  if (path.empty() || !std::filesystem::exists(path, missing)) return;
  TOpenIndex index;
  std::string problem;
  if (!OpenIndexForReading(index, path, table, problem)) {
    result.IndexWrong = true;
    list.Add("index", 0, "", "the index " + path + " " + problem);
    return;
  }
  // At least 1, because the batch size below divides by it.
  const uint32_t length = std::max<uint32_t>(table.RecordLength, 1);
  const int32_t saved_count = table.RecordCount;
  table.RecordCount = int32_t(count);
  // About 64 KiB per read: records of 100 bytes come 655 at a time, and one of 65536 bytes or more
  // comes alone.
  const uint32_t per_batch = length >= 65536 ? 1 : 65536 / length;
  std::vector<uint8_t> block(size_t(per_batch) * length);
  std::vector<std::vector<TCdxEntry>> expected(index.Cdx.Tags.size());
  for (int64_t n = 1; n <= count;) {
    const uint32_t got = ReadDbfRecords(table, int32_t(n), per_batch, block.data());
    if (got == 0) break;  // the record check has said why
    // The inner loop advances n, which is why the outer one has no step of its own.
    for (uint32_t i = 0; i < got; ++i, ++n) {
      const uint8_t* image = block.data() + size_t(i) * length;
      for (size_t t = 0; t < index.Cdx.Tags.size(); ++t) {
        if (index.Keys[t].Key == nullptr) continue;
        std::string key;
        // A record for which RecordKey returns false is not expected in the tag, so a stored entry
        // for it counts as surplus.
        if (RecordKey(index, t, table, image, int32_t(n), key)) {
          expected[t].push_back({std::move(key), uint32_t(n), 0});
        }
      }
    }
  }
  table.RecordCount = saved_count;
  // The merge needs both lists in this order, by key and then by record number. The third member
  // of an entry takes no part.
  const auto before = [](const TCdxEntry& a, const TCdxEntry& b) {
    return a.Key != b.Key ? a.Key < b.Key : a.Record < b.Record;
  };
  for (size_t t = 0; t < index.Cdx.Tags.size(); ++t) {
    TCdxTag& tag = index.Cdx.Tags[t];
    // The pages are verified before the entries are read from them. A failure ends the work on
    // this tag alone; the next tags are still checked.
    if (!CdxVerifyTag(index.Cdx, tag)) {
      result.IndexWrong = true;
      list.Add("index", 0, tag.Name, "the tag's pages: " + index.Cdx.Problem);
      continue;
    }
    std::vector<TCdxEntry> stored;
    if (!CdxEntries(index.Cdx, tag, stored)) {
      result.IndexWrong = true;
      list.Add("index", 0, tag.Name, "the tag's keys: " + index.Cdx.Problem);
      continue;
    }
    // Keys this engine cannot compute (another collation, an expression it lacks) are
    // checked for their order only.
    if (index.Keys[t].Key == nullptr || !tag.MachineOrder) continue;
    std::vector<TCdxEntry>& want = expected[t];
    // The keys were gathered in record order, so they must be sorted before the merge.
    std::sort(want.begin(), want.end(), before);
    // With A/1, B/2, C/3 wanted and A/1, C/3, D/4 stored, A matches, B/2 is reported missing, C
    // matches and D/4 is reported as surplus.
    size_t a = 0, b = 0;
    while (a < want.size() || b < stored.size()) {
      // An exhausted list lets the other one go first, and the bounds are tested before either
      // entry is touched. A right key under a wrong record number gives two problems, one missing
      // and one surplus.
      const bool want_first = b >= stored.size() || (a < want.size() && before(want[a], stored[b]));
      const bool stored_first =
          a >= want.size() || (b < stored.size() && before(stored[b], want[a]));
      if (want_first) {
        result.IndexWrong = true;
        list.Add("index", want[a].Record, tag.Name, "the record's key is missing from the tag");
        ++a;
      } else if (stored_first) {
        result.IndexWrong = true;
        list.Add("index", stored[b].Record, tag.Name,
                 "the tag holds a key the record does not have");
        ++b;
      } else {
        // Neither entry comes before the other, so key and record are both equal.
        ++a;
        ++b;
      }
    }
  }
  CloseCdxFile(index.Cdx);
}

}  // namespace

std::string IndexTagsText(TDbfTable& table, const std::string& path) {
  std::error_code missing;
  if (!std::filesystem::exists(path, missing)) return "(the file is not there)";
  TOpenIndex index;
  std::string problem;
  // Reasons for failure stand in parentheses, which sets them apart from a list of tags.
  if (!OpenIndexForReading(index, path, table, problem)) return "(" + problem + ")";
  std::string text;
  for (size_t t = 0; t < index.Cdx.Tags.size(); ++t) {
    const TCdxTag& tag = index.Cdx.Tags[t];
    if (!text.empty()) text += ", ";
    text += tag.Name + ": " + tag.Header.KeyExpression;
    if (!tag.Header.ForExpression.empty()) text += " FOR " + tag.Header.ForExpression;
  }
  CloseCdxFile(index.Cdx);
  return text.empty() ? "no tags" : text;
}

int64_t StoredRecordCount(const TDbfTable& table) {
  if (IsDbase2Table(table)) return GetLe16(table.Header + kDbase2PrologRecordCount);
  // Read as signed: four bytes of 0xFF give -1, which CheckTable reports as a wrong count.
  return int32_t(GetLe32(table.Header + kPrologRecordCount));
}

void NoteCountMismatch(const TArguments& arguments, TDbfTable& table) {
  // A record length of 0 would divide by zero below.
  if (table.RecordLength == 0) return;
  const int64_t size = FileSizeOf(table.File);
  // This is just a note, so a size that cannot be had ends it silently.
  if (IOResult() != 0 || size < 0) return;
  // A header of 296 bytes, records of 50 and a file of 1347 bytes give 1051 / 50 = 21 records; the
  // odd byte has room for an end marker.
  const int64_t in_file =
      size > table.HeaderLength ? (size - table.HeaderLength) / table.RecordLength : 0;
  const int64_t in_header = StoredRecordCount(table);
  if (in_file == in_header) return;
  PrintProblem(arguments, "the header counts " + std::to_string(in_header) +
                              " records, the file holds " + std::to_string(in_file) +
                              " whole records");
}

TCheckResult CheckTable(TDbfTable& table, TProgress& progress) {
  TCheckResult result;
  TProblemList list(result);
  // Taken from the header bytes, since table.RecordCount may already have been reconciled with the
  // file.
  result.HeaderCount = int32_t(StoredRecordCount(table));
  result.FileSize = FileSizeOf(table.File);
  CheckIOResult();
  const uint32_t length = table.RecordLength;
  const int64_t behind_header = result.FileSize - table.HeaderLength;
  // Example for what follows: a header of 100 bytes, records of 50 and a file of 351 bytes leave
  // 251 bytes, so 5 whole records and a rest of 1.
  result.WholeRecords = behind_header > 0 && length > 0 ? behind_header / length : 0;
  const int64_t rest = behind_header > 0 && length > 0 ? behind_header % length : 0;
  const int64_t count = result.HeaderCount;
  // With 5 whole records, a count of 7 becomes 5 and a count of -1 becomes 0, so counted never
  // points past the file's whole records.
  const int64_t counted = std::clamp<int64_t>(count, 0, result.WholeRecords);
  // Where the record after the last counted one would start, which is where the end marker
  // belongs.
  const int64_t counted_end = RecordPosition(table, counted + 1);
  if (counted_end < result.FileSize) {
    uint8_t byte = 0;
    SeekFile(table.File, counted_end);
    BlockRead(table.File, &byte, 1);
    CheckIOResult();
    result.EndMarker = byte == kEndMarker;
  }
  // EndMarker subtracts as 0 or 1. It is true only when a byte was read there, so the result
  // cannot go below 0.
  result.BytesBehind = std::max<int64_t>(0, result.FileSize - counted_end) - result.EndMarker;

  TMemoCheck memo;
  for (int i = 0; i < table.FieldCount; ++i) memo.Wanted |= table.Fields[i].FieldType == 'M';
  if (memo.Wanted) {
    const std::string name = MemoFileNameOf(table);
    memo.Status = OpenMemoFile(memo.File, name, table.Header[0], kMemoOpenModeReadShared,
                               memo.Problem);
    if (memo.Status != 0) {
      list.Add("memo", 0, "",
               "the memo file " + name + " cannot be read: " + memo.Problem + " (" +
                   ErrorMessage(memo.Status) + ")");
    } else if (!MemoNextFreeSound(memo.File)) {
      // Another program would store its next memo over ours, or refuse to store one.
      result.MemoNextFreeWrong = true;
      list.Add("memo-next-free", 0, "",
               "the memo file's next free block is " + std::to_string(memo.File.NextFree) +
                   ", its blocks end at " + std::to_string(UsedMemoBlocks(memo.File)));
    }
  }

  // Every whole record, also those the header does not count.
  const int64_t readable = std::min<int64_t>(result.WholeRecords, INT32_MAX);
  // The count is raised to the readable records while they are read, so that those behind the
  // header's count are covered too.
  const int32_t saved_count = table.RecordCount;
  table.RecordCount = int32_t(readable);
  const uint32_t per_batch = length >= 65536 ? 1 : 65536 / std::max<uint32_t>(length, 1);
  std::vector<uint8_t> block(size_t(per_batch) * length);
  int64_t last_written = 0;  // the last record holding anything but NUL and 0x1A
  // The last record of the unbroken marked run behind the counted ones; it equals counted when
  // there is none.
  int64_t appended_end = counted;
  bool appended = true;
  // The caller still closes the table after a failure, so the count is put back before the error
  // goes on.
  try {
    for (int64_t n = 1; n <= readable;) {
      uint32_t got = ReadDbfRecords(table, int32_t(n), per_batch, block.data());
      const uint8_t* records = block.data();
      // When the batch read yields nothing, the single read either raises the error that stopped
      // it or supplies this one record, after which batches resume.
      if (got == 0) {
        GetDbfRecord(table, int32_t(n));
        records = table.RecordImage;
        got = 1;
      }
      for (uint32_t i = 0; i < got; ++i, ++n) {
        const uint8_t* image = records + size_t(i) * length;
        const std::string_view bytes(reinterpret_cast<const char*>(image), length);
        const bool marked = image[0] == ' ' || image[0] == '*';
        // With 10 counted, 11 and 12 marked, 13 starting with 0x1A and 14 marked again,
        // appended_end stays 12 and records 13 and 14 are skipped.
        if (n > counted && appended) {
          // A record behind the counted ones is an uncounted append only while each one
          // carries a mark: 0x1A there is the old end, and what follows it stale bytes.
          if (!marked) appended = false;
          if (appended) appended_end = n;
        }
        if (n > counted && !appended) continue;
        // The view has an explicit length of 2 because its first byte is NUL.
        const bool empty = OnlyBytes(bytes, std::string_view("\0\x1A", 2));
        if (!empty) last_written = n;
        if (!marked) {
          list.Add("record-mark", n, "",
                   "byte 0 is " + HexByte(image[0]) + ", neither ' ' nor '*'");
        }
        // The fields of a record never written would only repeat that.
        if (!empty) CheckFields(table, image, n, memo, list);
      }
      progress.Update(n - 1);
    }
  } catch (...) {
    table.RecordCount = saved_count;
    throw;
  }
  table.RecordCount = saved_count;
  // Just trailing empty records are dropped: with 10 counted and the last two all NUL, 8 are
  // proven, but an empty record before a written one stays in.
  result.ProvenRecords = std::min(appended_end, last_written);
  // Keys are expected for counted records alone, not for those appended without being counted.
  CheckIndex(table, std::min<int64_t>(counted, readable), result, list);

  // The two cases exclude each other: a count above the whole records leaves none behind the
  // counted ones to be appended.
  if (count > result.WholeRecords || count < 0) {
    list.Add("count", 0, "",
             "the header counts " + std::to_string(count) + " records, the file holds " +
                 std::to_string(result.WholeRecords) + " whole records");
  } else if (appended_end > counted) {
    list.Add("count", 0, "",
             "the header counts " + std::to_string(count) + " records, " +
                 std::to_string(appended_end - counted) +
                 " more whole records follow them, written but not counted");
  }
  // One problem stands for the whole empty run and carries the number of its first record.
  if (result.ProvenRecords < appended_end) {
    list.Add("empty-records", result.ProvenRecords + 1, "",
             (appended_end == result.ProvenRecords + 1
                  ? "the last record holds"
                  : "the last " + std::to_string(appended_end - result.ProvenRecords) +
                        " records hold") +
                 " nothing but NUL and 0x1A bytes");
  }
  // Here counted equals WholeRecords, so rest is all that follows them. A rest of 1 that is the
  // end marker is no cut record; a rest of 30 without a marker is 30 bytes of one.
  if (count > result.WholeRecords && rest > int64_t(result.EndMarker)) {
    list.Add("partial-record", result.WholeRecords + 1, "",
             std::to_string(rest - result.EndMarker) + " bytes of a record cut short at the end");
  } else if (appended_end == counted && !result.EndMarker) {
    // Reached without appended records; with them, the place of the marker holds a record and the
    // count problem has said so.
    if (result.BytesBehind == 0) {
      list.Add("end-marker", 0, "", "no end marker (0x1A) behind the last record");
    } else {
      list.Add("partial-record", counted + 1, "",
               std::to_string(result.BytesBehind) +
                   " bytes behind the last record where the end marker belongs");
    }
  }
  return result;
}

}  // namespace zorva::cli
