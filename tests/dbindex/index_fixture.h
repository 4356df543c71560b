// Shared pieces of the index tests: the index fixtures and their manifest, the expected
// orders, and the independent checkers (the CDX checker script and the Perl reader).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dbindex/cdx_keys.h"
#include "tests/common/temp_dir.h"
#include "tests/dbf4/json_reader.h"

namespace zorva::testing {

inline std::string IndexFixturesDir() { return std::string(ZORVA_FIXTURES_DIR) + "/../index"; }
inline std::string CdxCheckScript() {
  return std::string(ZORVA_SOURCE_DIR) + "/../shared/tools/cdx_check.py";
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "file:TAG" -> record numbers in the order the writer's leaves hold them.
inline std::map<std::string, std::vector<uint32_t>> ExpectedOrders() {
  std::map<std::string, std::vector<uint32_t>> orders;
  const JsonValue all = JsonReader::Parse(ReadText(IndexFixturesDir() + "/expected_orders.json"));
  for (const auto& [name, value] : all.members) {
    std::vector<uint32_t> records;
    for (const JsonValue& n : value["index_order"].items) records.push_back(uint32_t(n.number));
    orders[name] = records;
  }
  return orders;
}

// The key type of each CDX tag, from the manifest's tables ("| TAG | ... | C/10 | ...").
inline std::map<std::string, TCdxKeyType> ManifestKeyTypes() {
  std::map<std::string, TCdxKeyType> types;
  std::istringstream manifest(ReadText(IndexFixturesDir() + "/MANIFEST.md"));
  std::string line, file;
  while (std::getline(manifest, line)) {
    if (line.rfind("## ", 0) == 0) file = line.substr(3);
    if (line.rfind("| ", 0) != 0 || line.rfind("| tag", 0) == 0 || line.rfind("|---", 0) == 0) {
      continue;
    }
    std::vector<std::string> cells;
    std::stringstream row(line.substr(1));
    std::string cell;
    while (std::getline(row, cell, '|')) {
      const size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
      cells.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
    }
    if (cells.size() < 5) continue;
    const std::string& type = cells[3];
    TCdxKeyType key_type = TCdxKeyType::Character;
    if (type.rfind("N/", 0) == 0 || type.rfind("T/", 0) == 0) {
      key_type = type == "N/4" || type == "N/5" ? TCdxKeyType::Integer : TCdxKeyType::Double;
    } else if (type.rfind("L/", 0) == 0) {
      key_type = TCdxKeyType::Logical;
    }
    types[file + ":" + cells[0]] = key_type;
  }
  return types;
}

// Runs the CDX checker over a folder; its output (one line per tag) goes to `report`.
inline int RunCdxCheck(const std::string& dir, std::string& report) {
  const std::string command = "/usr/bin/python3 " + CdxCheckScript() + " " + dir + " -v 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) report.append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool PythonAvailable() { return ProgramAvailable("/usr/bin/python3"); }

}  // namespace zorva::testing
