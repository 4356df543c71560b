// Scratch directories and whole-file helpers for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorva::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Changes the current directory for the lifetime of the object.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::string previous_;
};

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
bool FileExists(const std::string& path);
int64_t FileSize(const std::string& path);  // -1 when missing

// True when CI=true is set: tests that need a peer tool fail instead of skipping.
bool RunningInCi();
// Whether a program can be found in PATH (or at that path).
bool ProgramAvailable(const std::string& program);

}  // namespace zorva::testing

// Skips locally, fails in CI, when a peer tool or fixture is missing.
#define ZORVA_REQUIRE(condition, what)                                   \
  do {                                                                   \
    if (!(condition)) {                                                  \
      if (::zorva::testing::RunningInCi()) FAIL() << "missing: " << what; \
      GTEST_SKIP() << "missing: " << what;                               \
    }                                                                    \
  } while (0)
