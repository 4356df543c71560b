// Benchmark of the index manager.
//
//   appends  N appends to a table (exclusive) with two tags, a numeric key (ID) and a
//            character key (NAME), as a ratio to the same N appends to the same table
//            without an index (the goal is within 3x); once with ids in ascending order
//            (a counter column) and names in no order, once with both in no order
//   seek     Seek of random existing keys on the N-record table, per second, side by side
//            with a binary search over the same keys held sorted in memory (the limit)
// Each pass ends with a check: every tag holds every record once, in key order, and each
// key sought is found; a failed check ends the program with status 1.
//
//   zorva-index-bench [--records N] [--seeks S] [--runs R] [--quick]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

#include "dbindex/index_manager.h"
#include "zorva.h"

namespace {

using Clock = std::chrono::steady_clock;

#pragma pack(push, 1)
struct Buffer {
  uint8_t deleted;
  int32_t id;
  uint8_t name_length;
  char name[16];
};
#pragma pack(pop)

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Ids in ascending order (a counter) or out of order (a multiplicative hash); names are
// always out of order.
bool ids_ascending = true;
int32_t IdOf(int32_t n) {
  return ids_ascending ? n : int32_t((uint32_t(n) * 2654435761u) % 100000000u);
}
void NameOf(int32_t id, Buffer& buffer) {
  char text[17];
  std::snprintf(text, sizeof text, "N%08u", (uint32_t(id) * 2246822519u) % 100000000u);
  buffer.name_length = uint8_t(std::strlen(text));
  std::memcpy(buffer.name, text, buffer.name_length);
}

void CreateTable(const std::string& name) {
  zorva::TFieldDef fields[2];
  fields[0].Name = "ID";
  fields[0].FieldType = 'N';
  fields[0].Width = 9;
  fields[1].Name = "NAME";
  fields[1].FieldType = 'C';
  fields[1].Width = 16;
  zorva::TDbfTable table;
  zorva::CreateDbf(table, name, 2, fields);
}

// Creates the table (with the two tags when `indexed`), appends n records, closes it.
double TimeAppends(const std::string& name, int32_t n, bool indexed) {
  std::filesystem::remove(name + ".dbf");
  std::filesystem::remove(name + ".cdx");
  CreateTable(name + ".dbf");
  Buffer buffer{};
  zorva::Use(name + " EXCLUSIVE", &buffer, sizeof buffer);
  if (indexed) {
    zorva::IndexOn("ID", "ID", "", false, false);
    zorva::IndexOn("NAME", "NAME", "", false, false);
    zorva::SetOrder("");
  }
  const auto start = Clock::now();
  for (int32_t i = 1; i <= n; ++i) {
    buffer.id = IdOf(i);
    NameOf(buffer.id, buffer);
    zorva::Append();
  }
  zorva::CloseArea();
  return Seconds(Clock::now() - start);
}

bool CheckTags(const std::string& name, int32_t n) {
  Buffer buffer{};
  zorva::Use(name + " EXCLUSIVE", &buffer, sizeof buffer);
  bool ok = true;
  zorva::TAreaIndexes* state = zorva::CurrentIndexes();
  if (state == nullptr || state->Files.empty()) {
    std::fprintf(stderr, "check: no index opened with the table\n");
    ok = false;
  } else {
    for (zorva::TCdxTag& tag : state->Files[0]->Cdx.Tags) {
      std::vector<zorva::TCdxEntry> entries;
      std::vector<bool> seen(size_t(n) + 1, false);
      zorva::TCdxFile& file = state->Files[0]->Cdx;
      if (!zorva::CdxVerifyTag(file, tag) || !zorva::CdxEntries(file, tag, entries) ||
          entries.size() != size_t(n)) {
        std::fprintf(stderr, "check: tag %s: %s (%zu keys)\n", tag.Name.c_str(),
                     file.Problem.c_str(), entries.size());
        ok = false;
        continue;
      }
      for (const auto& entry : entries) {
        if (entry.Record < 1 || entry.Record > uint32_t(n) || seen[entry.Record]) ok = false;
        if (entry.Record >= 1 && entry.Record <= uint32_t(n)) seen[entry.Record] = true;
      }
      if (!ok) std::fprintf(stderr, "check: tag %s: a record missing or twice\n", tag.Name.c_str());
    }
  }
  zorva::CloseArea();
  return ok;
}

// Seeks s random existing ids; returns seeks per second, or -1 when one was not found.
double TimeSeeks(const std::string& name, int32_t n, int32_t s) {
  Buffer buffer{};
  zorva::Use(name + " EXCLUSIVE", &buffer, sizeof buffer);
  zorva::SetOrder("ID");
  std::mt19937 random(1);
  std::vector<std::string> keys(static_cast<size_t>(s));
  for (auto& key : keys) key = std::to_string(IdOf(int32_t(1 + random() % uint32_t(n))));
  bool all_found = true;
  const auto start = Clock::now();
  for (const auto& key : keys) {
    zorva::Seek(key);
    all_found = all_found && zorva::Found();
  }
  const double seconds = Seconds(Clock::now() - start);
  zorva::CloseArea();
  return all_found ? s / seconds : -1;
}

// The limit: the same ids searched in a sorted array in memory.
double TimeRawSearch(int32_t n, int32_t s) {
  std::vector<double> sorted(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) sorted[size_t(i)] = IdOf(i + 1);
  std::sort(sorted.begin(), sorted.end());
  std::mt19937 random(1);
  std::vector<double> keys(static_cast<size_t>(s));
  for (auto& key : keys) key = IdOf(int32_t(1 + random() % uint32_t(n)));
  size_t hits = 0;
  const auto start = Clock::now();
  for (const double key : keys) {
    const auto at = std::lower_bound(sorted.begin(), sorted.end(), key);
    hits += at != sorted.end() && *at == key;
  }
  const double seconds = Seconds(Clock::now() - start);
  return hits == size_t(s) ? s / seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int32_t records = 1000000;
  int32_t seeks = 1000000;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--records" && i + 1 < argc) {
      records = std::atoi(argv[++i]);
    } else if (arg == "--seeks" && i + 1 < argc) {
      seeks = std::atoi(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (arg == "--quick") {
      records = 20000;
      seeks = 20000;
      runs = 1;
    } else {
      std::fprintf(stderr, "usage: %s [--records N] [--seeks S] [--runs R] [--quick]\n",
                   argv[0]);
      return 2;
    }
  }
  zorva::StartEngine();
  zorva::RaiseOnError = true;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zorva-index-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);

  bool ok = true;
  std::printf("%d records, %d seeks\n", records, seeks);
  for (int run = 1; run <= runs && ok; ++run) {
    ids_ascending = false;
    const double plain_random = TimeAppends("plain", records, false);
    const double indexed_random = TimeAppends("indexed", records, true);
    ok = CheckTags("indexed", records);
    ids_ascending = true;
    const double plain = TimeAppends("plain", records, false);
    const double indexed = TimeAppends("indexed", records, true);
    ok = ok && CheckTags("indexed", records);
    const double per_second = TimeSeeks("indexed", records, seeks);
    const double raw = TimeRawSearch(records, seeks);
    ok = ok && per_second > 0 && raw > 0;
    std::printf(
        "run %d: appends without index %.3f s, with two tags %.3f s, ratio %.2f "
        "(ids in no order: %.3f s against %.3f s, ratio %.2f); "
        "seeks %.0f/s (sorted array in memory %.0f/s)\n",
        run, plain, indexed, indexed / plain, plain_random, indexed_random,
        indexed_random / plain_random, per_second, raw);
  }
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  std::filesystem::remove_all(dir);
  if (!ok) std::fprintf(stderr, "index check failed\n");
  return ok ? 0 : 1;
}
