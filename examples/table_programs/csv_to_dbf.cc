// csv_to_dbf IN.csv OUT.dbf: the first line names the fields; a column of whole numbers
// becomes N, every other one C as wide as its longest value. No quoted commas.
#include <zorva/cpp/table.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

// Empty cells between commas are kept, but nothing follows a final comma: "a,,b" gives three
// cells, "a," gives one, and an empty line none.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream in(line);
  for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
  return cells;
}

int main(int argc, char** argv) try {
  if (argc != 3) return std::fprintf(stderr, "usage: csv_to_dbf IN.csv OUT.dbf\n"), 2;
  std::ifstream in(argv[1]);
  std::string line;
  std::getline(in, line);
  const std::vector<std::string> names = Split(line);
  std::vector<std::vector<std::string>> rows;
  while (std::getline(in, line)) rows.push_back(Split(line));
  std::vector<zorva::FieldSpec> fields;
  for (size_t c = 0; c < names.size(); ++c) {
    size_t width = 1;
    bool whole = true;
    for (auto& row : rows) {
      // Short rows gain empty cells and long ones lose their extras, so row[c] is valid here and
      // in the append loop.
      row.resize(names.size());
      width = std::max(width, row[c].size());
      // An empty cell passes this test, so gaps leave a column numeric, while one "12.5" makes it
      // C because of the point.
      whole = whole && row[c].find_first_not_of("-0123456789") == std::string::npos;
    }
    // The cap comes before the narrowing cast: a width of 300 becomes 254, where the cast alone
    // would wrap it to 44.
    fields.push_back({names[c], whole ? 'N' : 'C', uint8_t(std::min<size_t>(width, 254))});
  }
  auto table = zorva::Table::create(argv[2], fields, {.version = 0x03});
  for (const auto& row : rows) {
    std::vector<std::pair<std::string, zorva::FieldValue>> record;
    for (size_t c = 0; c < names.size(); ++c) record.emplace_back(names[c], row[c]);
    table.append(record);
  }
  std::printf("%d records\n", table.size());
} catch (const zorva::Error& error) {
  std::fprintf(stderr, "%s\n", error.what());
  return 1;
}
