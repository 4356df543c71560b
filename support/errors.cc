/*
 * Turns a status code and a context string into the library's shared error state, then acts on it
 * in one place. Control runs from ReportError through ApplyErrorPolicy to one of three ends: the
 * installed handler, a thrown exception, or a notice followed by a halt. The steps talk through
 * the global variables of the header rather than through arguments, so the code and context must
 * be stored before the policy runs. Taking the context also empties it, which is why each path
 * takes it just once.
 */
#include "support/errors.h"

#include <charconv>

#include "support/platform.h"
#include "support/short_string.h"

namespace zorva {
namespace {

constexpr uint16_t kNoticeIconError = 16;
constexpr char kHaltCaption[] = "Program halted.";
constexpr char kLineBreak[] = "\r\n";
constexpr size_t kNoticeTextLimit = 255;

// Texts are string literals, so a pointer handed out by MessageText stays valid for the whole run
// and needs no freeing.
struct MessageEntry {
  uint16_t code;
  const char* text;
};

// Sorted by code. Three texts end in a blank (227, 228, 1103): callers compare them whole.
constexpr MessageEntry kMessages[] = {
    {1, "Invalid DOS function code"},
    {2, "File not found"},
    {3, "Path not found"},
    {4, "Too many open files"},
    {5, "File access denied"},
    {6, "Invalid file handle"},
    {8, "Not enough memory"},
    {9, "Memory block address invalid"},
    {10, "Environment invalid"},
    {11, "Format invalid"},
    {12, "Invalid file access code"},
    {13, "Data invalid"},
    {14, "Unknown unit"},
    {15, "Invalid drive number"},
    {16, "Cannot remove current directory"},
    {17, "Cannot rename across drives"},
    {18, "Too many open files"},
    {19, "Disk write-protected"},
    {20, "Unknown unit"},
    {21, "Drive not ready"},
    {22, "Unknown command"},
    {23, "CRC error in data"},
    {24, "Bad drive request structure length"},
    {25, "Disk seek error"},
    {26, "Unknown media type"},
    {27, "Disk sector not found"},
    {28, "Printer out of paper"},
    {29, "Device write fault"},
    {30, "Device read fault"},
    {31, "General failure"},
    {32, "File sharing violation"},
    {33, "File lock violation"},
    {34, "Disk change invalid"},
    {35, "File Control Block unavailable"},
    {36, "File sharing buffer overflow"},
    {50, "Unsupported network request"},
    {51, "Remote machine not listening"},
    {52, "Duplicate name on network"},
    {53, "Network name not found"},
    {54, "Network busy"},
    {55, "Device no longer exists on network"},
    {56, "Net-Bios command limit exceeded"},
    {57, "Error in network adapter hardware"},
    {58, "Incorrect response from network"},
    {59, "Unexpected network error"},
    {60, "Remote adapter incompatible"},
    {100, "Disk read error"},
    {101, "Disk write error (probable cause: Disk Full)."},
    {102, "File not assigned"},
    {103, "File not open"},
    {104, "File not open for input"},
    {105, "File not open for output"},
    {106, "Invalid numeric format"},
    {150, "Disk write-protected"},
    {151, "Unknown unit"},
    {152, "Drive not ready"},
    {153, "Unknown command"},
    {154, "CRC error in data"},
    {155, "Bad drive request structure length"},
    {156, "Disk seek error"},
    {157, "Unknown media type"},
    {158, "Disk sector not found"},
    {159, "Printer out of paper"},
    {160, "Device write fault"},
    {161, "Device read fault"},
    {162, "File sharing violation"},
    {200, "Division by zero error"},
    {201, "Range check error"},
    {202, "Stack overflow error"},
    {203, "Heap overflow error"},
    {204, "Invalid pointer operation"},
    {205, "Floating point overflow"},
    {206, "Floating point underflow"},
    {207, "Invalid floating point operation"},
    {208, "Overlay-manager not installed"},
    {209, "Overlay file read error"},
    {210, "Not a dBASE data file"},
    {211, "Invalid database field type encountered"},
    {212, "Request beyond range"},
    {213, "End of file found unexpectedly"},
    {214, "File already in use"},
    {215, "No database in use"},
    {216, "GP Fault"},
    {217, "Insufficient memory"},
    {218, "Invalid pointer specified"},
    {219, "Cannot duplicate file handle"},
    {220, "Invalid parameter"},
    {221, "Index file not open"},
    {222, "Corrupted index file"},
    {223, "Index version mismatch"},
    {224, "Cyclical relationship detected"},
    {225, "Exclusive Use() required"},
    {226, "BROWSE not active"},
    {227, "Insufficient disk space "},
    {228, "Unbalanced Push/Pop operation "},
    {229, "dBASE IV memo files not supported"},
    {230, "No dBASE memory variables loaded"},
    {231, "Screen library not open"},
    {239, "Missing colon in time"},
    {240, "Non-numeric character in time"},
    {241, "Invalid time specified"},
    {242, "Negative time specified"},
    {243, "TimeDiff result negative"},
    {254, "Zorva internal error"},
    {266, "Invalid size"},
    {1003, "Invalid memo address"},
    {1004, "Disk full"},
    {1005, "Memo file write error"},
    {1007, "Memo file is already open"},
    {1012, "Insufficient disk space to pack memo file"},
    {1017, "Cannot lock memo file"},
    {1018, "Cannot unlock memo file"},
    {1019, "Invalid memo operation: database not open or no memo field in database"},
    {1100, "Not a valid operation on Linked List"},
    {1101, "Virtual File Manager Unit not Linked in"},
    {1102, "Virtual File Memory Management Error"},
    {1103, "Invalid Operation "},
    {1200, "Record not locked"},
    {1201, "File not locked"},
    {1202,
     "Semaphore file error. Possible solutions: log into network or load SHARE.EXE before "
     "running Windows"},
    {1300, "File format not supported"},
};

// Both bounds are inclusive and fill the gap between table codes 1202 and 1300, so no table entry
// is hidden by the range.
constexpr uint16_t kFirstNetworkCode = 1203;
constexpr uint16_t kLastNetworkCode = 1299;
constexpr char kNetworkMessage[] = "Network Error";
constexpr char kUndefinedMessage[] = "Undefined error";

// Never returns null: 1250 gives the network text, 2 is found in the table, and 7, which has no
// entry, falls through to the undefined text.
const char* MessageText(uint16_t code) {
  if (code >= kFirstNetworkCode && code <= kLastNetworkCode) return kNetworkMessage;
  for (const MessageEntry& entry : kMessages) {
    if (entry.code == code) return entry.text;
  }
  return kUndefinedMessage;
}

}  // namespace

// With AutoReport off this only records, and a later report overwrites the code and context. A
// caller may then run ApplyErrorPolicy itself to act on what was stored.
void ReportError(uint16_t code, const std::string& context) {
  ++ReportsMade;
  DbStatus = code;
  PendingErrorCode = code;
  ErrorContext = context;
  if (AutoReport) ApplyErrorPolicy();
}

void ApplyErrorPolicy() {
  // Errors reported while the halt's shutdown runs must not show a second notice.
  if (ProgramHalted) return;
  // Set again because the policy can run apart from ReportError, after TakeErrorContext has
  // already zeroed the pending code.
  PendingErrorCode = DbStatus;
  // A handler replaces everything below, and is called even when the status is 0. The context is
  // left in place for it to take.
  if (ErrorHandler != nullptr) {
    ErrorHandler();
    return;
  }
  if (DbStatus == 0) return;
  const std::string message = ErrorMessage(DbStatus);
  // The context is consumed before the throw, while DbStatus keeps the code for whoever catches
  // the exception.
  if (RaiseOnError) RaiseZorvaError(message + kLineBreak + TakeErrorContext());
  std::string text = message + kLineBreak + TakeErrorContext();
  // Code 2 yields "Error # 2 (File not found)", 26 characters, plus 2 for the line break, which
  // leaves 227 for the context; the excess is cut from the context's end.
  if (text.size() > kNoticeTextLimit) text.resize(kNoticeTextLimit);
  ShowMessageBox(text, kHaltCaption, kNoticeIconError);
  // Must be set before the halt begins, since the closing work may report errors of its own and
  // the check at the top relies on this flag.
  ProgramHalted = true;
  if (ShutdownRunning) {
    DeferredHaltCode = DbStatus;
    return;
  }
  HaltProgram(DbStatus);
}

// Code 0 means no error and gives an empty string.
std::string ErrorMessage(uint16_t code) {
  if (code == 0) return {};
  char digits[8];
  // A 16-bit code has at most five digits, so the buffer always suffices. No terminator is
  // written, hence the append by pointer range.
  const auto converted = std::to_chars(digits, digits + sizeof digits, code);
  std::string result = "Error # ";
  result.append(digits, converted.ptr);
  result += " (";
  result += MessageText(code);
  result += ')';
  return result;
}

std::string TakeErrorContext() {
  std::string context = std::move(ErrorContext);
  // A moved-from string has an unspecified value, so it is emptied explicitly. DbStatus is
  // deliberately untouched here.
  ErrorContext.clear();
  PendingErrorCode = 0;
  return context;
}

void RaiseZorvaError(const std::string& message) { throw EZorvaError(message); }

uint16_t ShowMessageBox(const std::string& text, const std::string& caption, uint16_t flags) {
  // Both texts are counted strings of at most 255 characters, handed over in
  // zero-terminated form, so an embedded NUL ends them.
  const auto zero_terminated = [](const std::string& full) {
    const ShortString<255> counted(full);
    // Without a NUL, find returns npos and the whole view is kept. The result is copied into a
    // string because the view points into a local that ends with the lambda.
    return std::string(counted.view().substr(0, counted.view().find('\0')));
  };
  // An emptied notice hook must not lose the report: fall back to stderr.
  const TNoticeFunction notice = Notice != nullptr ? Notice : StderrNotice;
  return notice(zero_terminated(text), zero_terminated(caption), flags);
}

}  // namespace zorva
