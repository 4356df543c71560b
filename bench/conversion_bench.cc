// Time per BufferToRecord and per RecordToBuffer of the demo record (N 10.0, N 8.2, N 9.4)
// with the demo's values, and of a record holding every field type.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dbf4/fields.h"
#include "dbf4/table.h"

namespace {

constexpr int kRecords = 1000000;

// Setup points table at the storage of fields and image, so a Bench must stay where it is
// afterwards: a copy's table would still point into the original's vectors, and resizing either
// vector could leave a dangling pointer.
struct Bench {
  std::vector<zorva::TFieldDef> fields;
  std::vector<uint8_t> image;
  zorva::TDbfTable table;
};

void Setup(Bench& b, const std::vector<zorva::TFieldDef>& defs) {
  b.fields = defs;
  // Byte 0 of a record is its deletion flag, so fields start at 1. The demo's widths 10, 8 and 9
  // give offsets 1, 11 and 19, and the final offset, 28, is the record length.
  uint16_t offset = 1;
  for (auto& f : b.fields) {
    f.Offset = offset;
    offset = uint16_t(offset + f.Width);
  }
  b.image.assign(offset, ' ');
  b.table.Fields = b.fields.data();
  b.table.FieldCount = uint8_t(b.fields.size());
  b.table.RecordImage = b.image.data();
  b.table.RecordLength = offset;
}

zorva::TFieldDef Field(char type, uint8_t width, uint8_t decimals) {
  zorva::TFieldDef f;
  f.FieldType = type;
  f.Width = width;
  f.Decimals = decimals;
  return f;
}

double NsPer(std::chrono::steady_clock::duration d, int count) {
  return std::chrono::duration<double, std::nano>(d).count() / count;
}

}  // namespace

int main() {
  Bench demo;
  Setup(demo, {Field('N', 10, 0), Field('N', 8, 2), Field('N', 9, 4)});
  // One leading byte, a 4-byte integer at 1 and doubles at 5 and 13 make 21 bytes. The doubles are
  // unaligned, hence memcpy.
  uint8_t buffer[21] = {};
  uint64_t checksum = 0;

  auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= kRecords; ++i) {
    const int32_t id = i;
    // The moduli keep values within their fields: 65535.00 fills all 8 characters and 4095.0000
    // all 9.
    const double minute = i % 65536;
    const double q = i % 4096;
    std::memcpy(buffer + 1, &id, 4);
    std::memcpy(buffer + 5, &minute, 8);
    std::memcpy(buffer + 13, &q, 8);
    zorva::BufferToRecord(demo.table, buffer);
    // Bytes 10 and 27 end the first and last fields. Summing them, and printing the sum at the
    // end, keeps the conversions' results in use.
    checksum += demo.image[10] + demo.image[27];
  }
  const auto write_time = std::chrono::steady_clock::now() - start;

  // Read back records as the writes leave them, for a spread of values.
  std::vector<std::vector<uint8_t>> images;
  for (int i = 1; i <= 4096; ++i) {
    const int32_t id = i * 241;
    const double minute = id % 65536;
    const double q = id % 4096;
    std::memcpy(buffer + 1, &id, 4);
    std::memcpy(buffer + 5, &minute, 8);
    std::memcpy(buffer + 13, &q, 8);
    zorva::BufferToRecord(demo.table, buffer);
    images.push_back(demo.image);
  }
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRecords; ++i) {
    // The mask cycles through the 4096 images. From here on demo.table no longer points at
    // demo.image.
    demo.table.RecordImage = images[size_t(i) & 4095].data();
    zorva::RecordToBuffer(demo.table, buffer);
    checksum += buffer[1] + buffer[12];
  }
  const auto read_time = std::chrono::steady_clock::now() - start;

  Bench mixed;
  Setup(mixed, {Field('C', 20, 0), Field('D', 8, 0), Field('L', 1, 0), Field('M', 10, 0),
                Field('N', 12, 3), Field('F', 20, 8)});
  // The terms are the leading byte, then the C, D, L, M, N and F slots, which start at 1, 22, 33,
  // 34, 38 and 46. The text slots begin with a length byte.
  std::vector<uint8_t> mixed_buffer(1 + 21 + 11 + 1 + 4 + 8 + 8, 0);
  std::memcpy(&mixed_buffer[2], "Some text", 9);
  mixed_buffer[1] = 9;
  std::memcpy(&mixed_buffer[23], "12/31/99", 8);
  mixed_buffer[22] = 8;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRecords; ++i) {
    // Runs from -500 to 499.999, so both signs are converted and three decimals are enough.
    const double value = i * 0.001 - 500;
    std::memcpy(&mixed_buffer[38], &value, 8);
    std::memcpy(&mixed_buffer[46], &value, 8);
    zorva::BufferToRecord(mixed.table, mixed_buffer.data());
    // Reads back into the same buffer, so the next pass writes the text, date, logical and memo
    // values this one returned; only the two numbers are set afresh.
    zorva::RecordToBuffer(mixed.table, mixed_buffer.data());
    checksum += mixed_buffer[0];
  }
  const auto mixed_time = std::chrono::steady_clock::now() - start;

  std::printf("demo record (3 numeric fields), %d records\n", kRecords);
  std::printf("  BufferToRecord: %6.1f ns per record, %5.1f ns per field\n",
              NsPer(write_time, kRecords), NsPer(write_time, kRecords * 3));
  std::printf("  RecordToBuffer: %6.1f ns per record, %5.1f ns per field\n",
              NsPer(read_time, kRecords), NsPer(read_time, kRecords * 3));
  std::printf("mixed record (C D L M N F), write + read: %6.1f ns per record\n",
              NsPer(mixed_time, kRecords));
  std::printf("(checksum %llu)\n", static_cast<unsigned long long>(checksum));
  return 0;
}
