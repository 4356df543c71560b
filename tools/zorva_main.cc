// zorva: the command-line tool. Run as zorva-dump (a link to this program) it is that
// older program, with its options.

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "tools/cli.h"

#ifndef ZORVA_VERSION
// Fallback for a build that does not define ZORVA_VERSION itself; --version then prints "zorva
// unknown".
#define ZORVA_VERSION "unknown"
#endif

namespace zorva::cli {

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. It holds the addresses of specs defined in the commands' own source files; a
// command left out here is missing from the list.
const std::vector<const TCommandSpec*>& Commands() {
  static const std::vector<const TCommandSpec*> commands = {
      &kInfoCommand,  &kCsvCommand,    &kJsonCommand, &kImportCommand,
      &kCheckCommand, &kRepairCommand, &kPackCommand, &kZapCommand, &kReindexCommand,
  };
  return commands;
}

namespace {

// Takes what follows the last slash: "/usr/bin/zorva-dump" gives "zorva-dump", and a path without
// a slash comes back whole. The result points into the caller's string and copies nothing.
std::string_view ProgramName(const char* path) {
  const std::string_view name(path);
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

int Main(int argc, char** argv) {
  // A write past the file-size limit then fails with an error the tool reports.
  IgnoreFileSizeSignal();
  // Tested before the argument count, so that zorva-dump without arguments still reaches its own
  // main. The argc test comes first because argv[0] is a null pointer when argc is 0.
  if (argc >= 1 && ProgramName(argv[0]) == "zorva-dump") return ZorvaDumpMain(argc, argv);
  if (argc < 2) {
    std::fputs(OverviewText().c_str(), stderr);
    return kExitUsage;
  }
  const std::string_view first = argv[1];
  if (first == "--help" || first == "-h" || first == "help") {
    std::fputs(OverviewText().c_str(), stdout);
    return kExitOk;
  }
  if (first == "--version") {
    std::printf("zorva %s\n", ZORVA_VERSION);
    return kExitOk;
  }
  if (first == "--man") {
    std::fputs(ManPage().c_str(), stdout);
    // Flushing here lets a failed write of the buffered text, such as on a full disk, show in the
    // exit status.
    return std::fflush(stdout) == 0 ? kExitOk : kExitProblems;
  }
  const TCommandSpec* command = FindCommand(first);
  if (command == nullptr) {
    std::fprintf(stderr, "zorva: unknown command \"%s\"\n%s", argv[1], OverviewText().c_str());
    return kExitUsage;
  }
  TArguments arguments;
  std::string problem;
  // Parsing starts at index 2, behind the program name and the command: in "zorva pack t.dbf" that
  // is the table.
  if (!ParseCommandLine(*command, argc, argv, 2, arguments, problem)) {
    std::fprintf(stderr, "zorva %s: %s\n%s", command->Name, problem.c_str(),
                 UsageLine(*command).c_str());
    return kExitUsage;
  }
  // Answered before Run, so asking a command for help does not start its work.
  if (arguments.Has("--help")) {
    std::fputs(HelpText(*command).c_str(), stdout);
    return kExitOk;
  }
  return command->Run(arguments);
}

}  // namespace
}  // namespace zorva::cli

int main(int argc, char** argv) { return zorva::cli::Main(argc, argv); }
