// A memo file made of arbitrary bytes: opening it in the layout the first byte chooses,
// reading the memos at the block numbers that follow (and the first blocks after the
// header), writing one and reading it back must end in memos or clean statuses, without
// reading past the file or allocating from a length the file claims.
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"

namespace {

const std::string& MemoScratchPath() {
  static const std::string path = [] {
    std::atexit([] { std::remove(MemoScratchPath().c_str()); });
    return "/tmp/zorva-fuzz-memo-" + std::to_string(getpid()) + ".dbt";
  }();
  return path;
}

constexpr uint8_t kVersions[] = {0x83, 0x8B, 0x8C, 0xF5, 0x30};
constexpr size_t kPrefix = 1 + 4 * 4;  // layout byte, four block numbers

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorva;
  fuzzing::StartOnce();
  if (size < kPrefix) return 0;
  // Small enough that a run stays fast, large enough for the seeds' memos.
  MemoSizeLimit = 1 << 20;
  FILE* file = std::fopen(MemoScratchPath().c_str(), "wb");
  if (file == nullptr) return 0;
  const bool written = std::fwrite(data + kPrefix, 1, size - kPrefix, file) == size - kPrefix;
  if (std::fclose(file) != 0 || !written) return 0;

  const uint8_t version = kVersions[data[0] % sizeof kVersions];
  TMemoFile memo;
  std::string problem;
  if (OpenMemoFile(memo, MemoScratchPath(), version, kOpenModeReadWriteExclusive, problem) != 0) {
    return 0;
  }
  TMemoData memo_data;
  for (int i = 0; i < 4; ++i) {
    uint32_t block;
    std::memcpy(&block, data + 1 + 4 * i, 4);
    ReadMemo(memo, block, memo_data, problem);
  }
  for (uint32_t block = memo.FirstBlock; block < memo.FirstBlock + 8; ++block) {
    ReadMemo(memo, block, memo_data, problem);
  }
  const std::string text = "fuzz memo";
  uint32_t block = 0;
  if (WriteMemo(memo, 0, text, kMemoTypeText, block, problem) == 0) {
    if (ReadMemo(memo, block, memo_data, problem) != 0 || memo_data.Bytes != text) {
      __builtin_trap();  // a memo just written must read back
    }
  }
  CloseMemoFile(memo);
  return 0;
}
