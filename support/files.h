// The untyped-file routines the table layer does all its file work through: positional
// byte I/O on a file descriptor, opened under the process-wide FileOpenMode.
//
// Every operation leaves its status for IOResult (0 = success; 2 file not found, 3 path
// not found, 4 too many open files, 5 access denied, 12 invalid open mode, 32 sharing
// violation, 100 short read, 101 short write or disk full, 103 file not open, 131 negative
// seek). The first failure since the last query is kept: a later success does not hide it,
// so a caller that wants to ignore a failure queries IOResult right after it.
// CheckIOResult raises EInOutError instead of leaving a status.
//
// Sharing: Linux has no share modes, so every open takes an open-file-description lock on
// the byte kSharingLockOffset (far beyond any record-lock range): exclusive sharing a write
// lock, every other sharing a read lock. A conflicting open fails with 32, in this process
// or another one.
//
// Names: an exact match always wins; otherwise each path component is matched ignoring
// letter case (Windows-1252 rules, the first match in byte order), because commands are
// upper-cased before they name a file.
#pragma once

#include <cstdint>
#include <cstring>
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

// The byte whose lock stands for the file's sharing mode; record locks stay below 2 GiB.
constexpr int64_t kSharingLockOffset = int64_t(1) << 62;
// Size of the write-behind block of a file held exclusively.
constexpr uint32_t kWriteBehindSize = 64 * 1024;
// Size of the read-ahead block of a file held exclusively.
constexpr uint32_t kReadAheadSize = 64 * 1024;

struct TFile {
  int Handle = -1;  // operating-system descriptor; -1 while closed
  ShortString<255> Name;
  uint8_t Mode = 0;      // the open mode the file was opened or created with
  int64_t Position = 0;  // position of the next read or write
  // Write-behind block, used only while the file is held exclusively: bytes the engine
  // wrote at PendingOffset that have not reached the operating system yet.
  uint8_t* Pending = nullptr;
  uint32_t PendingLength = 0;
  int64_t PendingOffset = 0;
  // End of the range known to be writable (disk space reserved, inside the file-size
  // limit): the block only takes bytes below it.
  int64_t Reserved = 0;
  // Read-ahead block of a file held exclusively, filled by BlockReadAhead: a copy of the
  // file's bytes at ReadAheadOffset. Every write empties it.
  uint8_t* ReadAhead = nullptr;
  uint32_t ReadAheadLength = 0;
  int64_t ReadAheadOffset = 0;
};

// The path of the existing file that `path` names, each component matched ignoring case
// as the opens do; `path` itself when nothing matches. Names derived from an open file
// (its index, beside it) start from this, so that they follow the case on disk.
std::string ResolvedPath(std::string_view path);
// Binds the name; touches no file. A name longer than 255 characters or holding a NUL
// cannot be opened (status 3) rather than being cut to some other file's name.
void AssignFile(TFile& file, std::string_view name);
// Opens an existing file under FileOpenMode. A file that is still open is closed first.
void ResetFile(TFile& file);
// Creates the file or empties an existing one; read and write, sharing of FileOpenMode.
// The sharing lock is taken before anything is emptied, so a file held by someone else
// stays intact (status 32).
void RewriteFile(TFile& file);
void SeekFile(TFile& file, int64_t offset);                 // only moves the position
void BlockRead(TFile& file, void* buffer, uint32_t count);  // short read: status 100
void BlockRead(TFile& file, void* buffer, uint32_t count, uint32_t& transferred);
// BlockRead with a transferred count for reading many small pieces in order (records):
// on a file held exclusively (nobody else can change it) it reads a block ahead and serves
// the following reads from it; on a shared file it is BlockRead.
void BlockReadAhead(TFile& file, void* buffer, uint32_t count, uint32_t& transferred);
// Short write: 101. The next bytes right behind the pending ones, with room in the block
// and in the reserved range, are the common case and are taken inline; BlockWriteAny does
// everything else (and would give the same result for the common case).
void BlockWriteAny(TFile& file, const void* buffer, uint32_t count);
inline void BlockWrite(TFile& file, const void* buffer, uint32_t count) {
  if (file.PendingLength > 0 && file.Position == file.PendingOffset + file.PendingLength &&
      count <= kWriteBehindSize - file.PendingLength &&
      file.Position + int64_t(count) <= file.Reserved) {
    std::memcpy(file.Pending + file.PendingLength, buffer, count);
    file.PendingLength += count;
    file.Position += count;
    file.ReadAheadLength = 0;
    return;
  }
  BlockWriteAny(file, buffer, count);
}
int64_t FileSizeOf(TFile& file);  // -1 when it cannot be learnt (see IOResult)
// Cuts (or extends with zero bytes) the file to `size` bytes; what is pending is written
// first, the read-ahead block is dropped, and a position past the new end moves to it.
void TruncateFile(TFile& file, int64_t size);
// Writes what is pending, closes, and frees the write-behind block; the file is closed
// afterwards even when that fails.
void CloseFile(TFile& file);
// Hands what waits in the write-behind block to the operating system (no fsync), so that
// a write acknowledged now survives the death of the process.
void PushPendingWrites(TFile& file);
// Pushes the engine's writes and the operating system's buffers to disk (fsync);
// returns 0 or the error code (the result, not IOResult, carries it).
uint16_t FlushFileToDisk(TFile& file);
uint16_t IOResult();  // the status since the last query; the query clears it

// The I/O check of the raw points of table opening: raises EInOutError with the
// message of the pending status ("File not found", "Read beyond end of file", ...).
void CheckIOResult();
std::string InOutErrorMessage(int code);

// Byte-range locks owned by the open file (as Windows locks are): 0 or the error code,
// 33 when another open file holds an overlapping lock. Non-blocking. `handle` is
// TFile::Handle. A range of length 0 locks nothing and returns 0.
uint16_t LockFileRange(int handle, uint32_t offset, uint32_t length);
uint16_t UnlockFileRange(int handle, uint32_t offset, uint32_t length);

// Seam for fault tests: when set, every write to the operating system goes through it
// (same contract as pwrite); tests fail the n-th write, write a part, or report ENOSPC.
using TWriteFunction = long (*)(int fd, const void* buffer, unsigned long count, long long offset);
inline TWriteFunction WriteFunctionForTests = nullptr;
// The same for every read from the operating system (contract of pread): tests fail the
// n-th read with an error of the system itself, which a short read is not.
using TReadFunction = long (*)(int fd, void* buffer, unsigned long count, long long offset);
inline TReadFunction ReadFunctionForTests = nullptr;

}  // namespace zorva
