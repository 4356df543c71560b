// Syncing a file that is being written, on a thread of its own: each Request has the data
// written so far reach the disk while the writer goes on, so the sync the writer must wait
// for at the end finds little left to do.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace zorva::cli {

class TBackgroundSync {
 public:
  // `handle` is the open file's descriptor (TFile::Handle); it must stay open until Finish.
  explicit TBackgroundSync(int handle);
  ~TBackgroundSync();
  TBackgroundSync(const TBackgroundSync&) = delete;
  TBackgroundSync& operator=(const TBackgroundSync&) = delete;

  // Asks for a sync of what has been written; requests made while one runs make one more.
  void Request();
  // Waits for the sync under way and ends the thread. Returns the status of the first sync
  // that failed, or 0: a failure must be reported, as a later sync of the file may no
  // longer see it.
  uint16_t Finish();

 private:
  void Run();

  int handle_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool wanted_ = false;
  bool stopping_ = false;
  uint16_t status_ = 0;
  std::thread thread_;
};

}  // namespace zorva::cli
