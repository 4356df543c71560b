// zorva check: reads a whole table and reports what other readers would stumble over,
// without changing a byte. Exit status 0 clean, 1 problems found, 2 unreadable.

#include <string>

#include "tools/cli.h"
#include "tools/table_check.h"

namespace zorva::cli {
namespace {

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (uint8_t(c) < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[uint8_t(c) >> 4];
      out += kHex[uint8_t(c) & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Gives "record 12 field DUE", "tag DUE" for an index problem without a record, or "table" when
// neither is set. Record numbers start at 1, so 0 means no record.
std::string Where(const TTableProblem& problem) {
  std::string where;
  if (problem.Record > 0) where = "record " + std::to_string(problem.Record);
  if (!problem.Field.empty()) {
    where += (where.empty() ? "" : " ") + std::string(problem.Kind == "index" ? "tag " : "field ") +
             problem.Field;
  }
  return where.empty() ? "table" : where;
}

void PrintText(TOutput& out, const std::string& path, const TCheckResult& result) {
  for (const TTableProblem& problem : result.Problems) {
    out.Append(problem.Kind + ": " + Where(problem) + ": " + problem.Text + "\n");
  }
  // TProblemList counts past its listing limit, so the difference is what it left out; the total
  // below includes it.
  const int64_t unlisted = result.ProblemCount - int64_t(result.Problems.size());
  if (unlisted > 0) out.Append("(" + std::to_string(unlisted) + " more not listed)\n");
  if (result.ProblemCount == 0) {
    out.Append(path + ": no problems found\n");
  } else {
    out.Append(path + ": " + std::to_string(result.ProblemCount) +
               (result.ProblemCount == 1 ? " problem found\n" : " problems found\n"));
  }
}

// Record and field or tag are left out when they do not apply. A reader finds unlisted problems by
// comparing problem_count with the length of the array.
void PrintJson(TOutput& out, const std::string& path, const TCheckResult& result) {
  out.Append("{\"table\":" + JsonString(path) + ",\"header_count\":" +
             std::to_string(result.HeaderCount) + ",\"file_size\":" +
             std::to_string(result.FileSize) + ",\"whole_records\":" +
             std::to_string(result.WholeRecords) + ",\"problem_count\":" +
             std::to_string(result.ProblemCount) + ",\"problems\":[");
  for (size_t i = 0; i < result.Problems.size(); ++i) {
    const TTableProblem& problem = result.Problems[i];
    // The separator goes before each entry, so no comma follows the last one.
    out.Append(i == 0 ? "\n" : ",\n");
    out.Append("{\"kind\":" + JsonString(problem.Kind));
    if (problem.Record > 0) out.Append(",\"record\":" + std::to_string(problem.Record));
    if (!problem.Field.empty()) {
      out.Append(std::string(problem.Kind == "index" ? ",\"tag\":" : ",\"field\":") +
                 JsonString(problem.Field));
    }
    out.Append(",\"text\":" + JsonString(problem.Text) + "}");
  }
  // An empty array closes on the line that opened it.
  out.Append(result.Problems.empty() ? "]}\n" : "\n]}\n");
}

// Checks first and prints afterwards. Table and result live outside the lambda because the report
// needs the file name and the findings once the table is closed.
int RunCheck(const TArguments& arguments) {
  StartTool();
  const std::string& path = arguments.Operands[0];
  TDbfTable table;
  TCheckResult result;
  TOutput out;
  // A table that cannot be opened or read is unreadable (2), not a list of problems.
  const int status = RunReportingErrors(
      [&] {
        // The file's own bytes: index keys are computed from them.
        OpenForReading(table, path, false);
        // The table is closed on failure too, and the rethrown error goes to RunReportingErrors,
        // which turns it into the exit status.
        try {
          TProgress progress(arguments, "check", table.RecordCount);
          result = CheckTable(table, progress);
        } catch (...) {
          CloseQuietly(table);
          throw;
        }
        // Inside the reporting lambda, so an error in closing is handled like one in reading.
        CloseDbf(table);
        return kExitOk;
      },
      kExitUsage);
  // A failed run ends here, before any of the report is put together.
  if (status != kExitOk) return status;
  if (arguments.Has("--json")) {
    PrintJson(out, table.FileName.str(), result);
  } else {
    PrintText(out, table.FileName.str(), result);
  }
  // An incomplete report must not pass for a finished check, so this status takes precedence over
  // the one for problems found.
  if (!out.Finish()) {
    PrintProblem(arguments, "writing the output failed");
    return kExitUsage;
  }
  // Goes by the full count, not by the shortened list.
  return result.ProblemCount == 0 ? kExitOk : kExitProblems;
}

}  // namespace

// The help text promises the line form that PrintText writes and the statuses that RunCheck
// returns, so a change to either belongs here too.
const TCommandSpec kCheckCommand = {
    "check",
    "[OPTIONS] TABLE",
    "report damage, changing nothing",
    "Reads the whole table and reports what other readers would stumble over: a header\n"
    "record count that differs from the whole records the file holds, a record cut short\n"
    "at the end, a missing end marker, records whose byte 0 is neither ' ' nor '*' (a crash\n"
    "leaves 0x1A or NUL there), numbers, dates and logical values no reader accepts. The\n"
    "table is opened for reading with sharing allowed and no byte is changed.\n\n"
    "Each problem is a line \"KIND: WHERE: TEXT\"; the last line gives the number found.\n"
    "Exit status: 0 no problems, 1 problems found, 2 the table cannot be read.",
    {{"--json", nullptr, "the report as one JSON object"}},
    1,
    RunCheck,
};

}  // namespace zorva::cli
