// Lock guards of zorva::Table: a lock taken by lock_record(), lock_file() or lock_append()
// is held until its guard goes out of scope (or release() is called).
//
// The engine keeps one lock state per table: record locks (several), the whole file, or
// the append byte. Taking the file lock merges the record locks into it; the append lock
// replaces record locks, and a record lock replaces the append lock. Releasing a file or
// append guard releases every lock of the table (Unlock); a record guard its record only.
//
//   {
//     auto lock = table.lock_append();
//     table.append({{"ID", 7}});
//   }  // the append lock is released here
#pragma once

#include <cstdint>

namespace zorva {

class Table;

class LockGuard {
 public:
  enum class Kind : uint8_t { Record, File, Append };

  LockGuard() = default;
  ~LockGuard() { release(); }
  LockGuard(LockGuard&& other) noexcept
      : area_(other.area_), slot_(other.slot_), kind_(other.kind_), record_(other.record_) {
    other.area_ = 0;
  }
  LockGuard& operator=(LockGuard&& other) noexcept;
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

  // Gives the lock back now (UnlockRec for a record, Unlock for the file and append locks).
  // Never throws: a release the system refuses leaves its status in DbStatus.
  void release() noexcept;
  bool held() const { return area_ != 0; }
  Kind kind() const { return kind_; }
  int32_t record() const { return record_; }

 private:
  friend class Table;
  LockGuard(uint8_t area, const void* slot, Kind kind, int32_t record)
      : area_(area), slot_(slot), kind_(kind), record_(record) {}

  // The work area and its slot: the lock is released only while that same area is open,
  // wherever the Table object has moved meanwhile.
  uint8_t area_ = 0;
  const void* slot_ = nullptr;
  Kind kind_ = Kind::Record;
  int32_t record_ = 0;
};

}  // namespace zorva
