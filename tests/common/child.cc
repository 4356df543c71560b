/*
 * Starts child processes with stdout and stderr on pipes, collects both streams under a deadline,
 * and returns the output with the exit status or signal. StartProgram forks and execs, WaitProgram
 * drains the pipes and reaps the child, and the Run functions do one after the other. For
 * cross-process tests the same executable is started again with a mode name, which
 * RunChildModeIfRequested looks up in a registry filled by static objects.
 */
#include "tests/common/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>

extern char** environ;

namespace zorva::testing {
namespace {

// Built on first use, because registrations run during static initialisation, whose order across
// source files is not fixed.
std::map<std::string, ChildMain>& Registry() {
  static std::map<std::string, ChildMain> registry;
  return registry;
}

// The pointers borrow from the items, which must stay alive and unchanged until exec; the null at
// the end is the terminator execvpe needs.
std::vector<char*> CStrings(const std::vector<std::string>& items) {
  std::vector<char*> result;
  for (const auto& item : items) result.push_back(const_cast<char*>(item.c_str()));
  result.push_back(nullptr);
  return result;
}

}  // namespace

ChildModeRegistration::ChildModeRegistration(const char* name, ChildMain main) {
  Registry()[name] = main;
}

bool RunChildModeIfRequested(int argc, char** argv, int& exit_code) {
  if (argc < 3 || std::strcmp(argv[1], "--zorva-child") != 0) return false;
  auto found = Registry().find(argv[2]);
  // An unknown mode still counts as handled: the caller gets true and code 127.
  if (found == Registry().end()) {
    exit_code = 127;
    return true;
  }
  std::vector<std::string> args(argv + 3, argv + argc);
  exit_code = found->second(args);
  return true;
}

std::string SelfPath() {
  char path[4096];
  // readlink writes no terminator, so one byte is held back for it.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  path[n] = 0;
  return path;
}

RunningProcess StartProgram(const std::vector<std::string>& argv,
                            const std::vector<std::string>& extra_env) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of the executed program; the copies dup2 makes on 1
  // and 2 lack the flag and survive.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  // extra_env entries replace the parent's variables of the same name.
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& extra : extra_env) replaced = replaced || name_of(extra) == name_of(entry);
    if (!replaced) env.push_back(entry);
  }
  for (const auto& e : extra_env) env.push_back(e);
  // Both arrays are built before the fork, so the child allocates nothing between fork and exec.
  auto c_argv = CStrings(argv);
  auto c_env = CStrings(env);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    execvpe(c_argv[0], c_argv.data(), c_env.data());
    // Reached only when exec fails; _exit skips the exit handlers and stdio buffers inherited from
    // the parent.
    _exit(126);
  }
  // While the parent held a write end, its reads would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return {};
  }
  return {pid, out_pipe[0], err_pipe[0]};
}

ProcessResult WaitProgram(RunningProcess& process, int timeout_seconds) {
  ProcessResult result;
  if (process.pid < 0) {
    result.exit_code = 126;
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      kill(process.pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    // Both pipes are polled together so that the child cannot stall on a full one while the other
    // is read; poll skips a descriptor of -1.
    pollfd fds[2] = {{process.out_fd, POLLIN, 0}, {process.err_fd, POLLIN, 0}};
    int ready = poll(fds, 2, int(left));
    if (ready < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[65536];
      ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(chunk, size_t(n));
      } else {
        close(fds[i].fd);
        (i == 0 ? process.out_fd : process.err_fd) = -1;
        --open_fds;
      }
    }
  }
  if (process.out_fd >= 0) close(process.out_fd);
  if (process.err_fd >= 0) close(process.err_fd);
  process.out_fd = process.err_fd = -1;
  int status = 0;
  if (result.timed_out) {
    waitpid(process.pid, &status, 0);
  } else {
    // The pipes closed; the child may still be exiting.
    while (true) {
      pid_t done = waitpid(process.pid, &status, WNOHANG);
      if (done == process.pid) break;
      // A child may close both outputs and run on, so the same deadline bounds this wait too.
      if (std::chrono::steady_clock::now() > deadline) {
        kill(process.pid, SIGKILL);
        waitpid(process.pid, &status, 0);
        result.timed_out = true;
        break;
      }
      usleep(1000);
    }
  }
  process.pid = -1;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  // After a signal exit_code keeps its initial -1.
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

ProcessResult RunProgram(const std::vector<std::string>& argv, int timeout_seconds,
                         const std::vector<std::string>& extra_env) {
  RunningProcess process = StartProgram(argv, extra_env);
  return WaitProgram(process, timeout_seconds);
}

RunningProcess StartSelf(const std::string& mode, const std::vector<std::string>& args,
                         const std::vector<std::string>& extra_env) {
  std::vector<std::string> argv = {SelfPath(), "--zorva-child", mode};
  argv.insert(argv.end(), args.begin(), args.end());
  return StartProgram(argv, extra_env);
}

ProcessResult RunSelf(const std::string& mode, const std::vector<std::string>& args,
                      int timeout_seconds, const std::vector<std::string>& extra_env) {
  RunningProcess process = StartSelf(mode, args, extra_env);
  return WaitProgram(process, timeout_seconds);
}

}  // namespace zorva::testing
