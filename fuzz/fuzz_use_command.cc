// Arbitrary command strings for Use: clauses, aliases and names must open the named table
// or fail with a status, never crash. A real table is there to be found.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"

namespace {

// The tables live in a scratch directory that becomes the current one, so that relative
// names in the commands find them: give libFuzzer absolute corpus paths.
void MakeTables() {
  using namespace zorva;
  static bool made = false;
  if (made) return;
  made = true;
  static const std::string dir = "/tmp/zorva-fuzz-use-" + std::to_string(getpid());
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  std::string mkdir = dir;
  ::mkdir(mkdir.c_str(), 0700);
  if (chdir(dir.c_str()) != 0) return;
  TFieldDef fields[3];
  fields[0] = {"C_ID", 'N', 10, 0, 0};
  fields[1] = {"NAME", 'C', 12, 0, 0};
  fields[2] = {"WHEN", 'D', 8, 0, 0};
  TDbfTable scratch;
  for (const char* name : {"cust.dbf", "T.DBF", "a b.dbf"}) CreateDbf(scratch, name, 3, fields);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorva;
  fuzzing::StartOnce();
  MakeTables();
  if (size < 1) return 0;
  // First byte: which buffer form to pass and which area to use.
  const uint8_t form = data[0];
  std::string command(reinterpret_cast<const char*>(data + 1), size - 1);
  static std::vector<uint8_t> buffer(4096);
  CurrentArea = uint8_t(1 + form % 3);
  try {
    switch (form >> 6) {
      case 0: Use(command, nullptr, 0); break;
      case 1: Use(command, buffer.data(), 0); break;
      case 2: Use(command, nullptr, uint16_t(form)); break;
      default: Use(command, buffer.data(), uint16_t(1 + 8 + 13 + 11)); break;
    }
  } catch (const EZorvaError&) {
  } catch (const EInOutError&) {
  }
  try {
    CloseAllAreas();
  } catch (const EZorvaError&) {
  }
  return 0;
}
