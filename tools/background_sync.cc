/*
 * Runs one thread that sleeps until a sync is wanted, syncs with the mutex released so that
 * Request need not wait for the disk, and keeps the first failing status for Finish to return.
 */
#include "tools/background_sync.h"

#include "support/files.h"

namespace zorva::cli {

TBackgroundSync::TBackgroundSync(int handle) : handle_(handle), thread_([this] { Run(); }) {}

TBackgroundSync::~TBackgroundSync() { Finish(); }

void TBackgroundSync::Request() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    wanted_ = true;
  }
  wake_.notify_one();
}

uint16_t TBackgroundSync::Finish() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  return status_;
}

void TBackgroundSync::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return wanted_ || stopping_; });
    // What was asked for before the end is left to the writer's own last sync.
    if (stopping_) return;
    // Cleared before the mutex is released, so a Request made during the sync sets it again.
    wanted_ = false;
    lock.unlock();
    const uint16_t status = FlushDataToDisk(handle_);
    lock.lock();
    if (status_ == 0) status_ = status;
  }
}

}  // namespace zorva::cli
