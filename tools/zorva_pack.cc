// zorva pack: removes the records marked deleted, under the exclusive open.

#include <string>

#include "dbflow/edit.h"
#include "dbflow/navigation.h"
#include "dbflow/use.h"
#include "tools/cli.h"

namespace zorva::cli {
namespace {

// Both counts are read while the table is open, one on each side of Pack(), and their difference
// is what was removed: 10 records before and 7 after give "7 records kept, 3 removed".
int RunPack(const TArguments& arguments) {
  StartTool();
  return RunReportingErrors([&] {
    Use(arguments.Operands[0] + " EXCLUSIVE", nullptr, 0);
    const int32_t before = RecCount();
    Pack();
    const int32_t after = RecCount();
    // Done before the report is built, so an error thrown here leaves no line claiming success.
    Use("", nullptr, 0);
    TOutput out;
    out.Append(arguments.Operands[0] + ": " + std::to_string(after) + " records kept, " +
               std::to_string(before - after) + " removed\n");
    // A failed write of the report gives kExitProblems although the pack itself is already done.
    return out.Finish() ? kExitOk : kExitProblems;
  });
}

}  // namespace

const TCommandSpec kPackCommand = {
    "pack",
    "[OPTIONS] TABLE",
    "remove the records marked deleted",
    "Opens the table exclusively and removes the records marked deleted: the others move\n"
    "down in order, the count and end marker are written and the file is cut (the memo file\n"
    "is compacted with it). A crash at any moment loses no live record.",
    {},
    1,
    RunPack,
};

}  // namespace zorva::cli
