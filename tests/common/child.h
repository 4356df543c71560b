// Running the test program (or a peer tool) as a child process, with bounded waits.
//
// Cross-process tests start this very test program again with
//   --zorva-child NAME ARG...
// and the child runs the function registered under NAME and exits with its result.
#pragma once

#include <string>
#include <vector>

namespace zorva::testing {

using ChildMain = int (*)(const std::vector<std::string>& args);

struct ChildModeRegistration {
  ChildModeRegistration(const char* name, ChildMain main);
};

// Registers `static int Fn(const std::vector<std::string>& args)` as child mode NAME.
#define ZORVA_CHILD_MODE(NAME, FN) \
  static ::zorva::testing::ChildModeRegistration zorva_child_##FN##_registration(NAME, FN)

// Runs the child mode NAME when argv asks for one; returns false otherwise.
bool RunChildModeIfRequested(int argc, char** argv, int& exit_code);

struct ProcessResult {
  int exit_code = -1;   // exit status when the process exited normally
  int signal = 0;       // the signal that ended it, 0 when it exited
  bool timed_out = false;
  std::string out;      // everything it wrote to stdout
  std::string err;      // everything it wrote to stderr
};

// Runs argv[0] (searched in PATH when it has no slash) and waits at most
// timeout_seconds; a child that is still running then is killed and marked timed_out.
ProcessResult RunProgram(const std::vector<std::string>& argv, int timeout_seconds = 120,
                         const std::vector<std::string>& extra_env = {});

// Runs this test program in child mode NAME with the given arguments.
ProcessResult RunSelf(const std::string& mode, const std::vector<std::string>& args = {},
                      int timeout_seconds = 120, const std::vector<std::string>& extra_env = {});

// Starts a child without waiting; WaitProgram collects it (killing it after the timeout).
struct RunningProcess {
  int pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};
RunningProcess StartProgram(const std::vector<std::string>& argv,
                            const std::vector<std::string>& extra_env = {});
RunningProcess StartSelf(const std::string& mode, const std::vector<std::string>& args = {},
                         const std::vector<std::string>& extra_env = {});
ProcessResult WaitProgram(RunningProcess& process, int timeout_seconds = 120);

// The path of the running test program.
std::string SelfPath();

}  // namespace zorva::testing
