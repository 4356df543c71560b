// print_table TABLE.dbf: every record, every field by name.
#include <zorva/cpp/table.h>

#include <cstdio>

// The handler covers the whole body, so a zorva::Error from opening or reading ends with exit code
// 1; wrong usage gives 2.
int main(int argc, char** argv) try {
  if (argc != 2) return std::fprintf(stderr, "usage: print_table TABLE.dbf\n"), 2;
  zorva::Table table(argv[1], {.read_only = true});
  const auto fields = table.fields();
  for (auto rec : table) {
    std::printf("record %d%s\n", rec.recno(), rec.deleted() ? " (deleted)" : "");
    for (const auto& field : fields) {
      // Reading each value as a string lets one format serve every field type.
      std::printf("  %-10s %s\n", field.name.c_str(), rec.get<std::string>(field.name).c_str());
    }
  }
} catch (const zorva::Error& error) {
  std::fprintf(stderr, "%s\n", error.what());
  return 1;
}
