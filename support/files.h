// The untyped-file routines the table layer does all its file work through: positional
// byte I/O on a file descriptor, opened under the process-wide FileOpenMode.
//
// Every operation leaves its status for IOResult (0 = success; 2 file not found, 3 path
// not found, 5 access denied, 32 sharing violation, 100 short read, 101 short write, ...).
// The Checked forms raise EInOutError instead of leaving a status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/short_string.h"

namespace zorva {

// Low two bits: access (0 read, 1 write, 2 read and write). Bits 4 to 6: sharing
// (0 compatibility, 1 exclusive, 2 deny write, 3 deny read, 4 deny none).
// The run time starts with 2; the support layer's start-up sets 18.
inline uint8_t FileOpenMode = 2;

constexpr uint8_t kOpenModeReadWriteExclusive = 18;
constexpr uint8_t kOpenModeReadWriteShared = 66;

struct TFile {
  int Handle = -1;  // operating-system descriptor; -1 while closed
  ShortString<255> Name;
  uint8_t Mode = 0;       // the open mode the file was opened or created with
  int64_t Position = 0;   // position of the next read or write
  // Write-behind block, used only while the file is held exclusively: bytes the engine
  // wrote at PendingOffset that have not reached the operating system yet.
  uint8_t* Pending = nullptr;
  uint32_t PendingLength = 0;
  int64_t PendingOffset = 0;
};

void AssignFile(TFile& file, std::string_view name);
void ResetFile(TFile& file);    // open an existing file under FileOpenMode
void RewriteFile(TFile& file);  // create or empty; read and write, sharing of FileOpenMode
void SeekFile(TFile& file, int64_t offset);
void BlockRead(TFile& file, void* buffer, uint32_t count);  // short read: status 100
void BlockRead(TFile& file, void* buffer, uint32_t count, uint32_t& transferred);
void BlockWrite(TFile& file, const void* buffer, uint32_t count);  // short write: 101
int64_t FileSizeOf(TFile& file);
void CloseFile(TFile& file);
// Pushes the engine's writes and the operating system's buffers to disk (fsync);
// returns 0 or the operating system's error code.
uint16_t FlushFileToDisk(TFile& file);
uint16_t IOResult();  // the status since the last query; the query clears it

// The I/O check of the raw points of table opening: raises EInOutError with the
// message of the pending status ("File not found", "Read beyond end of file", ...).
void CheckIOResult();
std::string InOutErrorMessage(int code);

// Byte-range locks owned by the open file (as Windows locks are): 0 or the error code.
// `handle` is TFile::Handle.
uint16_t LockFileRange(int handle, uint32_t offset, uint32_t length);
uint16_t UnlockFileRange(int handle, uint32_t offset, uint32_t length);

// Seam for fault tests: when set, every write to the operating system goes through it
// (same contract as pwrite); tests fail the n-th write, write a part, or report ENOSPC.
using TWriteFunction = long (*)(int fd, const void* buffer, unsigned long count, long long offset);
inline TWriteFunction WriteFunctionForTests = nullptr;

}  // namespace zorva
