#include "cpp/locks.h"

#include <utility>

#include "cpp/error.h"
#include "dbflow/areas.h"
#include "dbflow/locks.h"

namespace zorva {

LockGuard& LockGuard::operator=(LockGuard&& other) noexcept {
  if (this != &other) {
    release();
    area_ = std::exchange(other.area_, 0);
    slot_ = other.slot_;
    kind_ = other.kind_;
    record_ = other.record_;
  }
  return *this;
}

void LockGuard::release() noexcept {
  if (area_ == 0) return;
  const uint8_t area = std::exchange(area_, 0);
  // Closing the table released every lock already.
  if (WorkAreas[area] != slot_) return;
  try {
    EngineCall call(area);
    if (kind_ == Kind::Record) {
      UnlockRec(record_);
    } else {
      Unlock();
    }
  } catch (...) {
    // A release never throws; a refusal stays in DbStatus.
  }
}

}  // namespace zorva
