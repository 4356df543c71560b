// shared_append TABLE.dbf create | shared_append TABLE.dbf WHO COUNT: creates the table,
// or appends COUNT records (WHO, N = 1 ... COUNT) while other processes may append too.
#include <zorva/cpp/table.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) try {
  if (argc == 3 && std::string(argv[2]) == "create") {
    zorva::Table::create(argv[1], {{"WHO", 'C', 8}, {"N", 'N', 8}});
    return 0;
  }
  if (argc != 4) return std::fprintf(stderr, "usage: shared_append T.dbf create|WHO COUNT\n"), 2;
  zorva::Table table(argv[1], {.lock_timeout = std::chrono::seconds(10)});
  for (int n = 1; n <= std::stoi(argv[3]); ++n) {
    table.append({{"WHO", argv[2]}, {"N", n}});  // takes and releases the append lock
  }
} catch (const zorva::Error& error) {
  std::fprintf(stderr, "%s\n", error.what());
  return 1;
}
