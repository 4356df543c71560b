// zorva repair: mends what check finds and can be mended without guessing (the record
// count from the whole records, records cut short or never written at the end, the end
// marker), after a backup copy of the table, under the exclusive open.

#include <filesystem>
#include <string>
#include <system_error>

#include "dbf4/memo.h"
#include "dbf4/open.h"
#include "dbf4/table.h"
#include "dbflow/use.h"
#include "dbindex/order_commands.h"
#include "support/error_codes.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/settings.h"
#include "tools/cli.h"
#include "tools/table_check.h"

namespace zorva::cli {
namespace {

constexpr int kBackupAttempts = 1000;

// TABLE.bak, or TABLE.bak.1, .2 ... when that exists: a backup never overwrites a file.
// Returns the name written, empty after a failure (with the reason in `problem`).
std::string WriteBackup(const std::string& path, std::string& problem) {
  for (int i = 0; i < kBackupAttempts; ++i) {
    const std::string name = path + ".bak" + (i == 0 ? "" : "." + std::to_string(i));
    std::error_code error;
    if (std::filesystem::exists(name, error)) continue;
    if (std::filesystem::copy_file(path, name, std::filesystem::copy_options::none, error)) {
      return name;
    }
    if (error != std::errc::file_exists) {
      problem = "cannot write the backup " + name + ": " + error.message();
      return "";
    }
  }
  problem = "no free backup name beside " + path;
  return "";
}

// Access 0 (read) with sharing 1 (exclusive): nobody else can open the table, and the
// engine's open changes nothing in it (an exclusive open for writing cuts a zero tail).
constexpr uint8_t kOpenModeReadExclusive = 16;

// Opens under `mode`, excluding every other opener.
void OpenExclusively(TDbfTable& table, const std::string& path, uint8_t mode) {
  table.FileName = path;
  table.OemTranslate = false;  // the file's own bytes: index keys are computed from them
  const uint8_t saved_mode = FileOpenMode;
  FileOpenMode = mode;
  try {
    OpenDbf(table);
  } catch (...) {
    FileOpenMode = saved_mode;
    throw;
  }
  FileOpenMode = saved_mode;
}

// A pack that did not end left its journal: the table is backed up with the journal,
// then the engine's exclusive open for writing finishes the pack. Empty, or the problem.
std::string FinishPack(const std::string& path, const std::string& table_name, TOutput& out) {
  std::string problem;
  const std::string backup = WriteBackup(table_name, problem);
  const std::string journal_backup =
      backup.empty() ? "" : WriteBackup(table_name + ".pack", problem);
  if (journal_backup.empty()) return problem + "; nothing was changed";
  out.Append("backup: " + backup + "\n");
  out.Append("backup: " + journal_backup + "\n");
  TDbfTable table;
  OpenExclusively(table, path, kOpenModeReadWriteExclusive);
  out.Append("pack: the pack that did not end was finished (" +
             std::to_string(table.RecordCount) + " records)\n");
  CloseDbf(table);
  return "";
}

int RunRepair(const TArguments& arguments) {
  StartTool();
  const std::string& path = arguments.Operands[0];
  return RunReportingErrors([&] {
    TDbfTable table;
    TOutput out;
    bool pack_finished = false;
    try {
      OpenExclusively(table, path, kOpenModeReadExclusive);
    } catch (const EZorvaError&) {
      if (DbStatus == kExclusiveUseRequired &&
          std::filesystem::exists(table.FileName.str() + ".pack")) {
        if (const std::string problem = FinishPack(path, table.FileName.str(), out);
            !problem.empty()) {
          PrintProblem(arguments, problem);
          return kExitProblems;
        }
        pack_finished = true;
        OpenExclusively(table, path, kOpenModeReadExclusive);
      } else if (DbStatus == 32) {
        PrintProblem(arguments, "the table is open in another program; repair needs it "
                                "alone (close it there first)");
        return kExitProblems;
      } else {
        throw;
      }
    } catch (const EInOutError& error) {
      if (error.ErrorCode == 32) {
        PrintProblem(arguments, "the table is open in another program; repair needs it "
                                "alone (close it there first)");
        return kExitProblems;
      }
      throw;
    }
    try {

      TProgress progress(arguments, "repair", table.RecordCount);
      TCheckResult found = CheckTable(table, progress);
      progress.Done();
      if (found.ProvenRecords > INT32_MAX) {
        CloseDbf(table);
        PrintProblem(arguments, "the file holds more records than a table can count");
        return kExitProblems;
      }
      const bool records_need = found.ProvenRecords != found.HeaderCount || !found.EndMarker;
      if (!records_need && !found.MemoNextFreeWrong && !found.IndexWrong) {
        CloseDbf(table);
        if (!pack_finished) out.Append(table.FileName.str() + ": nothing to repair\n");
      } else {
        std::string problem;
        const std::string memo_name = MemoFileNameOf(table);
        const std::string backup = WriteBackup(table.FileName.str(), problem);
        const std::string memo_backup =
            backup.empty() || !found.MemoNextFreeWrong ? "" : WriteBackup(memo_name, problem);
        const std::string index_name = ProductionIndexName(table);
        const bool index_exists = !index_name.empty() && std::filesystem::exists(index_name);
        const std::string index_backup = backup.empty() || !found.IndexWrong || !index_exists
                                             ? ""
                                             : WriteBackup(index_name, problem);
        CloseDbf(table);
        if (backup.empty() || (found.MemoNextFreeWrong && memo_backup.empty()) ||
            (found.IndexWrong && index_exists && index_backup.empty())) {
          PrintProblem(arguments, problem + "; nothing was changed");
          return kExitProblems;
        }
        out.Append("backup: " + backup + "\n");
        if (!memo_backup.empty()) out.Append("backup: " + memo_backup + "\n");
        if (!index_backup.empty()) out.Append("backup: " + index_backup + "\n");
        // Open again for writing, and mend what the file holds now.
        OpenExclusively(table, path, kOpenModeReadWriteExclusive);
        TProgress silent(arguments, "repair", 0);
        found = CheckTable(table, silent);
        const int64_t keep = found.ProvenRecords;
        if (keep != found.HeaderCount) {
          out.Append("count: " + std::to_string(found.HeaderCount) + " -> " +
                     std::to_string(keep) + " records\n");
        }
        const int64_t behind = found.FileSize - RecordPosition(table, keep + 1);
        if (keep != found.HeaderCount || !found.EndMarker) {
          out.Append("end: " + std::to_string(behind < 0 ? 0 : behind) +
                     " bytes behind the last record -> the end marker\n");
        }
        // The count the records bear out, the end marker behind the last one, the file cut
        // there: the engine's own write-back of a shrinking count, whose order leaves no
        // moment with a count larger than the records present.
        if (keep != found.HeaderCount || !found.EndMarker) {
          table.RecordCount = int32_t(keep);
          table.HeaderState = kHeaderCountShrunk;
          CommitDbf(table);
        }
        if (found.MemoNextFreeWrong) {
          // The pointer goes to the end of the used blocks, so no memo is stored over one.
          TMemoFile memo;
          const uint16_t status = OpenMemoFile(memo, memo_name, table.Header[0],
                                               kOpenModeReadWriteExclusive, problem);
          uint16_t written = status;
          const uint32_t next_free = UsedMemoBlocks(memo);
          if (status == 0) {
            out.Append("memo next free: " + std::to_string(memo.NextFree) + " -> " +
                       std::to_string(next_free) + "\n");
            written = SetMemoNextFree(memo, next_free);
          }
          CloseMemoFile(memo);
          if (written != 0) {
            CloseDbf(table);
            ReportError(written, "Cannot write the next free memo block of " + memo_name +
                                     " [repair]");
          }
        }
        CloseDbf(table);
        if (found.IndexWrong && index_exists) {
          // The engine's own rebuild of every tag from the mended records.
          Use(path + " EXCLUSIVE", nullptr, 0);
          Reindex();
          Use("", nullptr, 0);
          out.Append("index: " + index_name + " rebuilt\n");
        }
      }
    } catch (...) {
      CloseQuietly(table);
      throw;
    }
    // What is left for a person to decide: the check's view of the mended table.
    TDbfTable again;
    OpenForReading(again, path);
    TProgress silent(arguments, "check", 0);
    const TCheckResult left = CheckTable(again, silent);
    CloseDbf(again);
    for (const TTableProblem& problem : left.Problems) {
      out.Append("left: " + problem.Kind + ": " +
                 (problem.Record > 0 ? "record " + std::to_string(problem.Record) : "table") +
                 (problem.Field.empty()
                      ? ""
                      : (problem.Kind == "index" ? " tag " : " field ") + problem.Field) +
                 ": " + problem.Text +
                 "\n");
    }
    if (!out.Finish()) {
      PrintProblem(arguments, "writing the output failed");
      return kExitProblems;
    }
    return left.ProblemCount == 0 ? kExitOk : kExitProblems;
  });
}

}  // namespace

const TCommandSpec kRepairCommand = {
    "repair",
    "[OPTIONS] TABLE",
    "mend what check finds and can be mended safely",
    "Takes the exclusive open (a table open in another program is left alone), checks it,\n"
    "and when the record area needs it writes a backup copy beside the table (TABLE.bak, or\n"
    "TABLE.bak.1 and on when that exists: no file is overwritten) before it sets the record\n"
    "count to the whole records the file holds, drops the NUL or 0x1A records a crash left\n"
    "at the end and a record cut short there, writes the end marker, points a memo file's\n"
    "next-free block past its memos and rebuilds a production index whose keys disagree\n"
    "with the records (each file backed up first). A pack that did not end (its journal\n"
    "TABLE.pack beside the table) is finished first, after a backup of both. Damage inside\n"
    "records (a bad deletion mark, a number no reader accepts) is listed as left, for a\n"
    "person to decide.\n\n"
    "Exit status: 0 the table is clean now, 1 problems are left or it could not be mended.",
    {},
    1,
    RunRepair,
};

}  // namespace zorva::cli
