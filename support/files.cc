#include "support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "support/error_codes.h"
#include "support/errors.h"
#include "support/strings.h"

namespace zorva {
namespace {

// Statuses of the run time and of Windows, which the engine and its callers know.

constexpr uint8_t kAccessMask = 0x03;
constexpr uint8_t kAccessRead = 0;
constexpr uint8_t kAccessWrite = 1;
constexpr uint8_t kAccessReadWrite = 2;
constexpr int kSharingShift = 4;
constexpr uint8_t kSharingMask = 0x07;
constexpr uint8_t kSharingExclusive = 1;
constexpr uint8_t kSharingDenyNone = 4;

constexpr size_t kMaxNameLength = 255;
// Non-blocking so that a name of a pipe cannot hang the open; it is refused once opened.
constexpr int kOpenFlags = O_CLOEXEC | O_NONBLOCK;
constexpr mode_t kCreatePermissions = 0666;  // less the umask, as for any new file

uint16_t io_status = 0;

void SetStatus(uint16_t code) {
  if (io_status == 0) io_status = code;
}

uint8_t AccessOf(uint8_t mode) { return mode & kAccessMask; }
uint8_t SharingOf(uint8_t mode) { return (mode >> kSharingShift) & kSharingMask; }
bool CanRead(const TFile& file) { return AccessOf(file.Mode) != kAccessWrite; }
bool CanWrite(const TFile& file) { return AccessOf(file.Mode) != kAccessRead; }

// errno of an open, create or lock, as the status Windows would give.
uint16_t StatusFromErrno(int error, uint16_t io_fault) {
  switch (error) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
      return kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kPathNotFound;
    case EMFILE:
    case ENFILE:
      return kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return kAccessDenied;
    case EBADF:
      return kInvalidHandle;
    case ENOMEM:
      return kSystemOutOfMemory;
    case ETXTBSY:
      return kSharingViolation;
    case ENOLCK:
      return kSharingBufferExceeded;
    case EEXIST:
      return kFileExists;
    case EINVAL:
    case EOVERFLOW:
      return kSystemInvalidParameter;
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
      return kDiskFull;
    case EIO:
      return io_fault;
    default:
      return kGeneralFailure;
  }
}

// The one door to the operating system for positional writes (every write that is not a
// store into a window), so the fault seam sees them all. Short writes are continued; a
// write that stops early or a full disk is 101.
uint16_t WriteAll(int fd, const uint8_t* data, uint32_t count, int64_t offset, uint32_t& written) {
  written = 0;
  while (written < count) {
    const long long at = offset + int64_t(written);
    const unsigned long left = count - written;
    const long n = WriteFunctionForTests != nullptr
                       ? WriteFunctionForTests(fd, data + written, left, at)
                       : long(pwrite(fd, data + written, left, off_t(at)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return StatusFromErrno(errno, kWriteFault);
    }
    if (n == 0 || static_cast<unsigned long>(n) > left) return kDiskFull;
    written += uint32_t(n);
  }
  return 0;
}

// Reads up to count bytes; stops early only at the end of the file.
uint16_t ReadAll(int fd, uint8_t* data, uint32_t count, int64_t offset, uint32_t& transferred) {
  transferred = 0;
  while (transferred < count) {
    const unsigned long left = count - transferred;
    const long long at = offset + int64_t(transferred);
    const long n = ReadFunctionForTests != nullptr
                       ? ReadFunctionForTests(fd, data + transferred, left, at)
                       : long(pread(fd, data + transferred, left, off_t(at)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return StatusFromErrno(errno, kReadFault);
    }
    if (n == 0 || static_cast<unsigned long>(n) > left) break;
    transferred += uint32_t(n);
  }
  return 0;
}

// The other doors, each through its seam when one is set.
int SyncCall(int fd) { return SyncFunctionForTests != nullptr ? SyncFunctionForTests(fd) : fsync(fd); }
int TruncateCall(int fd, int64_t size) {
  return TruncateFunctionForTests != nullptr ? TruncateFunctionForTests(fd, size)
                                             : ftruncate(fd, off_t(size));
}
int AllocateCall(int fd, int mode, int64_t offset, int64_t length) {
  return AllocateFunctionForTests != nullptr
             ? AllocateFunctionForTests(fd, mode, offset, length)
             : fallocate(fd, mode, off_t(offset), off_t(length));
}
int ControlCall(int fd, int command, void* argument) {
  return ControlFunctionForTests != nullptr ? ControlFunctionForTests(fd, command, argument)
                                            : fcntl(fd, command, argument);
}

}  // namespace

// A growing exclusive file is written through a shared mapping of a window of the file.
// A store into a mapped page that has no disk block behind it, or that lies beyond the
// end of the file or the file-size limit, would raise SIGBUS or SIGXFSZ instead of
// failing; so the space is reserved (fallocate) and the file extended over it before any
// window reaches there, inside the limit. The reserved tail of zero bytes is cut off at
// close; after a crash it stays, and the open-time count does not take it for records.
struct TFileInside {
  int64_t reserved_end = 0;  // end of the reserved, extended range; 0 while none
  int64_t reserved_from = std::numeric_limits<int64_t>::max();  // its start
  bool can_map = true;  // false once the file system cannot reserve space
  // The reserved tail has had zeros written over it up to here (FillWithZeros) or holds
  // data; the bytes below the file's end before it was reserved are the file's own.
  int64_t zeroed_end = 0;
  // The end of the window's mapping; the window (WindowEnd) stops where the zeros do.
  int64_t window_map_end = 0;
  // The addresses reserved around the window's mapping (MapAligned), given back with it.
  void* window_room = nullptr;
  size_t window_room_length = 0;
  bool cut_due = false;  // a failed write left bytes past DataEnd
  // A shared file growing under its opener's lock (StartHeldGrowth): no read-ahead, since
  // other openers may rewrite records, and small reservation steps, since the count of
  // every other opener reads the reserved tail back.
  bool shared = false;
  uint8_t* read_ahead = nullptr;
  uint32_t read_ahead_length = 0;
  int64_t read_ahead_offset = 0;
  // A read-only shared mapping of the first read_map_length bytes of a file held
  // exclusively, through which a jump read (a search landing on a record) is a copy
  // instead of a call. Mapping and
  // writes share the page cache, so it always shows the file as it is; it is dropped
  // before anything cuts the file, since a mapped page past the end would raise SIGBUS.
  const uint8_t* read_map = nullptr;
  int64_t read_map_length = 0;
};

namespace {

int64_t PageSize() {
  static const int64_t size = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
  return size;
}
int64_t PageFloor(int64_t offset) { return offset - offset % PageSize(); }
int64_t PageCeil(int64_t offset) { return PageFloor(offset + PageSize() - 1); }

// The bytes a read may see: a reserved tail is not part of the file.
int64_t ReadableEnd(const TFile& file) {
  if (file.Inside != nullptr && file.Inside->reserved_end > 0) return file.DataEnd;
  return std::numeric_limits<int64_t>::max();
}

// The window starts where the data ended when it was mapped: a rewrite of older bytes (the
// header, say) goes through the system. Its mapping starts at a multiple of the window
// size at or before that, so that the windows of a growing file meet where the file
// system's large pieces of page cache meet (a mapping that starts or ends inside one
// faults it in twice): about 8% fewer faults than mappings from the page of the data's end.
int64_t WindowMapStart(int64_t window_start) {
  return window_start - window_start % int64_t(kMapWindowSize);
}

void DropWindow(TFile& file) {
  if (file.Window != nullptr) {
    munmap(file.Inside->window_room, file.Inside->window_room_length);
    file.Inside->window_room = nullptr;
    file.Inside->window_room_length = 0;
    file.Inside->window_map_end = 0;
  }
  file.Window = nullptr;
  file.WindowStart = 0;
  file.WindowEnd = 0;
}

void DropReadMap(TFile& file) {
  if (file.Inside == nullptr || file.Inside->read_map == nullptr) return;
  munmap(const_cast<uint8_t*>(file.Inside->read_map), size_t(file.Inside->read_map_length));
  file.Inside->read_map = nullptr;
  file.Inside->read_map_length = 0;
}

// Smaller files are read through the system: a mapping costs more than it saves.
constexpr int64_t kReadMapMinimum = 256 * 1024;

// Maps the file's readable bytes for reading when they reach past the mapping (and have
// at least doubled since it was made, so that a growing file is not mapped again for
// every read of a new record). False when the read is to go through the system.
bool ReadMapHolds(TFile& file, int64_t offset, uint32_t count) {
  TFileInside& inside = *file.Inside;
  const int64_t end = offset + int64_t(count);
  if (end <= inside.read_map_length) return true;
  if (ReadFunctionForTests != nullptr) return false;
  int64_t length = ReadableEnd(file);
  if (length == std::numeric_limits<int64_t>::max()) {
    struct stat info;
    if (fstat(file.Handle, &info) != 0) return false;
    length = int64_t(info.st_size);
  }
  if (end > length || length < kReadMapMinimum || length < 2 * inside.read_map_length) {
    return false;
  }
  DropReadMap(file);
  void* map = mmap(nullptr, size_t(length), PROT_READ, MAP_SHARED, file.Handle, 0);
  if (map == MAP_FAILED) return false;
  inside.read_map = static_cast<const uint8_t*>(map);
  inside.read_map_length = length;
  return true;
}

void DropReadAhead(TFile& file) {
  if (file.Inside != nullptr) file.Inside->read_ahead_length = 0;
  file.ReadBlock = nullptr;
  file.ReadBlockStart = 0;
  file.ReadBlockEnd = 0;
}

// The largest file the process may write (RLIMIT_FSIZE), or the largest offset.
int64_t FileSizeLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < rlim_t(std::numeric_limits<off_t>::max())) {
    return int64_t(limit.rlim_cur);
  }
  return std::numeric_limits<off_t>::max();
}

constexpr uint16_t kNotReserved = 0xFFFF;  // reservation unsupported: write through the system

// Reserves disk space from `from` up to at least `need_end`, a step ahead when there is
// room, and extends the file over it. 0, a status, or kNotReserved.
uint16_t Reserve(TFile& file, int64_t from, int64_t need_end) {
  TFileInside& inside = *file.Inside;
  const int64_t limit = FileSizeLimit();
  if (need_end > limit) return kDiskFull;
  constexpr int64_t kSmallestStep = 1024 * 1024;
  // 64 bytes ahead per byte held: a new table's first step is the smallest, its second is
  // the largest. Every reservation while the mapped pages are being written costs their
  // faults dearly (the pages after it come in smaller pieces: 8 MiB steps take twice the
  // faults of one 32 MiB step), so a growing table reaches the largest step at once.
  constexpr int64_t kStepPerFileByte = 64;
  const int64_t largest = std::max<int64_t>(ReserveAheadStep, 0);
  const int64_t by_size =
      file.DataEnd < largest / kStepPerFileByte ? kStepPerFileByte * file.DataEnd : largest;
  int64_t step = std::min(largest, std::max(kSmallestStep, by_size));
  // A shared file's tail is read back by the count of every other opener while it lasts.
  constexpr int64_t kSharedStep = 256 * 1024;
  if (inside.shared) step = kSharedStep;
  int64_t want = PageCeil(need_end + step);
  if (want > limit) want = limit;
  int result = AllocateCall(file.Handle, FALLOC_FL_KEEP_SIZE, from, want - from);
  if (result != 0 && (errno == ENOSPC || errno == EDQUOT) && want > PageCeil(need_end)) {
    // Near a full disk: the exact room is still worth having.
    want = std::min(PageCeil(need_end), limit);
    result = AllocateCall(file.Handle, FALLOC_FL_KEEP_SIZE, from, want - from);
  }
  if (result != 0) {
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
      inside.can_map = false;
      return kNotReserved;
    }
    return StatusFromErrno(errno, kWriteFault);
  }
  struct stat info;
  if (fstat(file.Handle, &info) != 0) return StatusFromErrno(errno, kWriteFault);
  if (int64_t(info.st_size) > inside.reserved_end) {
    inside.zeroed_end = std::max(inside.zeroed_end, PageCeil(int64_t(info.st_size)));
  }
  if (want > int64_t(info.st_size) && TruncateCall(file.Handle, want) != 0) {
    return StatusFromErrno(errno, kWriteFault);
  }
  inside.reserved_end = std::max<int64_t>(want, info.st_size);
  inside.reserved_from = std::min(inside.reserved_from, from);
  return 0;
}

// Never written: the zeros FillWithZeros writes, named once per piece of a call.
constexpr size_t kZeroPiece = 64 * 1024;
constexpr int kZeroPiecesPerCall = 16;
uint8_t zero_piece[kZeroPiece];

// Writes zeros over [from, to) of the reserved tail past the file's own bytes, which holds
// zeros already, so no byte changes. A page first stored into through a mapping of
// reserved space takes a fault that reads it in (as zeros) a small piece at a time; a
// write brings the pages into the page cache in large pieces, and the stores then find
// them there. Only a speed-up: a failure leaves the stores as they were.
void FillWithZeros(const TFile& file, int64_t from, int64_t to) {
  while (from < to) {
    iovec pieces[kZeroPiecesPerCall];
    int count = 0;
    for (int64_t at = from; count < kZeroPiecesPerCall && at < to; ++count) {
      const size_t length = size_t(std::min<int64_t>(to - at, int64_t(kZeroPiece)));
      pieces[count] = {zero_piece, length};
      at += int64_t(length);
    }
    const ssize_t written = pwritev(file.Handle, pieces, count, off_t(from));
    if (written <= 0) return;
    from += written;
  }
}

// The window's end for a write up to need_end: the reserved tail is written with zeros
// past it by a piece as large as the data (at least 64 KiB), up to the mapping's end. A
// small table then writes few more zeros than it has data. The pieces end at multiples of
// 64 KiB (the mapping's last page, a page past the window's size, gets its zeros when a
// write reaches it), so that the next one starts where the page cache's large pieces can.
int64_t ZeroAhead(TFile& file, int64_t need_end) {
  TFileInside& inside = *file.Inside;
  constexpr int64_t kLeastZeroPiece = 64 * 1024;
  const int64_t piece = std::max(kLeastZeroPiece, file.DataEnd);
  const int64_t reach = std::min(inside.window_map_end, need_end + piece);
  // Inside the mapping, which ends inside the file and the size limit.
  const int64_t to = std::min(inside.window_map_end,
                              std::max(PageCeil(need_end), reach - reach % kLeastZeroPiece));
  // Never over the data: a write through the system (a large one, say) may have put data
  // past the zeros.
  const int64_t from = std::max(inside.zeroed_end, PageCeil(file.DataEnd));
  if (from < to) FillWithZeros(file, from, to);
  inside.zeroed_end = std::max(inside.zeroed_end, to);
  return std::min(inside.window_map_end, std::max(inside.zeroed_end, need_end));
}

// A shared mapping of the file's bytes from `offset` (a multiple of the page size) at an
// address that is a multiple of 2 MiB, or MAP_FAILED. A store's fault then maps the whole
// large piece of page cache it lands in (the pieces are aligned in the file as in memory
// and never cross the 2 MiB of one page table), instead of one page per fault wherever the
// mapping happened to straddle a page table: about eight times fewer faults. The mapping
// lies in `room`, addresses reserved without access or memory that stay around it until
// both go in one call (cutting them back would cost two calls more per window).
void* MapAligned(int fd, int64_t offset, size_t length, void*& room, size_t& room_length) {
  constexpr size_t kAlign = 2 * 1024 * 1024;
  room_length = length + kAlign;
  room = mmap(nullptr, room_length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
              -1, 0);
  if (room != MAP_FAILED) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(room);
    const uintptr_t aligned = (base + kAlign - 1) & ~uintptr_t(kAlign - 1);
    void* map = mmap(reinterpret_cast<void*>(aligned), length, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_FIXED, fd, off_t(offset));
    if (map != MAP_FAILED) return map;
    munmap(room, room_length);
  }
  room = nullptr;
  room_length = 0;
  return MAP_FAILED;
}

// Maps a new window from the position on that takes a write up to write_end. 0, a status
// (nothing written), or kNotReserved (write through the system).
uint16_t MapWindow(TFile& file, int64_t write_end) {
  TFileInside& inside = *file.Inside;
  const int64_t start = PageFloor(file.Position);
  if (write_end > inside.reserved_end || start < inside.reserved_from) {
    // From the window's start: a hole in a sparse file below the end gets its blocks too.
    if (const uint16_t status = Reserve(file, start, write_end)) return status;
  }
  DropWindow(file);
  // The read-ahead block never holds bytes of the window, which change without a call.
  DropReadAhead(file);
  // Only the window's own bytes are stored through it; the bytes mapped before them are
  // the file's data (or a hole) and are never touched, so they add no resident pages.
  // A page past the window's size: the record that crosses its end still fits, so a
  // growing file maps each window once rather than again for that record.
  const int64_t map_start = WindowMapStart(file.Position);
  const int64_t end = std::min(
      std::max(map_start + int64_t(kMapWindowSize) + PageSize(), PageCeil(write_end)),
      inside.reserved_end);
  void* map = MapAligned(file.Handle, map_start, size_t(end - map_start), inside.window_room,
                         inside.window_room_length);
  if (map == MAP_FAILED) return kNotReserved;
  file.Window = static_cast<uint8_t*>(map) + (file.Position - map_start);
  file.WindowStart = file.Position;
  inside.window_map_end = end;
  return 0;
}

// Makes the window take a write of count bytes at the position, which extends the file's
// data: past the zeros of the window's mapping, more zeros; past the mapping, a new window.
// 0, a status (nothing written), or kNotReserved (write through the system).
uint16_t OpenWindowFor(TFile& file, uint32_t count) {
  const int64_t write_end = file.Position + int64_t(count);
  if (file.Window == nullptr || file.Position < file.WindowStart ||
      write_end > file.Inside->window_map_end) {
    if (const uint16_t status = MapWindow(file, write_end)) return status;
  }
  file.WindowEnd = ZeroAhead(file, write_end);
  // A write that starts over the data's last bytes (the end marker) finds its first byte
  // zero: the store puts that byte last, so a record it stores that a kill cuts short
  // starts with a zero byte, as one past the data does, and not with the marker.
  if (file.Position < file.DataEnd) {
    file.Window[file.Position - file.WindowStart] = 0;
    std::atomic_thread_fence(std::memory_order_release);
  }
  return 0;
}

// Unmaps and cuts a file that grew through a reservation back to its data.
uint16_t ReleaseReservation(TFile& file) {
  DropWindow(file);
  DropReadMap(file);
  if (file.Inside == nullptr || (file.Inside->reserved_end == 0 && !file.Inside->cut_due)) return 0;
  file.Inside->reserved_end = 0;
  file.Inside->reserved_from = std::numeric_limits<int64_t>::max();
  file.Inside->zeroed_end = 0;
  file.Inside->cut_due = false;
  if (TruncateCall(file.Handle, file.DataEnd) != 0) return StatusFromErrno(errno, kWriteFault);
  return 0;
}

void FreeInside(TFile& file) {
  DropReadAhead(file);
  DropReadMap(file);
  if (file.Inside == nullptr) return;
  delete[] file.Inside->read_ahead;
  delete file.Inside;
  file.Inside = nullptr;
}

// Positions past this point cannot be reached by a read or write of count bytes.
bool RangeFits(int64_t position, uint32_t count) {
  return position <= std::numeric_limits<off_t>::max() - int64_t(count);
}

// --- Case of file names -------------------------------------------------------------

bool EntryExists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

}  // namespace

bool PathExistsExactly(const std::string& path) { return EntryExists(path); }

namespace {

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpperChar(a[i]) != UpperChar(b[i])) return false;
  }
  return true;
}

// The entry of `dir` that matches `name` ignoring case, the first in byte order; empty
// when there is none.
std::string FindIgnoringCase(const std::string& dir, std::string_view name) {
  std::string found;
  DIR* stream = opendir(dir.empty() ? "." : dir.c_str());
  if (stream == nullptr) return found;
  while (const dirent* entry = readdir(stream)) {
    const std::string_view candidate = entry->d_name;
    if (candidate == "." || candidate == "..") continue;
    if (SameIgnoringCase(candidate, name) && (found.empty() || candidate < found)) {
      found = candidate;
    }
  }
  closedir(stream);
  return found;
}

// The path with each component that does not exist as written replaced by an existing
// entry that differs only in case. With keep_last the last component stays as given
// (it names a file still to be created). Resolution stops at the first component that
// has no match at all; the rest is kept as written, so the open reports the failure.
std::string ResolveCase(const std::string& path, bool keep_last) {
  if (EntryExists(path)) return path;
  std::string result;
  size_t start = 0;
  if (!path.empty() && path[0] == '/') {
    result = "/";
    start = 1;
  }
  bool resolving = true;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view component(path.data() + start, end - start);
    const bool last = end == path.size();
    const std::string dir = result;
    std::string piece(component);
    if (resolving && !component.empty() && component != "." && component != ".." &&
        !(last && keep_last) && !EntryExists(dir + piece)) {
      std::string match = FindIgnoringCase(dir, component);
      if (match.empty()) {
        resolving = false;
      } else {
        piece = std::move(match);
      }
    }
    result += piece;
    if (!last) result += '/';
    start = end + 1;
  }
  return result;
}

// ENOENT means a missing file when the directory part exists, a missing path otherwise.
uint16_t MissingStatus(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return kFileNotFound;
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  struct stat info;
  if (stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return kFileNotFound;
  return kPathNotFound;
}

uint16_t OpenFailure(int error, const std::string& path) {
  if (error == ENOENT) return MissingStatus(path);
  return StatusFromErrno(error, kReadFault);
}

// --- Opening ------------------------------------------------------------------------

// Classic fcntl locks belong to the process and vanish when any descriptor of the file is
// closed; open-file-description locks belong to this open file, as Windows locks do, and
// two opens in one process exclude each other like two processes.
int SetRangeLock(int fd, short type, int64_t offset, int64_t length) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = off_t(offset);
  lock.l_len = off_t(length);
  lock.l_pid = 0;
  while (ControlCall(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Whether an open file other than this one holds a lock on the byte. F_OFD_GETLK asks
// without taking anything, so it works on a descriptor that may only read.
bool OtherOpenerHolds(int fd, int64_t offset, int& error) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = off_t(offset);
  lock.l_len = 1;
  lock.l_pid = 0;
  error = 0;
  while (fcntl(fd, F_OFD_GETLK, &lock) != 0) {
    if (errno != EINTR) {
      error = errno;
      return false;
    }
  }
  return lock.l_type != F_UNLCK;
}

uint16_t SharingStatus(int error) {
  if (error == EAGAIN || error == EACCES) return kSharingViolation;
  return StatusFromErrno(error, kReadFault);
}

// Takes the locks that stand for the sharing mode; 0 or the status. The descriptor is
// closed by the caller on failure, which drops whatever was taken.
//
// An exclusive opener that may write holds a write lock on kSharingLockOffset; every other
// opener a read lock there, so each excludes the other. A descriptor that may only read
// cannot hold a write lock, and read locks never conflict, so an exclusive opener of that
// kind announces itself with a read lock on the byte after it (kExclusiveReaderLockOffset)
// and then makes sure nobody else holds either byte; every other opener first takes its
// read lock on the sharing byte and then makes sure no exclusive reader is announced. Of
// two openers racing, at least one sees the other and is refused (possibly both: a
// sharing conflict either way), so two never get in.
uint16_t TakeSharingLock(int fd, bool exclusive, bool write_lock_possible) {
  int error = 0;
  if (exclusive && write_lock_possible) {
    error = SetRangeLock(fd, F_WRLCK, kSharingLockOffset, 1);
    return error == 0 ? 0 : SharingStatus(error);
  }
  if (exclusive) {
    error = SetRangeLock(fd, F_RDLCK, kExclusiveReaderLockOffset, 1);
    if (error != 0) return SharingStatus(error);
    for (const int64_t offset : {kSharingLockOffset, kExclusiveReaderLockOffset}) {
      if (OtherOpenerHolds(fd, offset, error)) return kSharingViolation;
      if (error != 0) return SharingStatus(error);
    }
    error = SetRangeLock(fd, F_RDLCK, kSharingLockOffset, 1);
    return error == 0 ? 0 : SharingStatus(error);
  }
  error = SetRangeLock(fd, F_RDLCK, kSharingLockOffset, 1);
  if (error != 0) return SharingStatus(error);
  if (OtherOpenerHolds(fd, kExclusiveReaderLockOffset, error)) return kSharingViolation;
  return error == 0 ? 0 : SharingStatus(error);
}

bool ValidMode(uint8_t mode) {
  return AccessOf(mode) <= kAccessReadWrite && SharingOf(mode) <= kSharingDenyNone;
}

bool WritableDenied(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// Binds an opened descriptor to the file: refuses what positional I/O cannot serve, takes
// the sharing lock, and gives an exclusively held file its inside (read-ahead, mapping).
// Closes the descriptor on failure.
uint16_t AdoptDescriptor(TFile& file, int fd, uint8_t mode, bool write_lock_possible) {
  struct stat info;
  if (fstat(fd, &info) != 0) {
    const int error = errno;
    close(fd);
    return StatusFromErrno(error, kReadFault);
  }
  // A directory, pipe or device is not a file of records: refuse it as Windows refuses
  // to open a directory.
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    return kAccessDenied;
  }
  const bool exclusive = SharingOf(mode) == kSharingExclusive;
  const uint16_t status = TakeSharingLock(fd, exclusive, write_lock_possible);
  if (status != 0) {
    close(fd);
    return status;
  }
  file.Handle = fd;
  file.Mode = mode;
  file.Position = 0;
  file.Window = nullptr;
  file.WindowStart = 0;
  file.WindowEnd = 0;
  file.DataEnd = int64_t(info.st_size);
  file.Inside = nullptr;
  file.ReadBlock = nullptr;
  file.ReadBlockStart = 0;
  file.ReadBlockEnd = 0;
  // Nobody else can see an exclusively held file, so it may read ahead and grow through a
  // mapping. A file open for shared use reads and writes every piece through the system.
  if (exclusive) {
    file.Inside = new (std::nothrow) TFileInside;
    if (file.Inside != nullptr) file.Inside->can_map = AccessOf(mode) != kAccessRead;
  }
  return 0;
}

// The name as a path the system can take, or a status when it names nothing.
uint16_t CheckedName(const TFile& file, std::string& path) {
  path = file.Name.str();
  if (path.empty() || path.find('\0') != std::string::npos) return kPathNotFound;
  return 0;
}

// Closes a file that is still open before its variable is reused. A failure of its close
// (the cut of a grown file) stays in the status rather than being lost.
void CloseIfOpen(TFile& file) {
  if (file.Handle >= 0) CloseFile(file);
}

}  // namespace

std::string ResolveFileName(std::string_view as_written, std::string_view upper_cased) {
  const std::string written(as_written);
  if (!written.empty() && EntryExists(written)) return written;
  const std::string upper(upper_cased);
  if (!upper.empty() && EntryExists(upper)) return upper;
  if (written.empty() || written.find('\0') != std::string::npos) return upper;
  std::string resolved = ResolveCase(written, false);
  return EntryExists(resolved) ? resolved : upper;
}

void AssignFile(TFile& file, std::string_view name) {
  if (name.size() > kMaxNameLength || name.find('\0') != std::string_view::npos) {
    file.Name.Assign("");
    return;
  }
  file.Name.Assign(name);
}

void ResetFile(TFile& file) {
  CloseIfOpen(file);
  const uint8_t mode = FileOpenMode;
  if (!ValidMode(mode)) return SetStatus(kInvalidAccessCode);
  std::string path;
  if (const uint16_t status = CheckedName(file, path)) return SetStatus(status);
  path = ResolveCase(path, false);

  // The write lock of an exclusive open needs a descriptor open for writing, and so does
  // a record lock, so every open asks for reading and writing and the routines keep to
  // the access that was asked for. Where writing is not permitted, a read-only open falls
  // back to a read-only descriptor; held exclusively it still keeps every other opener
  // out (see TakeSharingLock).
  int fd = open(path.c_str(), O_RDWR | kOpenFlags);
  bool write_lock_possible = true;
  if (fd < 0 && WritableDenied(errno) && AccessOf(mode) == kAccessRead) {
    fd = open(path.c_str(), O_RDONLY | kOpenFlags);
    write_lock_possible = false;
  }
  if (fd < 0) return SetStatus(OpenFailure(errno, path));
  if (const uint16_t status = AdoptDescriptor(file, fd, mode, write_lock_possible)) {
    SetStatus(status);
  }
}

void RewriteFile(TFile& file) {
  CloseIfOpen(file);
  // A create always reads and writes; only the sharing comes from FileOpenMode.
  const uint8_t mode = uint8_t((FileOpenMode & ~kAccessMask) | kAccessReadWrite);
  if (!ValidMode(mode)) return SetStatus(kInvalidAccessCode);
  std::string path;
  if (const uint16_t status = CheckedName(file, path)) return SetStatus(status);
  // An existing file of that name in another case is replaced, not joined by a second one.
  const std::string existing = ResolveCase(path, false);
  path = EntryExists(existing) ? existing : ResolveCase(path, true);

  // No O_TRUNC: the file is emptied only once the sharing lock is ours.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | kOpenFlags, kCreatePermissions);
  if (fd < 0) return SetStatus(OpenFailure(errno, path));
  if (const uint16_t status = AdoptDescriptor(file, fd, mode, true)) return SetStatus(status);
  if (TruncateCall(file.Handle, 0) != 0) {
    SetStatus(StatusFromErrno(errno, kWriteFault));
    CloseFile(file);
    return;
  }
  file.DataEnd = 0;
}

void SeekFile(TFile& file, int64_t offset) {
  if (file.Handle < 0) return SetStatus(kFileNotOpen);
  if (offset < 0) return SetStatus(kNegativeSeek);
  file.Position = offset;
}

void BlockRead(TFile& file, void* buffer, uint32_t count, uint32_t& transferred) {
  transferred = 0;
  if (file.Handle < 0) return SetStatus(kFileNotOpen);
  if (!CanRead(file)) return SetStatus(kAccessDenied);
  if (count == 0 || !RangeFits(file.Position, count)) return;
  // Reads see the window's stores: mapping and reads share the page cache.
  const int64_t readable = ReadableEnd(file);
  if (file.Position >= readable) return;
  if (int64_t(count) > readable - file.Position) count = uint32_t(readable - file.Position);
  // Only a file held exclusively: another opener of a shared one may cut it under the
  // mapping.
  const bool exclusive = file.Inside != nullptr && !file.Inside->shared;
  if (exclusive && ReadMapHolds(file, file.Position, count)) {
    std::memcpy(buffer, file.Inside->read_map + file.Position, count);
    transferred = count;
    file.Position += count;
    return;
  }
  const uint16_t status =
      ReadAll(file.Handle, static_cast<uint8_t*>(buffer), count, file.Position, transferred);
  file.Position += transferred;
  if (status != 0) SetStatus(status);
}

void BlockReadAhead(TFile& file, void* buffer, uint32_t count, uint32_t& transferred) {
  TFileInside* inside = file.Inside;
  if (file.Handle < 0 || !CanRead(file) || inside == nullptr || inside->shared || count == 0 ||
      count > kReadAheadSize / 2 || !RangeFits(file.Position, kReadAheadSize)) {
    return BlockRead(file, buffer, count, transferred);
  }
  const int64_t end = file.Position + int64_t(count);
  if (file.Position >= file.WindowStart && end <= file.WindowEnd && end <= file.DataEnd) {
    std::memcpy(buffer, file.Window + (file.Position - file.WindowStart), count);
    transferred = count;
    file.Position = end;
    return;
  }
  const int64_t offset_in_block = file.Position - inside->read_ahead_offset;
  if (inside->read_ahead_length == 0 || offset_in_block < 0 ||
      offset_in_block + int64_t(count) > int64_t(inside->read_ahead_length)) {
    if (inside->read_ahead == nullptr) {
      inside->read_ahead = new (std::nothrow) uint8_t[kReadAheadSize + kReadBlockSlack]();
      if (inside->read_ahead == nullptr) return BlockRead(file, buffer, count, transferred);
    }
    uint32_t want = kReadAheadSize;
    // The block stops short of the window and of a reserved tail.
    int64_t stop = ReadableEnd(file);
    if (file.Window != nullptr && file.Position < file.WindowEnd) {
      stop = std::min(stop, file.WindowStart);
    }
    if (stop - file.Position < int64_t(count)) return BlockRead(file, buffer, count, transferred);
    if (int64_t(want) > stop - file.Position) want = uint32_t(stop - file.Position);
    uint32_t got = 0;
    const uint16_t status = ReadAll(file.Handle, inside->read_ahead, want, file.Position, got);
    inside->read_ahead_offset = file.Position;
    inside->read_ahead_length = status == 0 ? got : 0;
    file.ReadBlock = status == 0 && got > 0 ? inside->read_ahead : nullptr;
    file.ReadBlockStart = file.Position;
    file.ReadBlockEnd = file.Position + int64_t(inside->read_ahead_length);
    if (status != 0) {
      transferred = 0;
      return SetStatus(status);
    }
  }
  const auto at = uint32_t(file.Position - inside->read_ahead_offset);
  transferred = count <= inside->read_ahead_length - at ? count : inside->read_ahead_length - at;
  std::memcpy(buffer, inside->read_ahead + at, transferred);
  file.Position += transferred;
}

void BlockRead(TFile& file, void* buffer, uint32_t count) {
  uint32_t transferred = 0;
  const bool was_open = file.Handle >= 0 && CanRead(file);
  BlockRead(file, buffer, count, transferred);
  if (was_open && transferred < count) SetStatus(kDiskReadError);
}

void BlockWriteAny(TFile& file, const void* buffer, uint32_t count) {
  if (file.Handle < 0) return SetStatus(kFileNotOpen);
  if (!CanWrite(file)) return SetStatus(kAccessDenied);
  if (count == 0) return;
  if (!RangeFits(file.Position, count)) return SetStatus(kDiskFull);
  DropReadAhead(file);  // the block would no longer be a copy of the file

  const int64_t write_end = file.Position + int64_t(count);
  // A write that grows the data goes through a window; one inside the data (a rewrite)
  // goes through the system, which is as safe and does not move the window around.
  if (file.Inside != nullptr && file.Inside->can_map && WriteFunctionForTests == nullptr &&
      write_end > file.DataEnd && count <= kMapWindowSize / 2) {
    const uint16_t status = OpenWindowFor(file, count);
    if (status == 0) return BlockWrite(file, buffer, count);
    // Nothing was written: a full disk or the size limit fails the write as a whole.
    if (status != kNotReserved) return SetStatus(status);
  }
  uint32_t written = 0;
  const uint16_t status =
      WriteAll(file.Handle, static_cast<const uint8_t*>(buffer), count, file.Position, written);
  file.Position += written;
  // Bytes of a failed write are not data: the close cuts them off again.
  if (file.Position > file.DataEnd) {
    if (status == 0) {
      file.DataEnd = file.Position;
    } else if (file.Inside != nullptr) {
      file.Inside->cut_due = true;
    }
  }
  if (status != 0) SetStatus(status);
}

int64_t FileSizeOf(TFile& file) {
  if (file.Handle < 0) {
    SetStatus(kFileNotOpen);
    return -1;
  }
  if (file.Inside != nullptr && file.Inside->reserved_end > 0) return file.DataEnd;
  struct stat info;
  if (fstat(file.Handle, &info) != 0) {
    SetStatus(StatusFromErrno(errno, kReadFault));
    return -1;
  }
  return int64_t(info.st_size);
}

void WriteGrowthThroughTheSystem(TFile& file) {
  if (file.Inside != nullptr) file.Inside->can_map = false;
}

bool HeldExclusivelyForWriting(const TFile& file) {
  return file.Handle >= 0 && SharingOf(file.Mode) == kSharingExclusive && CanWrite(file);
}

void TruncateFile(TFile& file, int64_t size) {
  if (file.Handle < 0) return SetStatus(kFileNotOpen);
  if (size < 0) return SetStatus(kNegativeSeek);
  if (!CanWrite(file)) return SetStatus(kAccessDenied);
  // A window past the new end would raise SIGBUS at its next store.
  DropWindow(file);
  DropReadAhead(file);
  DropReadMap(file);
  if (file.Inside != nullptr) {
    file.Inside->reserved_end = 0;
    file.Inside->reserved_from = std::numeric_limits<int64_t>::max();
    file.Inside->zeroed_end = 0;
    file.Inside->cut_due = false;
  }
  if (TruncateCall(file.Handle, size) != 0) return SetStatus(StatusFromErrno(errno, kWriteFault));
  file.DataEnd = size;
  if (file.Position > size) file.Position = size;
}

void RenameFile(std::string_view from, std::string_view to) {
  const std::string source = ResolveCase(std::string(from), false);
  const std::string existing = ResolveCase(std::string(to), false);
  const std::string target = EntryExists(existing) ? existing : ResolveCase(std::string(to), true);
  if (rename(source.c_str(), target.c_str()) != 0) SetStatus(OpenFailure(errno, source));
}

void EraseFile(std::string_view name) {
  const std::string path = ResolveCase(std::string(name), false);
  if (unlink(path.c_str()) != 0) SetStatus(OpenFailure(errno, path));
}

void CloseFile(TFile& file) {
  if (file.Handle < 0) return SetStatus(kFileNotOpen);
  const uint16_t cut_status = ReleaseReservation(file);
  FreeInside(file);
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  const int result = close(file.Handle);
  const int error = errno;
  file.Handle = -1;
  file.Position = 0;
  file.DataEnd = 0;
  if (cut_status != 0) return SetStatus(cut_status);
  if (result != 0 && error != EINTR) SetStatus(StatusFromErrno(error, kWriteFault));
}

bool StartHeldGrowth(TFile& file, int64_t data_end, uint32_t extra) {
  if (file.Handle < 0 || file.Inside != nullptr || !CanWrite(file) ||
      SharingOf(file.Mode) == kSharingExclusive || WriteFunctionForTests != nullptr) {
    return false;
  }
  struct stat info;
  if (fstat(file.Handle, &info) != 0) return false;
  const int64_t size = int64_t(info.st_size);
  if (size < data_end || size - data_end > int64_t(extra)) return false;
  auto* inside = new (std::nothrow) TFileInside;
  if (inside == nullptr) return false;
  // The caller's lock keeps every other writer off the end; what lies past data_end (an end
  // marker) goes first, so a record whose store a kill cut short starts with a zero byte.
  if (size > data_end && TruncateCall(file.Handle, data_end) != 0) {
    delete inside;
    return false;
  }
  inside->shared = true;
  file.Inside = inside;
  file.DataEnd = data_end;
  DropReadAhead(file);
  return true;
}

void EndWindow(TFile& file) { DropWindow(file); }

bool HeldGrowthOn(const TFile& file) { return file.Inside != nullptr && file.Inside->shared; }

uint16_t StopHeldGrowth(TFile& file) {
  if (!HeldGrowthOn(file)) return 0;
  const uint16_t status = ReleaseReservation(file);
  FreeInside(file);
  return status;
}

void PushPendingWrites(TFile& file) {
  if (file.Handle < 0) SetStatus(kFileNotOpen);
}

uint16_t FlushFileToDisk(TFile& file) {
  if (file.Handle < 0) return kFileNotOpen;
  // fsync writes back the dirty pages of the window too: they are the file's own pages.
  if (SyncCall(file.Handle) != 0) return StatusFromErrno(errno, kWriteFault);
  return 0;
}

uint16_t FlushPathToDisk(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return StatusFromErrno(errno, kWriteFault);
  const int result = SyncCall(fd);
  const int error = errno;
  close(fd);
  return result != 0 ? StatusFromErrno(error, kWriteFault) : 0;
}

uint16_t FlushDataToDisk(int handle) {
  if (handle < 0) return kFileNotOpen;
  const int result = SyncFunctionForTests != nullptr ? SyncFunctionForTests(handle)
                                                     : fdatasync(handle);
  return result != 0 ? StatusFromErrno(errno, kWriteFault) : 0;
}

uint16_t IOResult() {
  const uint16_t status = io_status;
  io_status = 0;
  return status;
}

void CheckIOResult() {
  const uint16_t status = IOResult();
  if (status != 0) throw EInOutError(status, InOutErrorMessage(status));
}

std::string InOutErrorMessage(int code) {
  switch (code) {
    case 2:
      return "File not found";
    case 3:
      return "Invalid filename";
    case 4:
      return "Too many open files";
    case 5:
      return "File access denied";
    case 100:
      return "Read beyond end of file";
    case 101:
      return "Disk full";
    case 106:
      return "Invalid numeric input";
    default:
      return "I/O error " + std::to_string(code);
  }
}

namespace {

uint16_t LockStatus(int error) {
  if (error == EAGAIN || error == EACCES) return kLockViolation;
  return StatusFromErrno(error, kGeneralFailure);
}

}  // namespace

namespace {

// A range the system can name: it must not start below 0 nor end past INT64_MAX.
bool LockRangeFits(int64_t offset, int64_t length) {
  return offset >= 0 && length >= 0 && length - 1 <= INT64_MAX - offset;
}

}  // namespace

uint16_t LockFileRange64(int handle, int64_t offset, int64_t length) {
  if (handle < 0) return kInvalidHandle;
  // POSIX reads a length of 0 as "to the end of every possible file", which would cover
  // the sharing byte; an empty range locks nothing.
  if (length == 0) return 0;
  if (!LockRangeFits(offset, length)) return kSystemInvalidParameter;
  int error = SetRangeLock(handle, F_WRLCK, offset, length);
  // A file that could only be opened for reading cannot hold a write lock; a read lock
  // still keeps every writer's lock out of the range.
  if (error == EBADF) {
    const int flags = ControlCall(handle, F_GETFL, nullptr);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
      error = SetRangeLock(handle, F_RDLCK, offset, length);
    }
  }
  return error == 0 ? 0 : LockStatus(error);
}

uint16_t UnlockFileRange64(int handle, int64_t offset, int64_t length) {
  if (handle < 0) return kInvalidHandle;
  if (length == 0) return 0;
  if (!LockRangeFits(offset, length)) return kSystemInvalidParameter;
  const int error = SetRangeLock(handle, F_UNLCK, offset, length);
  return error == 0 ? 0 : LockStatus(error);
}

uint16_t LockFileRange(int handle, uint32_t offset, uint32_t length) {
  return LockFileRange64(handle, offset, length);
}

uint16_t UnlockFileRange(int handle, uint32_t offset, uint32_t length) {
  return UnlockFileRange64(handle, offset, length);
}

uint8_t* MapFileHead(int handle, uint32_t length) {
  if (handle < 0 || length == 0) return nullptr;
  struct stat info;
  // A page wholly past the end of the file would fault on the first store.
  if (fstat(handle, &info) != 0 || info.st_size < off_t(length)) return nullptr;
  void* head = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, handle, 0);
  return head == MAP_FAILED ? nullptr : static_cast<uint8_t*>(head);
}

void UnmapFileHead(uint8_t* head, uint32_t length) {
  if (head != nullptr) munmap(head, length);
}

bool QueryFileRangeLock(int handle, int64_t offset, int64_t length, THeldRange& held) {
  if (handle < 0 || length <= 0 || !LockRangeFits(offset, length)) return false;
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = off_t(offset);
  lock.l_len = off_t(length);
  lock.l_pid = 0;
  if (fcntl(handle, F_OFD_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return false;
  held.Offset = int64_t(lock.l_start);
  // Length 0 means "to the end of every possible file".
  held.Length = lock.l_len == 0 ? INT64_MAX - int64_t(lock.l_start) + 1 : int64_t(lock.l_len);
  held.Write = lock.l_type == F_WRLCK;
  return true;
}

}  // namespace zorva
