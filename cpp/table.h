// zorva::Table: one open table in a work area of its own, for C++ programs.
//
//   zorva::Table orders("orders.dbf", {.exclusive = true});
//   for (auto rec : orders) total += rec.get<double>("PRICE");
//
// A thin layer over the xBase commands: every read, write, conversion and lock is the
// command's own (Use, GoTo, Skip, FieldGet, FieldPut, Replace, RLock ...), run on the
// table's work area, which is selected for the call and unselected after it, so several
// Tables and code using the command layer directly coexist. Every failure throws
// zorva::Error with the engine's code and context, whatever the error policy says
// (AutoReport, RaiseOnError, ErrorHandler), and the policy is left as it was.
//
// Threads: the engine's state (work areas, DbStatus, settings) is process-wide and
// unguarded, so one thread drives the engine: a Table is used only by the thread that
// opened it, and no two threads may call the engine at the same time. Debug builds (without
// NDEBUG) assert when a Table is used from another thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "cpp/error.h"
#include "cpp/field_value.h"
#include "cpp/locks.h"

namespace zorva {

class Record;
class RecordRange;
class LockGuard;
struct RecordEnd {};
class RecordIterator;

struct OpenOptions {
  bool exclusive = false;  // shared otherwise: other processes may open it too
  bool read_only = false;  // the file is opened for reading only
  uint8_t lock_layout = 0;  // LockLayoutDefault ... LockLayoutLarge (dbflow/locks.h)
  // How long a lock another process holds is tried again before it counts as refused.
  std::chrono::milliseconds lock_timeout{0};
  // The work area's alias (ALIAS), unique among the open areas; empty: the file's name.
  std::string alias{};
};

struct CreateOptions {
  // The version byte (0x03 dBASE III, 0x83 with memo, 0x30 Visual FoxPro ...); 0: the
  // DefaultDbfVersion setting.
  uint8_t version = 0;
  // The code page of the table's text, written as its language-driver byte (1252, 850,
  // 866 ...; TableCodePage); 0: none named, the user's language decides when it is read.
  uint16_t code_page = 0;
  OpenOptions open{.exclusive = true};
};

// A field of a table to be created.
struct FieldSpec {
  std::string name;
  char type = 'C';
  uint8_t width = 0;
  uint8_t decimals = 0;
  bool nullable = false;  // may hold NULL (makes a Visual FoxPro table)
};

// A field of an open table.
struct FieldInfo {
  int number = 0;  // 1-based
  std::string name;
  char type = 0;
  int width = 0;
  int decimals = 0;
  bool nullable = false;
};

class Table {
 public:
  // Opens an existing table (Use). Starts the engine if the host has not.
  explicit Table(const std::string& path, const OpenOptions& options = {});
  // Creates a table (CreateDbf, replacing any file of that name) and opens it.
  static Table create(const std::string& path, std::span<const FieldSpec> fields,
                      const CreateOptions& options = {});
  static Table create(const std::string& path, std::initializer_list<FieldSpec> fields,
                      const CreateOptions& options = {}) {
    return create(path, std::span<const FieldSpec>(fields.begin(), fields.size()), options);
  }

  // Closes the work area; a failure of the close is not thrown (use close() to see it).
  ~Table();
  Table(Table&& other) noexcept;
  Table& operator=(Table&& other) noexcept;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Closes the table now, throwing a failure of the close. Afterwards the Table is empty.
  void close();
  bool is_open() const { return area_ != 0; }
  uint8_t area() const { return area_; }
  const std::string& path() const { return path_; }

  // Navigation: GoTop, GoBottom, GoTo, Skip, Eof, Bof, RecNo, RecCount.
  void first();
  void last();
  void go(int32_t record);
  void next(int32_t count = 1);
  void prev(int32_t count = 1);
  bool eof();
  bool bof();
  int32_t recno();
  int32_t size();
  // Hides deleted records from first(), last(), next(), prev() and the ranges (SetDeleted).
  void hide_deleted(bool hide);
  // Navigation stops only on records for which the xBase expression holds (SetFilter);
  // an empty text clears the filter. The position is not changed.
  void filter(std::string_view expression);

  // Index order (the CDX index manager): the tag of an open index file that controls the
  // order (SetOrder; empty: natural order), a tag added to the production index and made
  // the controlling one (IndexOn), every tag rebuilt (Reindex), and a search of the
  // controlling tag for the first key that begins with `key` (Seek): true when found.
  void order(std::string_view tag);
  void index_on(std::string_view expression, std::string_view tag,
                std::string_view for_expression = {}, bool unique = false);
  void reindex();
  bool seek(std::string_view key);

  // The records from the first visible one on, in the table's order (natural, index, the
  // filter's): begin() moves to the first record, each step to the next one.
  RecordIterator begin();
  RecordEnd end() { return {}; }
  RecordRange records();

  // Fields of the current record by name (letter case ignored; the number is looked up
  // once and kept). T: int64_t, double, std::string, std::chrono::year_month_day, bool, or
  // std::optional of one of them, which is empty for a blank field. A blank field read as
  // a plain T gives 0, 0.0, "" or false; a blank date throws (13). A number field read as
  // a plain int64_t or double gives the value the navigation commands converted into the
  // typed buffer (text that is not a number reads as the buffer holds it, 0 for stars);
  // read as a std::optional its text is checked, and text that is no number throws (106).
  template <typename T>
  T get(std::string_view name);
  // Puts a value into the field of the record image (FieldPut, MemoPut for memos): update()
  // then writes the current record, append() a new one. A value the field cannot hold
  // (too long, too wide, outside its range) throws, and the field keeps its old value.
  // std::nullopt blanks the field; a number field put as blank stores 0, as FieldPut does.
  void set(std::string_view name, const FieldValue& value);

  // Appends a record of the given fields, the others blank (numbers 0), and makes it
  // current. In a shared table that holds no lock the append lock (the file lock when a
  // memo is given) is taken for it and released after.
  void append(std::initializer_list<std::pair<std::string_view, FieldValue>> values = {});
  void append(std::span<const std::pair<std::string, FieldValue>> values);
  // Writes the fields set() on the current record (Replace). In a shared table that
  // holds no lock the record's lock is taken for it and released after.
  void update();
  // The deletion mark of the current record (Delete, Recall, Deleted); the lock as update().
  void remove();
  void undelete();
  bool deleted();
  // Removes the deleted records (Pack), or every record (Zap); both need exclusive use.
  void pack();
  void zap();

  // Field metadata.
  int field_count();
  std::vector<FieldInfo> fields();
  FieldInfo field(std::string_view name);

  // Locks, released when the guard goes (RLock, FLock, AppendLock; UnlockRec, Unlock).
  // A lock another process still holds after the timeout throws 33.
  LockGuard lock_record(int32_t record);
  LockGuard lock_record(int32_t record, std::chrono::milliseconds timeout);
  LockGuard lock_file();
  LockGuard lock_file(std::chrono::milliseconds timeout);
  LockGuard lock_append();
  LockGuard lock_append(std::chrono::milliseconds timeout);

 private:
  friend class LockGuard;
  friend class RecordIterator;
  Table() = default;
  void Open(const std::string& path, const OpenOptions& options);
  void CheckThread() const;
  void CheckOpen(const char* call) const;
  // One engine command for this table: its area current, errors thrown, the caller's
  // settings put back.
  template <typename F>
  decltype(auto) Run(const char* call, F&& command) {
    CheckOpen(call);
    EngineCall engine(area_);
    if constexpr (std::is_void_v<decltype(command())>) {
      command();
      engine.Check();
    } else {
      decltype(auto) result = command();
      engine.Check();
      return result;
    }
  }
  [[noreturn, gnu::noinline]] void ReportClosed(const char* call) const;
  int FieldNumber(std::string_view name, const char* call);
  [[gnu::noinline]] int LookUpField(std::string_view name, const char* call);
  std::string FieldContext(int number, const char* call);
  char FieldType(int number);
  // The field's text, and whether it counts as null (blank).
  std::optional<std::string> ReadText(int number);
  std::optional<int64_t> ReadInt64(int number);
  // The number in the field's typed-buffer slot, when the slot holds it exactly.
  bool ReadSlotInt64(int number, int64_t& value);
  bool ReadSlotDouble(int number, double& value);
  bool SlotInt64(std::string_view name, int64_t& value);
  bool SlotDouble(std::string_view name, double& value);
  // Skips `count` records and tells whether the table is at Eof now (one call for ranges).
  bool Step(int32_t count);
  std::optional<double> ReadDouble(int number);
  std::optional<std::chrono::year_month_day> ReadDate(int number);
  std::optional<bool> ReadBool(int number);
  void PutValue(int number, const FieldValue& value);
  bool HoldsNoLock();
  bool IsNumberField(int number) const;
  bool IsMemoField(int number) const;
  bool AfterAppend(int number, const FieldValue& value, int32_t records);
  void Release() noexcept;

  uint8_t area_ = 0;
  const void* slot_ = nullptr;  // the work area's slot while this table holds it
  std::string path_;
  std::chrono::milliseconds lock_timeout_{0};
  std::vector<std::pair<std::string, int>> field_numbers_;
  // Per field (0-based): the offset of its typed-buffer slot and what the slot holds.
  std::vector<std::pair<uint16_t, uint8_t>> slots_;
  std::thread::id owner_;
};

// The current record of a table, as the ranges hand it out: valid while the table stays
// on that record.
class Record {
 public:
  Record() = default;
  explicit Record(Table* table) : table_(table) {}
  template <typename T>
  T get(std::string_view name) const {
    return table_->get<T>(name);
  }
  int32_t recno() const { return table_->recno(); }
  bool deleted() const { return table_->deleted(); }
  Table& table() const { return *table_; }

 private:
  Table* table_ = nullptr;
};

// Steps through the visible records with Skip; equal to the end once the table is at Eof.
class RecordIterator {
 public:
  using value_type = Record;
  using difference_type = std::ptrdiff_t;
  using iterator_concept = std::input_iterator_tag;

  RecordIterator() = default;
  RecordIterator(Table* table, bool at_end) : table_(table), at_end_(at_end) {}
  Record operator*() const { return Record(table_); }
  RecordIterator& operator++() {
    at_end_ = table_->Step(1);
    return *this;
  }
  void operator++(int) { ++*this; }
  friend bool operator==(const RecordIterator& it, RecordEnd) { return it.at_end_; }

 private:
  Table* table_ = nullptr;
  bool at_end_ = true;
};

class RecordRange : public std::ranges::view_interface<RecordRange> {
 public:
  RecordRange() = default;
  explicit RecordRange(Table* table) : table_(table) {}
  RecordIterator begin() const { return table_->begin(); }
  RecordEnd end() const { return {}; }

 private:
  Table* table_ = nullptr;
};

inline RecordIterator Table::begin() {
  first();
  return RecordIterator(this, eof());
}
inline RecordRange Table::records() { return RecordRange(this); }

template <typename T>
T Table::get(std::string_view name) {
  // Plain numbers: the typed-buffer slot, looked up and read in one call.
  if constexpr (std::is_same_v<T, int64_t>) {
    int64_t value;
    if (SlotInt64(name, value)) return value;
  }
  if constexpr (std::is_same_v<T, double>) {
    double value;
    if (SlotDouble(name, value)) return value;
  }
  const int number = FieldNumber(name, "get");
  using Inner = typename OptionalOf<T>::type;
  if constexpr (!std::is_void_v<Inner>) {
    static_assert(kFieldReadable<Inner>, "get<std::optional<T>>: T is not a field type");
    if constexpr (std::is_same_v<Inner, int64_t>) return ReadInt64(number);
    if constexpr (std::is_same_v<Inner, double>) return ReadDouble(number);
    if constexpr (std::is_same_v<Inner, std::string>) return ReadText(number);
    if constexpr (std::is_same_v<Inner, std::chrono::year_month_day>) return ReadDate(number);
    if constexpr (std::is_same_v<Inner, bool>) return ReadBool(number);
  } else {
    static_assert(kFieldReadable<T>, "get<T>: T is not a field type");
    if constexpr (std::is_same_v<T, std::chrono::year_month_day>) {
      auto date = ReadDate(number);
      if (!date) ThrowError(13, FieldContext(number, "get") + " is a blank date");
      return *date;
    } else {
      std::optional<T> value;
      if constexpr (std::is_same_v<T, int64_t>) value = ReadInt64(number);
      if constexpr (std::is_same_v<T, double>) value = ReadDouble(number);
      if constexpr (std::is_same_v<T, std::string>) value = ReadText(number);
      if constexpr (std::is_same_v<T, bool>) value = ReadBool(number);
      return value ? std::move(*value) : T{};
    }
  }
}

}  // namespace zorva

template <>
inline constexpr bool std::ranges::enable_borrowed_range<zorva::RecordRange> = true;
