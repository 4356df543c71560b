// Time per evaluation of an index key and of a filter, side by side with hand-written code
// computing the same results from the same record images; the ratio is the evaluator's cost.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dbf4/number_text.h"
#include "dbindex/expression.h"

namespace {

constexpr int kRecords = 1000000;
// The timed loops cycle through these images: 1000000 passes are 244 full rounds of 4096 plus 576,
// so the first 576 images are evaluated once more than the rest.
constexpr int kImages = 4096;

// The duration is converted to fractional nanoseconds before dividing: 250 ms over 1000000 passes
// gives 250.0.
double NsPer(std::chrono::steady_clock::duration d, int count) {
  return std::chrono::duration<double, std::nano>(d).count() / count;
}

// The key UPPER(NAME) + STR(QTY, 6) by hand.
std::string RawKey(const uint8_t* record) {
  // 10 bytes of NAME plus 6 of QTY; the number is written into the tail in place, so the key needs
  // no second string.
  std::string key(16, ' ');
  for (int i = 0; i < 10; ++i) {
    const char c = char(record[1 + i]);
    key[size_t(i)] = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  }
  const double qty = zorva::ParseFieldDouble({reinterpret_cast<const char*>(record + 11), 6});
  zorva::FormatFixedPoint(qty, 0, key.data() + 10, 6);
  return key;
}

// The filter QTY > 500 .AND. 'ab' $ NAME by hand.
bool RawFilter(const uint8_t* record) {
  const double qty = zorva::ParseFieldDouble({reinterpret_cast<const char*>(record + 11), 6});
  const std::string_view name(reinterpret_cast<const char*>(record + 1), 10);
  // The comparison comes first, so the substring search is skipped for quantities of 500 or less.
  return qty > 500 && name.find("ab") != std::string_view::npos;
}

}  // namespace

int main() {
  using namespace zorva;
  // The table gets a pointer into this vector, so the vector must not grow or go away while the
  // table is in use.
  std::vector<TFieldDef> fields(2);
  fields[0].Name = "NAME";
  fields[0].FieldType = 'C';
  fields[0].Width = 10;
  fields[0].Offset = 1;
  fields[1].Name = "QTY";
  fields[1].FieldType = 'N';
  fields[1].Width = 6;
  fields[1].Offset = 11;
  TDbfTable table;
  table.Fields = fields.data();
  table.FieldCount = 2;
  // One deletion byte, 10 of NAME and 6 of QTY; the offsets above start at 1 for the same reason.
  table.RecordLength = 17;

  std::vector<std::vector<uint8_t>> images;
  for (int i = 0; i < kImages; ++i) {
    char text[32];
    // For i = 676 this gives NAME "aabname676" and QTY 732, a record that passes the filter; i =
    // 26 gives "abaname026" and 182, which fails on the quantity.
    std::snprintf(text, sizeof text, " %c%c%cname%03d%6d", 'a' + i % 26, 'a' + i / 26 % 26,
                  'a' + i / 676 % 26, i % 1000, i * 7 % 1000);
    images.emplace_back(text, text + 17);
  }

  TExpressionPtr key = CompileExpression("UPPER(NAME) + STR(QTY, 6)", table);
  TExpressionPtr filter = CompileExpression("QTY > 500 .AND. 'ab' $ NAME", table);
  if (!key || !filter) return 1;
  for (const auto& image : images) {
    // Every image is compared before any timing, so the ratios below compare code with equal
    // results.
    if (EvaluateExpression(*key, table, image.data(), 1).Text != RawKey(image.data()) ||
        EvaluateExpression(*filter, table, image.data(), 1).Logical != RawFilter(image.data())) {
      std::fprintf(stderr, "the evaluator and the hand-written code disagree\n");
      return 1;
    }
  }

  // Every timed body adds to this sum and it is printed at the end, so the optimizer can't discard
  // the evaluations.
  uint64_t checksum = 0;
  auto time = [&](auto&& body) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRecords; ++i) body(images[size_t(i % kImages)].data(), i);
    return std::chrono::steady_clock::now() - start;
  };
  const auto key_time = time([&](const uint8_t* r, int i) {
    // Byte 15 is the last of the key; the check above has shown that every key is 16 bytes long.
    checksum += uint8_t(EvaluateExpression(*key, table, r, i).Text[15]);
  });
  const auto raw_key_time =
      time([&](const uint8_t* r, int) { checksum += uint8_t(RawKey(r)[15]); });
  const auto filter_time = time([&](const uint8_t* r, int i) {
    checksum += EvaluateExpression(*filter, table, r, i).Logical;
  });
  const auto raw_filter_time = time([&](const uint8_t* r, int) { checksum += RawFilter(r); });

  std::printf("key    UPPER(NAME) + STR(QTY, 6):   %6.1f ns, by hand %6.1f ns, ratio %.2fx\n",
              NsPer(key_time, kRecords), NsPer(raw_key_time, kRecords),
              NsPer(key_time, kRecords) / NsPer(raw_key_time, kRecords));
  std::printf("filter QTY > 500 .AND. 'ab' $ NAME: %6.1f ns, by hand %6.1f ns, ratio %.2fx\n",
              NsPer(filter_time, kRecords), NsPer(raw_filter_time, kRecords),
              NsPer(filter_time, kRecords) / NsPer(raw_filter_time, kRecords));
  std::printf("(checksum %llu)\n", static_cast<unsigned long long>(checksum));
  return 0;
}
