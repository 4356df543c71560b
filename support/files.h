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
// lock, every other sharing a read lock; an exclusive open whose descriptor may only read
// marks kExclusiveReaderLockOffset instead, which every other opener checks. A conflicting
// open fails with 32, in this process or another one.
//
// Names: an exact match always wins; otherwise each path component is matched ignoring
// letter case (Windows-1252 rules, the first match in byte order), because commands are
// upper-cased before they name a file (ResolveFileName lets a command try the caller's own
// spelling first).
#pragma once

#include <atomic>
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
// The byte an exclusive opener whose descriptor may only read holds a read lock on; every
// other opener refuses to open while anyone holds it.
constexpr int64_t kExclusiveReaderLockOffset = kSharingLockOffset + 1;
// Size of the read-ahead block of a file held exclusively.
constexpr uint32_t kReadAheadSize = 64 * 1024;
// Bytes that may be read (zeros, or bytes of the file beyond the block) after ReadBlockEnd:
// a short record is read in whole 16-byte words.
constexpr uint32_t kReadBlockSlack = 32;
// Size of the mapped window through which a file held exclusively grows.
constexpr uint32_t kMapWindowSize = 1024 * 1024;
// The largest step of disk space reserved ahead of a growing exclusive file. A step is 64
// times as large as the file (at least 1 MiB), up to this: a small table reserves little, and a
// large one makes few calls and gets its mapped pages from the file system in larger
// pieces (32 MiB steps take about half the page faults of 8 MiB ones). Near a full disk a
// step shrinks to what the write needs; the close gives back what was not used.
inline int64_t ReserveAheadStep = 32 * 1024 * 1024;

// What TFile keeps for itself (mapping, reservation, read-ahead block); files.cc only.
struct TFileInside;

struct TFile {
  int Handle = -1;  // operating-system descriptor; -1 while closed
  ShortString<255> Name;
  uint8_t Mode = 0;      // the open mode the file was opened or created with
  int64_t Position = 0;  // position of the next read or write
  // The fast path, and its one invariant: while Window is set, the file's bytes from
  // WindowStart to WindowEnd are a shared mapping of the file whose disk space is
  // reserved and inside the file-size limit. A store there is in the operating system's
  // hands (the page cache) at once and can neither fail nor raise a signal, so BlockWrite
  // copies into it without a call. Only a file held exclusively for writing, or a shared
  // one growing under its opener's lock (StartHeldGrowth), has a window; any other shared
  // file writes every piece through the system. Either way others see it at once.
  uint8_t* Window = nullptr;
  int64_t WindowStart = 0;
  int64_t WindowEnd = 0;
  // End of the bytes the file holds as the engine sees it. A growing exclusive file is
  // longer on disk (the reserved tail of zero bytes) until it is closed and cut to this.
  int64_t DataEnd = 0;
  TFileInside* Inside = nullptr;  // null for a shared file outside StartHeldGrowth
  // The read-ahead block of a file held exclusively: a copy of the file's bytes from
  // ReadBlockStart to ReadBlockEnd, null while there is none. Every write through the
  // system drops it, and it never reaches into the window. kReadBlockSlack bytes after
  // its end may be read too.
  const uint8_t* ReadBlock = nullptr;
  int64_t ReadBlockStart = 0;
  int64_t ReadBlockEnd = 0;
};

// The existing file a name means: `as_written` (the caller's own spelling) when it exists,
// else `upper_cased` (the same name upper-cased, as commands give it) when that exists,
// else the first match ignoring case, component by component; `upper_cased` when nothing
// matches, so that the failure to open reports the name as the command gave it.
std::string ResolveFileName(std::string_view as_written, std::string_view upper_cased);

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
// Whether count bytes at offset lie in the read-ahead block: ReadFromBlock then copies them
// without a call, as BlockReadAhead would from there.
inline bool ReadBlockHolds(const TFile& file, int64_t offset, uint32_t count) {
  return file.ReadBlock != nullptr && count > 0 && offset >= file.ReadBlockStart &&
         offset + int64_t(count) <= file.ReadBlockEnd;
}
inline void ReadFromBlock(TFile& file, int64_t offset, void* buffer, uint32_t count) {
  const uint8_t* const from = file.ReadBlock + (offset - file.ReadBlockStart);
  // 16 to 32 bytes (a record of a few numbers) in two overlapping 16-byte moves, without
  // the call.
  constexpr uint32_t kMove = 16;
  if (count >= kMove && count <= 2 * kMove) {
    auto* to = static_cast<uint8_t*>(buffer);
    std::memcpy(to, from, kMove);
    std::memcpy(to + count - kMove, from + count - kMove, kMove);
  } else {
    std::memcpy(buffer, from, count);
  }
  file.Position = offset + int64_t(count);
}
// Short write: 101. A piece inside the mapped window is stored inline; BlockWriteAny does
// everything else (and gives the same result for that case). A write that returned without
// an error is in the operating system's hands: a killed process loses nothing written.
void BlockWriteAny(TFile& file, const void* buffer, uint32_t count);
// Stores a piece into the window with its first byte last: a piece that a kill cut short
// never shows its first byte, and a record cut short so keeps a zero deletion byte, which
// no count takes for a record. The fence also keeps another process reading a shared file
// from seeing the first byte before the rest (it costs no instruction where stores are
// seen in order anyway).
inline void StoreIntoWindow(uint8_t* target, const void* buffer, uint32_t count) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  std::memcpy(target + 1, bytes + 1, count - 1);
  std::atomic_thread_fence(std::memory_order_release);
  target[0] = bytes[0];
}
// Writes count bytes at offset when they lie inside the window, and returns whether it
// did: a store there cannot fail, so the caller needs no seek and no status query.
inline bool StoreInWindow(TFile& file, int64_t offset, const void* buffer, uint32_t count) {
  const int64_t end = offset + int64_t(count);
  if (count == 0 || offset < file.WindowStart || end > file.WindowEnd) return false;
  StoreIntoWindow(file.Window + (offset - file.WindowStart), buffer, count);
  file.Position = end;
  if (end > file.DataEnd) file.DataEnd = end;
  return true;
}
inline void BlockWrite(TFile& file, const void* buffer, uint32_t count) {
  if (!StoreInWindow(file, file.Position, buffer, count)) BlockWriteAny(file, buffer, count);
}
// Unmaps the window (the reservation stays): the next write that grows the data maps a
// new one. After a piece at the data's end that the next such write stores over (the end
// marker), so that the new window clears the piece's first byte before that store.
void EndWindow(TFile& file);
// The file's size as the engine sees it (DataEnd while a reserved tail follows it);
// -1 when it cannot be learnt (see IOResult).
int64_t FileSizeOf(TFile& file);
// Whether the file is open exclusively and for writing: nobody else can see or change it.
bool HeldExclusivelyForWriting(const TFile& file);
// Makes the writes that grow the file go through the system (write calls) from now on,
// never through a mapped window over space reserved ahead: for a writer of large blocks,
// whose last, shorter block would otherwise reserve a step of space only for the close to
// cut it off again (and the sync after it to write that back).
void WriteGrowthThroughTheSystem(TFile& file);
// Cuts (or extends with zero bytes) the file to `size` bytes; the window, the reserved
// tail and the read-ahead block are dropped, and a position past the new end moves to it.
void TruncateFile(TFile& file, int64_t size);
// Gives the file `from` the name `to` in one step, replacing a file of that name (names
// resolved as an open resolves them). Status 2/3 when `from` is missing.
void RenameFile(std::string_view from, std::string_view to);
// Removes the file; status 2 when it is missing.
void EraseFile(std::string_view name);
// Whether an entry of exactly this name exists (no case resolution, no status).
bool PathExistsExactly(const std::string& path);
// Unmaps, cuts a grown file to its DataEnd (no reserved tail is left behind), and closes;
// the file is closed afterwards even when the cut fails.
void CloseFile(TFile& file);
// Growth of a shared file through a mapping, for a run of appends under a lock that keeps
// every other writer off the file's end (the caller's). From StartHeldGrowth on, the file
// grows as a file held exclusively does: writes past the data are stored into a window of
// space reserved ahead, in the page cache at once (every reader sees them, a kill loses
// none), the file is longer on disk than its data by the reserved tail of zero bytes, and
// FileSizeOf is the data's end. Refused (false, nothing changed) unless the file is shared,
// may be written, and is data_end to data_end + extra bytes long; the bytes past data_end
// (an end marker) are cut first. StopHeldGrowth unmaps and cuts the tail off before the
// lock goes (0 or the cut's status; a tail left by a failed cut is zero bytes) and returns
// the file to writing through the system. CloseFile stops it too.
bool StartHeldGrowth(TFile& file, int64_t data_end, uint32_t extra);
bool HeldGrowthOn(const TFile& file);
uint16_t StopHeldGrowth(TFile& file);
// Hands what the engine holds back to the operating system (no fsync). Every write is
// there when it returns, so nothing waits; callers that must have an acknowledged write
// survive the process may call it all the same. Status 103 when the file is closed.
void PushPendingWrites(TFile& file);
// Pushes the operating system's buffers (mapped stores included) to disk (fsync);
// returns 0 or the error code (the result, not IOResult, carries it).
uint16_t FlushFileToDisk(TFile& file);
// The same for a closed file or a directory, by name: a file's size and blocks, a
// directory's entries (a rename into it) reach the disk. 0 or the error code.
uint16_t FlushPathToDisk(const std::string& path);
// The data of the open descriptor `handle` (TFile::Handle) written so far reaches the disk
// (fdatasync). It touches nothing of the TFile, so another thread may call it while the
// file is being written. 0 or the error code.
uint16_t FlushDataToDisk(int handle);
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
// The same with 64-bit offsets and lengths, for lock layouts beyond 4 GiB. The range must
// end at or below the largest file offset (INT64_MAX); otherwise 87.
uint16_t LockFileRange64(int handle, int64_t offset, int64_t length);
uint16_t UnlockFileRange64(int handle, int64_t offset, int64_t length);
// Asks which lock of another open file meets a write lock on the range (nothing is
// taken): false when none does or the query fails; otherwise true with the first such
// lock's range and whether it is a write lock. Diagnostics, and what tests check.
struct THeldRange {
  int64_t Offset = 0;
  int64_t Length = 0;
  bool Write = false;
};
bool QueryFileRangeLock(int handle, int64_t offset, int64_t length, THeldRange& held);

// A shared writable mapping of the first `length` bytes of the open file `handle`: a store
// into it is in the page cache at once, seen by every reader of the file and kept when the
// process dies, without a system call. Null when it cannot be had (then write instead).
// The file must stay at least `length` bytes long while the mapping is used.
uint8_t* MapFileHead(int handle, uint32_t length);
void UnmapFileHead(uint8_t* head, uint32_t length);

// Seam for fault tests: when set, every write to the operating system goes through it
// (same contract as pwrite); tests fail the n-th write, write a part, or report ENOSPC.
// While it is set a file opens no new window, so every write of the engine reaches it.
using TWriteFunction = long (*)(int fd, const void* buffer, unsigned long count, long long offset);
inline TWriteFunction WriteFunctionForTests = nullptr;
// The same for every read from the operating system (contract of pread): tests fail the
// n-th read with an error of the system itself, which a short read is not.
using TReadFunction = long (*)(int fd, void* buffer, unsigned long count, long long offset);
inline TReadFunction ReadFunctionForTests = nullptr;
// The same for the other calls whose failure the engine must survive, each with the
// contract of the system call it stands for (-1 and errno on failure): fsync (fdatasync
// too); ftruncate; fallocate (the reservation ahead of a growing file); and fcntl with a
// pointer argument (the sharing and record locks, and the access query).
using TSyncFunction = int (*)(int fd);
inline TSyncFunction SyncFunctionForTests = nullptr;
using TTruncateFunction = int (*)(int fd, long long size);
inline TTruncateFunction TruncateFunctionForTests = nullptr;
using TAllocateFunction = int (*)(int fd, int mode, long long offset, long long length);
inline TAllocateFunction AllocateFunctionForTests = nullptr;
using TControlFunction = int (*)(int fd, int command, void* argument);
inline TControlFunction ControlFunctionForTests = nullptr;

}  // namespace zorva
