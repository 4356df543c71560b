// hello_table: creates a small table, appends three records through a typed buffer, reads
// them back, and meets a failure under the exception form of the error policy.
// Exits with 1 when a value read back differs from the one appended.
#include <zorva/zorva.h>

#include <cstdint>
#include <cstdio>
#include <string>

using namespace zorva;

// The typed buffer of the table: deleted flag, NAME C 10 (length byte + 10 characters),
// PRICE N 8.2 (double), QTY N 5.0 (int32), SOLD D (length byte + date text), PAID L.
#pragma pack(push, 1)
struct TItemRecord {
  uint8_t Deleted = 0;
  ShortString<10> Name;
  double Price = 0;
  int32_t Quantity = 0;
  ShortString<10> Sold;
  uint8_t Paid = 0;
};
#pragma pack(pop)
static_assert(sizeof(TItemRecord) == 36);

struct TItem {
  std::string name;
  double price;
  int32_t quantity;
  std::string sold;
  bool paid;
};
const TItem kItems[] = {{"Widget", 12.5, 3, "12/31/99", true},
                        {"Gadget", 0.1, 120, "02/29/24", false},
                        {"Gizmo", 1999.99, -7, "07/04/76", true}};
constexpr int32_t kItemCount = 3;

int main() {
  StartEngine();
  RaiseOnError = true;  // a failure raises EZorvaError instead of halting the program
  DateFormat = 0;       // dates read and written as MM/DD/YY, whatever the user's language
  Century = false;

  TFieldDef fields[] = {{"NAME", 'C', 10, 0},
                        {"PRICE", 'N', 8, 2},
                        {"QTY", 'N', 5, 0},
                        {"SOLD", 'D', 8, 0},
                        {"PAID", 'L', 1, 0}};
  TDbfTable scratch;
  CreateDbf(scratch, "items.dbf", 5, fields);

  TItemRecord record;
  Use("items.dbf EXCLUSIVE", &record, sizeof record);
  for (const TItem& item : kItems) {
    record.Name = item.name;
    record.Price = item.price;
    record.Quantity = item.quantity;
    record.Sold = item.sold;
    record.Paid = item.paid;
    Append();
  }

  // GoTop loads record 1 into the bound buffer; the others are read by number.
  int failures = 0;
  GoTop();
  TDbfTable& table = WorkAreas[CurrentArea]->Table;
  if (RecNo() != 1 || table.RecordCount != kItemCount) ++failures;
  for (int32_t n = 1; n <= kItemCount; ++n) {
    if (n > 1) {
      GetDbfRecord(table, n);
      RecordToBuffer(table, &record);
    }
    const TItem& item = kItems[n - 1];
    const std::string name = record.Name.str();  // C fields come back padded to full width
    const bool same = name == item.name + std::string(10 - item.name.size(), ' ') &&
                      record.Price == item.price && record.Quantity == item.quantity &&
                      record.Sold.str() == item.sold && record.Paid == uint8_t(item.paid);
    std::printf("%d  %s %8.2f %5d  %s  %s%s\n", int(n), name.c_str(), double(record.Price),
                int(record.Quantity), record.Sold.str().c_str(), record.Paid ? "paid" : "open",
                same ? "" : "  <- differs from what was appended");
    if (!same) ++failures;
  }
  Use("", nullptr, 0);  // the empty command closes the area

  try {
    Use("no_such_table", nullptr, 0);
    std::printf("a missing table was opened\n");
    ++failures;
  } catch (const EZorvaError& error) {
    std::printf("expected failure:\n%s\n", error.what());
    if (DbStatus != 2) ++failures;  // 2: file not found
  }
  return failures == 0 ? 0 : 1;
}
