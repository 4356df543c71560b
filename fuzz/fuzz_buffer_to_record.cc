// Arbitrary typed buffers converted into records of a fixed set of field layouts, and the
// records back into buffers: nothing may go outside the record or the buffer, and a write
// that says it is reversible reads back to the same buffer.
#include <cstring>
#include <vector>

#include "dbf4/read_plan.h"
#include "fuzz/fuzz_common.h"

namespace {

struct Layout {
  const char* name;
  std::vector<zorva::TFieldDef> fields;
};

std::vector<Layout> MakeLayouts() {
  using zorva::TFieldDef;
  return {
      {"demo", {{"C_ID", 'N', 10, 0, 0}, {"MINUTE", 'N', 8, 2, 0}, {"Q", 'N', 9, 4, 0}}},
      {"mixed",
       {{"NAME", 'C', 20, 0, 0}, {"BORN", 'D', 8, 0, 0}, {"OK", 'L', 1, 0, 0},
        {"NOTE", 'M', 10, 0, 0}, {"PRICE", 'F', 12, 3, 0}, {"X", 'G', 10, 0, 0}}},
      {"narrow", {{"A", 'N', 1, 0, 0}, {"B", 'N', 2, 1, 0}, {"C", 'C', 1, 0, 0}, {"D", 'D', 3, 0, 0}}},
      {"wide", {{"W", 'N', 255, 30, 0}, {"V", 'C', 255, 0, 0}, {"U", 'D', 40, 0, 0}, {"M", 'M', 40, 0, 0}}},
  };
}

// BufferToRecordReversible, where a refused value (a date text that is no date, status 13)
// counts as not reversible: the record is left as it was.
bool WriteOrRefuse(zorva::TDbfTable& table, const void* buffer) {
  try {
    return zorva::BufferToRecordReversible(table, buffer);
  } catch (const zorva::EZorvaError&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorva;
  fuzzing::StartOnce();
  AutoReport = false;  // invalid dates are refused with a status, not a raise
  static const std::vector<Layout> layouts = MakeLayouts();
  if (size < 2) return 0;
  const Layout& layout = layouts[data[0] % layouts.size()];
  DateFormat = uint8_t(data[1] % 9);
  Century = (data[1] >> 4) & 1;

  std::vector<TFieldDef> fields = layout.fields;
  TDbfTable table;
  table.FieldCount = uint8_t(fields.size());
  table.Fields = fields.data();
  uint16_t offset = 1;
  for (TFieldDef& f : fields) {
    f.Offset = offset;
    offset = uint16_t(offset + f.Width);
  }
  table.RecordLength = offset;
  std::vector<uint8_t> record(table.RecordLength, ' ');
  table.RecordImage = record.data();

  // The buffer is exactly the typed size; the input fills it as far as it goes.
  std::vector<uint8_t> buffer(fuzzing::TypedBufferSize(table), 0);
  std::memcpy(buffer.data(), data + 2, std::min(buffer.size(), size - 2));
  // A write that claims to be reversible must read back to the very same buffer.
  const std::vector<uint8_t> given = buffer;
  if (WriteOrRefuse(table, buffer.data())) {
    RecordToBuffer(table, buffer.data());
    if (buffer != given) __builtin_trap();
  } else {
    RecordToBuffer(table, buffer.data());
  }
  // And arbitrary record text into a buffer; the read plan's decoders give the general
  // conversion's bytes.
  std::memcpy(record.data(), data + 2, std::min(record.size(), size - 2));
  RecordToBuffer(table, buffer.data());
  if (TReadPlan* plan = MakeReadPlan(table.Fields, table.FieldCount, table.RecordLength)) {
    std::vector<uint8_t> general(buffer.size(), 0xA5), planned(buffer.size(), 0xA5);
    RecordToBuffer(table, general.data());
    table.ReadPlan = plan;
    RecordToBuffer(table, planned.data());
    if (planned != general) __builtin_trap();
    if (plan->Gather) {
      // 32 bytes read: those after the record must be left out.
      std::vector<uint8_t> roomy(32, '5');
      std::memcpy(roomy.data(), record.data(), record.size());
      std::fill(planned.begin(), planned.end(), 0xA5);
      if (GatheredRecordToBuffer(*plan, roomy.data(), planned.data()) && planned != general) {
        __builtin_trap();
      }
    }
    table.ReadPlan = nullptr;
    FreeReadPlan(plan);
  }

  // Each field alone in a record of exactly its width (at offset 0, so the deletion byte
  // is its first byte): a write before or after the field leaves the allocation.
  for (const TFieldDef& original : layout.fields) {
    TFieldDef alone = original;
    alone.Offset = 0;
    TDbfTable single;
    single.FieldCount = 1;
    single.Fields = &alone;
    single.RecordLength = alone.Width;
    std::vector<uint8_t> field_record(alone.Width, ' ');
    single.RecordImage = field_record.data();
    std::vector<uint8_t> slot(fuzzing::TypedBufferSize(single), 0);
    std::memcpy(slot.data(), data + 2, std::min(slot.size(), size - 2));
    const std::vector<uint8_t> slot_given = slot;
    const bool reversible = WriteOrRefuse(single, slot.data());
    RecordToBuffer(single, slot.data());
    if (reversible && slot != slot_given) __builtin_trap();
    single.Fields = nullptr;
    single.RecordImage = nullptr;
  }

  table.Fields = nullptr;
  table.RecordImage = nullptr;
  DateFormat = 0;
  Century = false;
  return 0;
}
