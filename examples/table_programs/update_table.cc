// update_table TABLE.dbf KEY_FIELD KEY FIELD VALUE: puts VALUE into FIELD of the records
// whose KEY_FIELD is KEY, deletes the records whose KEY_FIELD is blank, and packs.
#include <zorva/cpp/table.h>

#include <cstdio>

int main(int argc, char** argv) try {
  if (argc != 6) {
    return std::fprintf(stderr, "usage: update_table T.dbf KEY_FIELD KEY FIELD VALUE\n"), 2;
  }
  zorva::Table table(argv[1], {.exclusive = true});
  int changed = 0;
  for (auto rec : table) {
    const auto key = rec.get<std::optional<std::string>>(argv[2]);
    if (!key) {
      table.remove();
    } else if (*key == argv[3]) {
      table.set(argv[4], argv[5]);
      table.update();
      ++changed;
    }
  }
  table.pack();
  std::printf("%d changed, %d left\n", changed, table.size());
} catch (const zorva::Error& error) {
  std::fprintf(stderr, "%s\n", error.what());
  return 1;
}
