// zorva zap: removes every record, under the exclusive open; only with --yes.

#include <string>

#include "dbflow/edit.h"
#include "dbflow/navigation.h"
#include "dbflow/use.h"
#include "tools/cli.h"

namespace zorva::cli {
namespace {

int RunZap(const TArguments& arguments) {
  // Checked before StartTool() and before the table is opened, so a refused run leaves the table
  // untouched. The refusal counts as a usage error, not as a problem with the table.
  if (!arguments.Has("--yes")) {
    PrintProblem(arguments, "zap removes every record of " + arguments.Operands[0] +
                                "; give --yes to go ahead");
    return kExitUsage;
  }
  StartTool();
  return RunReportingErrors([&] {
    Use(arguments.Operands[0] + " EXCLUSIVE", nullptr, 0);
    // Must be read before Zap(), since the number of removed records can no longer be counted
    // afterwards.
    const int32_t before = RecCount();
    Zap();
    // An error thrown by Zap() or by this call skips the report, so "records removed" is printed
    // only after both have returned.
    Use("", nullptr, 0);
    TOutput out;
    out.Append(arguments.Operands[0] + ": " + std::to_string(before) + " records removed\n");
    return out.Finish() ? kExitOk : kExitProblems;
  });
}

}  // namespace

const TCommandSpec kZapCommand = {
    "zap",
    "--yes [OPTIONS] TABLE",
    "remove every record",
    "Opens the table exclusively and removes every record: the file keeps its header and\n"
    "end marker (and an empty memo file). Nothing is done without --yes.",
    {{"--yes", nullptr, "really remove every record"}},
    1,
    RunZap,
};

}  // namespace zorva::cli
