// zorva reindex: rebuilds every tag of the table's production index from its records,
// under the exclusive open.

#include <string>

#include "dbflow/use.h"
#include "dbindex/index_manager.h"
#include "dbindex/order_commands.h"
#include "tools/cli.h"

namespace zorva::cli {
namespace {

int RunReindex(const TArguments& arguments) {
  StartTool();
  return RunReportingErrors([&] {
    Use(arguments.Operands[0] + " EXCLUSIVE", nullptr, 0);
    // A null result and an empty file list are treated alike: the command says there is nothing to
    // rebuild and, if that line can be written, ends with kExitOk.
    const TAreaIndexes* indexes = CurrentIndexes();
    TOutput out;
    if (indexes == nullptr || indexes->Files.empty()) {
      Use("", nullptr, 0);
      out.Append(arguments.Operands[0] + ": no index to rebuild\n");
      return out.Finish() ? kExitOk : kExitProblems;
    }
    Reindex();
    // Asked for again, so the loop does not rely on the pointer obtained before Reindex() ran.
    indexes = CurrentIndexes();
    std::string rebuilt;
    size_t tags = 0;
    // File names and tag counts are gathered into locals before the closing Use, so the report
    // needs nothing from the indexes afterwards. Two files with 2 and 1 tags give a total of 3,
    // with their names joined by a comma.
    for (const auto& file : indexes->Files) {
      if (!rebuilt.empty()) rebuilt += ", ";
      rebuilt += file->Cdx.Name;
      tags += file->Cdx.Tags.size();
    }
    Use("", nullptr, 0);
    out.Append(arguments.Operands[0] + ": " + std::to_string(tags) +
               (tags == 1 ? " tag" : " tags") + " rebuilt in " + rebuilt + "\n");
    return out.Finish() ? kExitOk : kExitProblems;
  });
}

}  // namespace

const TCommandSpec kReindexCommand = {
    "reindex",
    "[OPTIONS] TABLE",
    "rebuild the table's indexes",
    "Opens the table exclusively with its production index (TABLE.cdx, which the header\n"
    "announces) and rebuilds every tag from the records.",
    {},
    1,
    RunReindex,
};

}  // namespace zorva::cli
