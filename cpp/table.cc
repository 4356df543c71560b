/*
 * Implements the C++ table on top of the engine's commands, which work on one selected area and
 * report through DbStatus. A table owns one work area, known by its number and slot pointer, and
 * its calls check that pair, select the area for their duration and turn a recorded failure into
 * an exception. Field names become cached numbers, values are read from the typed buffer or from
 * field text, and writes go through field text. Changes to a shared table borrow a lock when none
 * is held. A table must be used on the thread that opened it.
 */
#include "cpp/table.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "dbf4/create.h"
#include "dbf4/field_types.h"
#include "dbf4/fields.h"
#include "dbf4/number_text.h"
#include "dbflow/append.h"
#include "dbflow/areas.h"
#include "dbflow/close.h"
#include "dbflow/edit.h"
#include "dbflow/field_access.h"
#include "dbflow/field_nulls.h"
#include "dbflow/locks.h"
#include "dbflow/memo_fields.h"
#include "dbflow/navigation.h"
#include "dbflow/use.h"
#include "dbindex/engine.h"
#include "dbindex/filter.h"
#include "dbindex/order_commands.h"
#include "support/error_codes.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/settings.h"
#include "support/strings.h"

namespace zorva {
namespace {

constexpr uint8_t kOpenModeReadShared = 64;     // read access, deny none
constexpr uint8_t kOpenModeReadExclusive = 16;  // read access, deny all
// Whole numbers a double holds exactly: a field with decimals stores its value as one.
constexpr int64_t kLargestExactInteger = int64_t(1) << 53;
// Bytes of a value repeated in an error message; the rest is cut, so a long text cannot flood it.
constexpr size_t kQuotedTextLimit = 64;

// Returns a view into the caller's text, which must outlive it. In "AB  " the last non-blank is at
// 1, so two characters remain; text of blanks only gives an empty view.
std::string_view TrimmedRight(std::string_view text) {
  const size_t end = text.find_last_not_of(' ');
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return TrimmedRight(text.substr(first));
}

std::string Quoted(std::string_view text) {
  return "\"" + std::string(text.substr(0, kQuotedTextLimit)) + "\"";
}


// The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
// of room.
std::string NumberText(int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  return std::string(digits, result.ptr);
}

// Dereferences without a check: the area must be open, which callers make sure of through
// CheckOpen or FieldNumber.
TWorkArea& AreaOf(uint8_t area) { return *WorkAreas[area]; }

// Runs a command on the current record; a shared table holding no lock takes the record's
// lock for it.
template <typename Command>
void UnderRecordLock(bool take_lock, std::chrono::milliseconds timeout, const EngineCall& call,
                     Command command) {
  // Without a lock to take, the command runs directly: the table is exclusive, or the caller's own
  // lock is in force and must outlast the command.
  if (!take_lock) {
    command();
    call.Check();
    return;
  }
  // The number is kept because the command may move the record pointer, and the unlock must name
  // the record that was locked.
  const int32_t record = RecNo();
  call.Check();
  {
    // The block limits the table's timeout to the lock attempt; the command and the unlock run
    // with the caller's setting again.
    ScopedSetting<uint32_t> wait(LockTimeout, uint32_t(timeout.count()));
    if (!RLock(record)) call.Check();
  }
  command();
  // Status and context are taken before UnlockRec, which is an engine command too and could
  // overwrite them. The lock is given back first, then the command's failure is thrown.
  const uint16_t status = DbStatus;
  std::string context = status != 0 ? TakeErrorContext() : std::string();
  UnlockRec(record);
  if (status != 0) ThrowError(status, context);
}

}  // namespace

Table::Table(const std::string& path, const OpenOptions& options) { Open(path, options); }

// Finds a free work area, builds the text of a Use command, runs it under temporary settings and
// then records where each field's slot lies in the typed buffer.
void Table::Open(const std::string& path, const OpenOptions& options) {
  StartEngine();
  owner_ = std::this_thread::get_id();
  uint8_t free_area = 0;
  // Takes the lowest free area: with 1 and 2 in use it stops at 3. Area 0 is not tried, because 0
  // stands for "none" here and for "closed" in area_.
  for (uint8_t n = 1; n <= UserAreaCount && free_area == 0; ++n) {
    if (WorkAreas[n] == nullptr) free_area = n;
  }
  if (free_area == 0) ThrowError(kTooManyOpenFiles, "No free work area for " + path + " [Table]");

  // For path t.dbf, exclusive, with alias T, the command becomes "t.dbf EXCLUSIVE ALIAS T".
  std::string command = path;
  if (options.exclusive) command += " EXCLUSIVE";
  if (!options.alias.empty()) command += " ALIAS " + options.alias;
  EngineCall call(free_area);
  ScopedSetting<uint8_t> layout(LockLayout, options.lock_layout);
  // Without read_only the setting is given its own value, so a mode forced by the host stays in
  // force.
  ScopedSetting<uint16_t> open_mode(
      ForcedOpenMode, options.read_only
                          ? (options.exclusive ? kOpenModeReadExclusive : kOpenModeReadShared)
                          : ForcedOpenMode);
  try {
    Use(command, nullptr, 0);
  } catch (const EInOutError& error) {
    // The raw reads of an open raise the system's failure instead of reporting it.
    ThrowError(uint16_t(error.ErrorCode), std::string(error.what()) + ": " + path + " [Table]");
  }
  call.Check();
  // A Use that records no status may still leave the area empty; without this test the lines below
  // would dereference a null slot.
  if (WorkAreas[free_area] == nullptr) {
    ThrowError(kFileNotOpen, "The table did not open: " + path + " [Table]");
  }
  // Set only after every check of the open has passed, so a refused open never leaves the object
  // claiming an area. The slot pointer later tells this opening from another table in the same
  // area.
  area_ = free_area;
  slot_ = WorkAreas[free_area];
  path_ = path;
  const TDbfTable& table = WorkAreas[free_area]->Table;
  // Slots follow the flag slot without gaps, in field order. With slot sizes 4 and 8, the first
  // three fields start at kFlagSlotSize, then 4 and 12 bytes further. Field n is slots_[n - 1].
  uint16_t offset = kFlagSlotSize;
  for (int i = 0; i < table.FieldCount; ++i) {
    const TBufferSlot slot = FieldSlot(table, i);
    slots_.emplace_back(offset, uint8_t(slot.Kind));
    offset = uint16_t(offset + slot.Size);
  }
  lock_timeout_ = options.lock_timeout;
}

// Checks the field list, creates the file through a scratch table, then opens it like any other.
// Bad field counts and overlong names are refused before anything is written.
Table Table::create(const std::string& path, std::span<const FieldSpec> fields,
                    const CreateOptions& options) {
  StartEngine();
  if (fields.empty() || fields.size() > 255) {
    ThrowError(kInvalidParameter, "A table has 1 to 255 fields: " + path + " [create]");
  }
  // Two parallel arrays, one entry per field at the same index, as CreateDbf takes them.
  std::vector<TFieldDef> defs(fields.size());
  std::vector<TFieldOptions> field_options(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    field_options[i].Nullable = fields[i].nullable;
    if (fields[i].name.size() > 10) {
      ThrowError(kInvalidParameter, "Field name longer than 10 characters: " +
                                        Quoted(fields[i].name) + " (" + path + ") [create]");
    }
    defs[i].Name = fields[i].name;
    defs[i].FieldType = fields[i].type;
    defs[i].Width = fields[i].width;
    defs[i].Decimals = fields[i].decimals;
  }
  {
    // There is no area to select yet, so the current one is kept; the call is here for its error
    // policy and a cleared DbStatus.
    EngineCall call(CurrentArea);
    // Version 0 means the process-wide default.
    ScopedSetting<uint8_t> version(DefaultDbfVersion,
                                   options.version != 0 ? options.version : DefaultDbfVersion);
    ScopedSetting<uint16_t> code_page(TableCodePage, options.code_page);
    TDbfTable scratch;
    try {
      CreateDbf(scratch, path, uint16_t(defs.size()), defs.data(), field_options.data());
    } catch (const EInOutError& error) {
      ThrowError(uint16_t(error.ErrorCode), std::string(error.what()) + ": " + path + " [create]");
    }
    call.Check();
  }
  // The block has ended, so the scratch table is gone and the caller's version and code page
  // settings are back before the new file is opened.
  return Table(path, options.open);
}

Table::~Table() { Release(); }

// The work area stays open and only its ownership moves. The zeroed area_ makes the other object's
// Release return at once, so the table is not closed twice. Lock guards stay valid, as they hold
// the area and slot, not the Table's address. The owning thread stays the same.
Table::Table(Table&& other) noexcept
    : area_(other.area_),
      slot_(other.slot_),
      path_(std::move(other.path_)),
      lock_timeout_(other.lock_timeout_),
      field_numbers_(std::move(other.field_numbers_)),
      slots_(std::move(other.slots_)),
      owner_(other.owner_) {
  other.area_ = 0;
  other.slot_ = nullptr;
}

// This object's own table is closed first, since nothing would own its area afterwards. The
// self-test keeps a self-move from closing the table it is meant to keep.
Table& Table::operator=(Table&& other) noexcept {
  if (this != &other) {
    Release();
    area_ = std::exchange(other.area_, 0);
    slot_ = std::exchange(other.slot_, nullptr);
    path_ = std::move(other.path_);
    lock_timeout_ = other.lock_timeout_;
    field_numbers_ = std::move(other.field_numbers_);
    slots_ = std::move(other.slots_);
    owner_ = other.owner_;
  }
  return *this;
}

void Table::Release() noexcept {
  if (area_ == 0) return;
  try {
    EngineCall call(area_);
    // If the host closed the area and another table was opened there, the slot differs and that
    // table is left alone.
    if (WorkAreas[area_] == slot_) CloseArea();
  } catch (...) {
    // A destructor never throws; the status stays in DbStatus.
  }
  area_ = 0;
  slot_ = nullptr;
}

// Unlike Release, this reports a failure. The members are cleared before Check, so even when it
// throws the object counts as closed and the destructor does not close the area again.
void Table::close() {
  CheckOpen("close");
  EngineCall call(area_);
  CloseArea();
  area_ = 0;
  slot_ = nullptr;
  field_numbers_.clear();
  slots_.clear();
  call.Check();
}

// The test is an assert, so it disappears in builds with NDEBUG.
void Table::CheckThread() const {
  // The engine's state is process-wide and unguarded: one thread drives it.
  assert(owner_ == std::this_thread::get_id() && "zorva::Table used from a second thread");
}

// Both tests are needed: area_ is 0 after close() or a move, while a changed slot means the area
// was closed or reused through the command layer. The rare failing case is kept out of this path,
// which runs on every field access by name.
void Table::CheckOpen(const char* call) const {
  CheckThread();
  if (area_ != 0 && WorkAreas[area_] == slot_) [[likely]] return;
  ReportClosed(call);
}

// Does not return: it throws in both cases, and the text tells a table closed through this object
// from one whose area was taken away.
void Table::ReportClosed(const char* call) const {
  if (area_ == 0) ThrowError(kNoDatabaseInUse, std::string("The table is closed [") + call + "]");
  // The host may have closed the area through the command layer behind the table's back.
  ThrowError(kNoDatabaseInUse, "Work area " + NumberText(area_) + " no longer holds " + path_ +
                                   " [" + call + "]");
}

// Navigation.

void Table::first() {
  Run("first", [&] { GoTop(); });
}

void Table::last() {
  Run("last", [&] { GoBottom(); });
}

void Table::go(int32_t record) {
  Run("go", [&] { GoTo(record); });
}

void Table::next(int32_t count) {
  Run("next", [&] { Skip(count); });
}

void Table::prev(int32_t count) {
  // The smallest int32_t has no positive counterpart: 2147483648 does not fit, so negating it
  // would overflow. Other counts are turned round, prev(3) being next(-3).
  if (count == std::numeric_limits<int32_t>::min()) {
    ThrowError(kInvalidParameter, "prev(" + NumberText(count) + ") (" + path_ + ") [prev]");
  }
  next(-count);
}

// Moves and tests for the end within one EngineCall, which spares a second switch of area and
// settings per record. True means there is no record left to read.
bool Table::Step(int32_t count) {
  CheckOpen("next");
  EngineCall call(area_);
  Skip(count);
  // A failed move must throw here, before Eof is asked about a position that was not reached.
  call.Check();
  const bool result = Eof();
  call.Check();
  return result;
}

bool Table::eof() {
  return Run("eof", [&] { return Eof(); });
}

bool Table::bof() {
  return Run("bof", [&] { return Bof(); });
}

int32_t Table::recno() {
  return Run("recno", [&] { return RecNo(); });
}

int32_t Table::size() {
  return Run("size", [&] { return RecCount(); });
}

void Table::hide_deleted(bool hide) {
  Run("hide_deleted", [&] { SetDeleted(hide); });
}

void Table::filter(std::string_view expression) {
  Run("filter", [&] { SetFilter(expression); });
}

void Table::order(std::string_view tag) {
  Run("order", [&] { SetOrder(tag); });
}

void Table::index_on(std::string_view expression, std::string_view tag,
                     std::string_view for_expression, bool unique) {
  Run("index_on", [&] { IndexOn(expression, tag, for_expression, unique, false); });
}

void Table::reindex() {
  Run("reindex", [&] { Reindex(); });
}

bool Table::seek(std::string_view key) {
  CheckOpen("seek");
  EngineCall call(area_);
  Seek(key);
  // A recorded failure throws before Found is asked, so false means only that the key was not
  // found.
  call.Check();
  const bool found = Found();
  call.Check();
  return found;
}

// Fields.

int Table::FieldNumber(std::string_view name, const char* call_name) {
  // Checked on every call, also when the name is cached: a cached number says nothing about
  // whether the area is still open.
  CheckOpen(call_name);
  // The cache is scanned in order and compared byte by byte, lengths first. A spelling that
  // differs in case misses here and goes through FieldPos.
  for (const auto& [known, number] : field_numbers_) {
    if (known.size() != name.size()) continue;
    size_t i = 0;
    while (i < name.size() && known[i] == name[i]) ++i;
    if (i == name.size()) return number;
  }
  return LookUpField(name, call_name);
}

// Slow path for a name not seen before. An unknown name throws before the cache is touched; a
// found one is kept under the spelling the caller used, until close() empties the cache.
int Table::LookUpField(std::string_view name, const char* call_name) {
  EngineCall call(area_);
  const int number = FieldPos(name);
  call.Check();
  if (number == 0) {
    ThrowError(kInvalidParameter, "No field " + Quoted(name) + " in " +
                                      AreaOf(area_).Table.FileName.str() + " [" + call_name + "]");
  }
  field_numbers_.emplace_back(std::string(name), number);
  return number;
}

// Reads the table structure directly and runs no command, so DbStatus is left alone. Field numbers
// start at 1 and the Fields array at 0. The text reads like "Field QTY (t.dbf, record 12) [get]".
std::string Table::FieldContext(int number, const char* call) {
  const TDbfTable& table = AreaOf(area_).Table;
  return "Field " + table.Fields[number - 1].Name.str() + " (" + table.FileName.str() +
         ", record " + NumberText(table.CurrentRecord) + ") [" + call + "]";
}

char Table::FieldType(int number) { return AreaOf(area_).Table.Fields[number - 1].FieldType; }

std::optional<std::string> Table::ReadText(int number) {
  EngineCall call(area_);
  // Memo text is returned as it stands, trailing blanks included; only an empty memo is null.
  if (IsMemoField(number)) {
    std::string memo = MemoGet(number);
    call.Check();
    if (memo.empty()) return std::nullopt;
    return memo;
  }
  const std::string text = FieldGet(number);
  call.Check();
  // Leading blanks are data in a character field: "  AB  " gives "  AB", while a number field's "
  // 42" gives "42". The view points into the local text, so the result is copied out below.
  const std::string_view value =
      FieldType(number) == 'C' ? TrimmedRight(text) : Trimmed(text);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// Tries the text as an integer first, which keeps all 64 bits exact, and goes through a double
// only when that leaves characters over.
std::optional<int64_t> Table::ReadInt64(int number) {
  if (!IsNumberField(number)) {
    ThrowError(kInvalidFieldType, FieldContext(number, "get") + " is no number field");
  }
  EngineCall call(area_);
  const std::string text = FieldGet(number);
  call.Check();
  const std::string_view value = Trimmed(text);
  if (value.empty()) return std::nullopt;
  int64_t whole = 0;
  const char* end = value.data() + value.size();
  // from_chars accepts no leading plus sign, so it is stepped over. The value is not empty here,
  // which makes value[0] valid.
  const auto parsed = std::from_chars(value.data() + (value[0] == '+'), end, whole);
  if (parsed.ec == std::errc() && parsed.ptr == end) return whole;
  // A number with decimals is a whole number when its fraction is zero.
  double number_value = 0;
  // "12.00" stops the integer parse at the point, reads as 12.0 here and gives 12; "12.50" differs
  // from its truncated value and is refused. The bound 9.2e18 lies below 2^63, so the cast cannot
  // overflow.
  const auto as_double = std::from_chars(value.data(), end, number_value);
  if (as_double.ec == std::errc() && as_double.ptr == end &&
      number_value == std::trunc(number_value) && std::fabs(number_value) < 9.2e18) {
    return int64_t(number_value);
  }
  ThrowError(kInvalidNumericFormat,
             FieldContext(number, "get") + " holds " + Quoted(value) + ", not a whole number");
}

namespace {
// An Int32 slot's value, unless it is at a limit: the conversion saturates there, so the
// number may be a larger one.
bool ExactInt32Slot(const uint8_t* slot, int32_t& whole) {
  // Copied bytewise because a slot in the packed buffer need not be aligned. A field that really
  // holds a limit value is turned down as well.
  std::memcpy(&whole, slot, sizeof whole);
  return whole != std::numeric_limits<int32_t>::max() &&
         whole != std::numeric_limits<int32_t>::min();
}
}  // namespace

// Reads the number straight from the typed buffer, without a command or text conversion. False
// means only that the slot cannot give a certain value; nothing is thrown. The area must be open
// and the number valid.
bool Table::ReadSlotInt64(int number, int64_t& value) {
  const TWorkArea& area = AreaOf(area_);
  const auto [offset, kind] = slots_[size_t(number - 1)];
  if (area.Buffer == nullptr) return false;
  const uint8_t* slot = static_cast<const uint8_t*>(area.Buffer) + offset;
  // The slot must end inside the buffer, or the copy would read past it.
  if (kind == uint8_t(TSlotKind::Int32) && size_t(offset) + kInt32SlotSize <= area.BufferSize) {
    int32_t whole;
    if (!ExactInt32Slot(slot, whole)) return false;
    value = whole;
    return true;
  }
  if (kind == uint8_t(TSlotKind::Double) && size_t(offset) + kDoubleSlotSize <= area.BufferSize) {
    double real;
    std::memcpy(&real, slot, sizeof real);
    // From 2^53 on, neighbouring whole numbers share a double: 9007199254740993 is stored as
    // 9007199254740992, so the limit itself is turned down too. NaN fails the first test and
    // infinity the second, so neither reaches the cast.
    if (real != std::trunc(real) || std::fabs(real) >= double(kLargestExactInteger)) return false;
    value = int64_t(real);
    return true;
  }
  return false;
}

// FieldNumber also checks that the table is open, which the slot read relies on.
bool Table::SlotInt64(std::string_view name, int64_t& value) {
  return ReadSlotInt64(FieldNumber(name, "get"), value);
}

bool Table::SlotDouble(std::string_view name, double& value) {
  return ReadSlotDouble(FieldNumber(name, "get"), value);
}

// The counterpart for doubles: a Double slot is taken as it is, and an Int32 slot converts without
// loss unless it sits at a limit.
bool Table::ReadSlotDouble(int number, double& value) {
  const TWorkArea& area = AreaOf(area_);
  const auto [offset, kind] = slots_[size_t(number - 1)];
  if (area.Buffer == nullptr) return false;
  const uint8_t* slot = static_cast<const uint8_t*>(area.Buffer) + offset;
  if (kind == uint8_t(TSlotKind::Double) && size_t(offset) + kDoubleSlotSize <= area.BufferSize) {
    std::memcpy(&value, slot, sizeof value);
    return true;
  }
  if (kind == uint8_t(TSlotKind::Int32) && size_t(offset) + kInt32SlotSize <= area.BufferSize) {
    int32_t whole;
    if (!ExactInt32Slot(slot, whole)) return false;
    value = whole;
    return true;
  }
  return false;
}

std::optional<double> Table::ReadDouble(int number) {
  if (!IsNumberField(number)) {
    ThrowError(kInvalidFieldType, FieldContext(number, "get") + " is no number field");
  }
  EngineCall call(area_);
  const std::string text = FieldGet(number);
  call.Check();
  const std::string_view value = Trimmed(text);
  if (value.empty()) return std::nullopt;
  double result = 0;
  const char* end = value.data() + value.size();
  // The whole text must be consumed, so "12x" is refused rather than read as 12. from_chars takes
  // the point as decimal mark in every locale.
  const auto parsed = std::from_chars(value.data() + (value[0] == '+'), end, result);
  if (parsed.ec != std::errc() || parsed.ptr != end) {
    ThrowError(kInvalidNumericFormat,
               FieldContext(number, "get") + " holds " + Quoted(value) + ", not a number");
  }
  return result;
}

std::optional<std::chrono::year_month_day> Table::ReadDate(int number) {
  if (FieldType(number) != 'D') {
    ThrowError(kInvalidFieldType, FieldContext(number, "get") + " is no date field");
  }
  EngineCall call(area_);
  const std::string text = FieldGet(number);
  call.Check();
  const std::string_view value = Trimmed(text);
  if (value.empty()) return std::nullopt;
  int year = 0;
  unsigned month = 0, day = 0;
  // Only eight digits are split up: "20240229" gives 2024, 2 and 29. For other text the parts stay
  // 0, which makes no valid date. "20230229" passes this test but fails ok(), as 2023 has no such
  // day.
  const bool digits = value.size() == 8 && value.find_first_not_of("0123456789") == value.npos;
  if (digits) {
    std::from_chars(value.data(), value.data() + 4, year);
    std::from_chars(value.data() + 4, value.data() + 6, month);
    std::from_chars(value.data() + 6, value.data() + 8, day);
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                         std::chrono::day(day)};
  if (!digits || !date.ok()) {
    ThrowError(kDataInvalid, FieldContext(number, "get") + " holds " + Quoted(value) +
                                 ", not a date (YYYYMMDD)");
  }
  return date;
}

std::optional<bool> Table::ReadBool(int number) {
  if (FieldType(number) != 'L') {
    ThrowError(kInvalidFieldType, FieldContext(number, "get") + " is no logical field");
  }
  EngineCall call(area_);
  const std::string text = FieldGet(number);
  call.Check();
  const std::string_view value = Trimmed(text);
  if (value.empty() || value == "?") return std::nullopt;
  // The first character decides and the rest is not looked at; the value is not empty here.
  switch (value[0]) {
    case 'T': case 't': case 'Y': case 'y':
      return true;
    case 'F': case 'f': case 'N': case 'n':
      return false;
    default:
      ThrowError(kDataInvalid,
                 FieldContext(number, "get") + " holds " + Quoted(value) + ", not a logical value");
  }
}

void Table::set(std::string_view name, const FieldValue& value) {
  PutValue(FieldNumber(name, "set"), value);
}

// Picks the write by the type the value holds and refuses it when the field's type does not match.
// Nothing here runs Replace; that is left to update() and append().
void Table::PutValue(int number, const FieldValue& value) {
  const char type = FieldType(number);
  const std::string kind(1, type);
  const TFieldDef& field = AreaOf(area_).Table.Fields[number - 1];
  // Throws every time, so the lines after a refuse() run only when its condition was false.
  const auto refuse = [&](uint16_t code, const std::string& why) {
    ThrowError(code, FieldContext(number, "set") + ": " + why);
  };
  // Has an EngineCall of its own, which clears DbStatus, so the check covers this one FieldPut.
  // Calls may nest: the inner one puts back what the outer one set.
  const auto put = [&](std::string_view text) {
    EngineCall call(area_);
    FieldPut(number, text);
    call.Check();
  };
  const auto& v = value.variant();
  // Null takes three forms: an empty memo, a real NULL where the field allows it, and blank text
  // otherwise.
  if (std::holds_alternative<std::monostate>(v)) {
    if (IsMemoField(number)) {
      EngineCall call(area_);
      MemoPut(number, "");
      call.Check();
    } else if (FieldIsNullable(AreaOf(area_).Table, number - 1)) {
      // NULL is written at once: FieldSetNull stores the record.
      EngineCall call(area_);
      UnderRecordLock(HoldsNoLock(), lock_timeout_, call, [number] { FieldSetNull(number); });
    } else {
      put("");
    }
  } else if (const int64_t* whole = std::get_if<int64_t>(&v)) {
    if (!IsNumberField(number)) refuse(kInvalidFieldType, "a number for a field of type " + kind);
    // A field with decimals goes through a double, which holds whole numbers up to 2^53.
    if (field.Decimals > 0 && (*whole > kLargestExactInteger || *whole < -kLargestExactInteger)) {
      refuse(kInvalidNumericFormat, NumberText(*whole) + " does not fit");
    }
    EngineCall call(area_);
    // Kept so that a number that does not fit can be undone before the refusal.
    const std::string old_text = FieldGet(number);
    call.Check();
    put(NumberText(*whole));
    if (field.Decimals == 0) {
      // The stored text must give the number back; digits beyond a double's precision
      // would not.
      if (ReadInt64(number) != *whole) {
        put(old_text);
        refuse(kInvalidNumericFormat, NumberText(*whole) + " does not fit");
      }
    }
  } else if (const double* real = std::get_if<double>(&v)) {
    if (!IsNumberField(number)) refuse(kInvalidFieldType, "a number for a field of type " + kind);
    if (!std::isfinite(*real)) refuse(kInvalidNumericFormat, "not a finite number");
    char digits[32];
    // Gives the shortest text that reads back as the same double, so 0.1 is written as "0.1". Such
    // text has at most 24 characters.
    const auto result = std::to_chars(digits, digits + sizeof digits, *real);
    put(std::string_view(digits, size_t(result.ptr - digits)));
  } else if (const std::string* text = std::get_if<std::string>(&v)) {
    if (IsMemoField(number)) {
      EngineCall call(area_);
      MemoPut(number, *text);
      call.Check();
      return;
    }
    // Text for any other field type is handed to FieldPut unconverted and is not read back.
    if (type != 'C') {
      put(*text);
      return;
    }
    // FieldPut cuts text to the field's width (in the table's code page): a text that
    // does not come back whole did not fit.
    EngineCall call(area_);
    const std::string old_text = FieldGet(number);
    call.Check();
    put(*text);
    // Trailing blanks are ignored on both sides: in a field of width 5, "AB " comes back as "AB"
    // and passes, while "ABCDEF" comes back as "ABCDE" and is refused. An all-blank text reads as
    // null, hence the empty default.
    if (ReadText(number).value_or(std::string()) != TrimmedRight(*text)) {
      put(old_text);
      refuse(kInvalidParameter,
             Quoted(*text) + " does not fit in " + NumberText(field.Width) + " characters");
    }
  } else if (const auto* date = std::get_if<std::chrono::year_month_day>(&v)) {
    if (type != 'D') refuse(kInvalidFieldType, "a date for a field of type " + kind);
    const int year = int(date->year());
    // The picture below has room for four year digits, which is why the year is limited to 1 to
    // 9999.
    if (!date->ok() || year < 1 || year > 9999) refuse(kDataInvalid, "not a valid date");
    // FieldPut reads dates in the current picture: MM/DD/YYYY is format 0 with the century.
    char picture[16];
    // 5 March 2024 becomes "03/05/2024", with the year written as 20 and 24.
    char* p = picture;
    const auto two = [&p](unsigned n) {
      *p++ = char('0' + n / 10);
      *p++ = char('0' + n % 10);
    };
    two(unsigned(date->month()));
    *p++ = '/';
    two(unsigned(date->day()));
    *p++ = '/';
    two(unsigned(year / 100));
    two(unsigned(year % 100));
    ScopedSetting<uint8_t> format(DateFormat, 0);
    ScopedSetting<bool> century(Century, true);
    put(std::string_view(picture, size_t(p - picture)));
  } else if (const bool* flag = std::get_if<bool>(&v)) {
    if (type != 'L') refuse(kInvalidFieldType, "a logical value for a field of type " + kind);
    put(*flag ? "T" : "F");
  }
}

// Changing records.

bool Table::IsNumberField(int number) const {
  // Int64 slots count as numbers too, though the direct slot reads have no case for them; their
  // values come from the field text.
  const uint8_t kind = slots_[size_t(number - 1)].second;
  return kind == uint8_t(TSlotKind::Int32) || kind == uint8_t(TSlotKind::Double) ||
         kind == uint8_t(TSlotKind::Int64);
}

bool Table::IsMemoField(int number) const {
  return slots_[size_t(number - 1)].second == uint8_t(TSlotKind::MemoBlock);
}

// A memo of a new record of an empty table (MemoPut needs a current record) and NULL
// (FieldSetNull writes the record) are stored once the record is appended.
bool Table::AfterAppend(int number, const FieldValue& value, int32_t records) {
  if (value.is_null()) {
    return !IsMemoField(number) && FieldIsNullable(AreaOf(area_).Table, number - 1);
  }
  return IsMemoField(number) && records == 0;
}

bool Table::HoldsNoLock() {
  const TWorkArea& area = AreaOf(area_);
  // A lock the caller already holds makes this false, whatever it covers, so the methods that ask
  // here neither replace nor release it.
  return MultiUser && !area.Exclusive && area.LockState == LockNone;
}


// Resolves the names, locks if needed, clears the record image, fills it, appends it, and then
// stores the values that need an existing record.
void Table::append(std::span<const std::pair<std::string, FieldValue>> values) {
  CheckOpen("append");
  const int count = field_count();
  std::vector<int> numbers;
  std::vector<bool> given(size_t(count) + 1, false);
  bool memos = false;
  for (const auto& entry : values) {
    // Names are resolved before anything is locked or cleared, so an unknown field throws with the
    // record image untouched.
    numbers.push_back(FieldNumber(entry.first, "append"));
    given[size_t(numbers.back())] = true;
    memos = memos || (IsMemoField(numbers.back()) && !entry.second.is_null());
  }
  EngineCall call(area_);
  const bool take_lock = HoldsNoLock();
  if (take_lock) {
    // A memo of a new record of an empty table is written after the record, by Replace,
    // which needs the file lock.
    ScopedSetting<uint32_t> timeout(LockTimeout, uint32_t(lock_timeout_.count()));
    if (!(memos ? FLock() : AppendLock())) call.Check();
  }
  // Gives the lock back on every way out, exceptions included. It is declared after call and so
  // destroyed before it, while this area is still selected and AutoReport still off.
  struct Unlocker {
    bool active;
    ~Unlocker() {
      if (active) Unlock();
    }
  } unlocker{take_lock};
  // MemoPut needs a current record; any will do, as the image is cleared for the new one.
  const int32_t records = memos ? RecCount() : 0;
  if (records > 0) GoTo(records);
  call.Check();
  ClearRecord();
  call.Check();
  // The typed buffer holds no blank number or logical value: the fields left out are put
  // as blanks, so that they stay blank in the new record.
  for (int n = 1; n <= count; ++n) {
    const char type = FieldType(n);
    if (!given[size_t(n)] && (type == 'N' || type == 'F' || type == 'L')) PutValue(n, FieldValue());
  }
  for (size_t i = 0; i < values.size(); ++i) {
    // The same test, with the same record count, splits the values here and after Append, so each
    // entry is put exactly once.
    if (!AfterAppend(numbers[i], values[i].second, records)) PutValue(numbers[i], values[i].second);
  }
  Append();
  call.Check();
  bool later = false;
  for (size_t i = 0; i < values.size(); ++i) {
    later = later || AfterAppend(numbers[i], values[i].second, records);
  }
  if (later) {
    for (size_t i = 0; i < values.size(); ++i) {
      if (AfterAppend(numbers[i], values[i].second, records)) {
        PutValue(numbers[i], values[i].second);
      }
    }
    // A caller's file lock already covers the new record. A record or append lock of the caller
    // does not, so the new record is then locked for the Replace.
    UnderRecordLock(!take_lock && !AreaOf(area_).Exclusive && MultiUser &&
                        AreaOf(area_).LockState != LockWholeFile,
                    lock_timeout_, call, [] { Replace(); });
  }
}

// The other overload takes owned names, so the pairs are copied; the copy lives until that call
// returns.
void Table::append(std::initializer_list<std::pair<std::string_view, FieldValue>> values) {
  std::vector<std::pair<std::string, FieldValue>> copy;
  copy.reserve(values.size());
  for (const auto& [name, value] : values) copy.emplace_back(std::string(name), value);
  append(std::span<const std::pair<std::string, FieldValue>>(copy));
}


void Table::update() {
  CheckOpen("update");
  EngineCall call(area_);
  // HoldsNoLock is asked before the command: a lock taken for this one change is released after
  // it, and a lock of the caller stays.
  UnderRecordLock(HoldsNoLock(), lock_timeout_, call, [] { Replace(); });
}

void Table::remove() {
  CheckOpen("remove");
  EngineCall call(area_);
  UnderRecordLock(HoldsNoLock(), lock_timeout_, call, [] { Delete(); });
}

void Table::undelete() {
  CheckOpen("undelete");
  EngineCall call(area_);
  UnderRecordLock(HoldsNoLock(), lock_timeout_, call, [] { Recall(); });
}

bool Table::deleted() {
  return Run("deleted", [&] { return Deleted(); });
}

void Table::pack() {
  Run("pack", [&] { Pack(); });
}

void Table::zap() {
  Run("zap", [&] { Zap(); });
}

// Metadata.

int Table::field_count() {
  CheckOpen("field_count");
  EngineCall call(area_);
  const int count = FieldCount();
  call.Check();
  return count;
}

std::vector<FieldInfo> Table::fields() {
  const int count = field_count();
  std::vector<FieldInfo> result;
  result.reserve(size_t(count));
  // The structure may be read directly, because field_count() has just checked that the table is
  // open. The reported number counts from 1, the array and the engine's field index from 0.
  const TDbfTable& table = AreaOf(area_).Table;
  for (int n = 1; n <= count; ++n) {
    const TFieldDef& def = table.Fields[n - 1];
    result.push_back({n, def.Name.str(), def.FieldType, int(FieldFullWidth(table, n - 1)),
                      def.Decimals, FieldIsNullable(table, n - 1)});
  }
  return result;
}

FieldInfo Table::field(std::string_view name) {
  const int n = FieldNumber(name, "field");
  const TDbfTable& table = AreaOf(area_).Table;
  const TFieldDef& def = table.Fields[n - 1];
  return {n, def.Name.str(), def.FieldType, int(FieldFullWidth(table, n - 1)), def.Decimals,
          FieldIsNullable(table, n - 1)};
}

// Locks.

LockGuard Table::lock_record(int32_t record) { return lock_record(record, lock_timeout_); }
LockGuard Table::lock_file() { return lock_file(lock_timeout_); }
LockGuard Table::lock_append() { return lock_append(lock_timeout_); }

LockGuard Table::lock_record(int32_t record, std::chrono::milliseconds timeout) {
  CheckOpen("lock_record");
  EngineCall call(area_);
  // Record 0 means the current one. The resolved number goes into the guard, so the right record
  // is unlocked even after the table has moved on.
  if (record == 0) {
    record = RecNo();
    call.Check();
  }
  ScopedSetting<uint32_t> wait(LockTimeout, uint32_t(timeout.count()));
  if (!RLock(record)) call.Check();
  call.Check();
  // Reached only with DbStatus at 0: a recorded refusal has thrown by now, and no guard exists
  // that would release a lock never taken.
  return LockGuard(area_, slot_, LockGuard::Kind::Record, record);
}

LockGuard Table::lock_file(std::chrono::milliseconds timeout) {
  CheckOpen("lock_file");
  EngineCall call(area_);
  ScopedSetting<uint32_t> wait(LockTimeout, uint32_t(timeout.count()));
  if (!FLock()) call.Check();
  call.Check();
  // A file lock belongs to no record, so the guard carries 0, and its release does not use the
  // number.
  return LockGuard(area_, slot_, LockGuard::Kind::File, 0);
}

LockGuard Table::lock_append(std::chrono::milliseconds timeout) {
  CheckOpen("lock_append");
  EngineCall call(area_);
  // The timeout holds for this attempt only; the process-wide setting returns when the method
  // ends.
  ScopedSetting<uint32_t> wait(LockTimeout, uint32_t(timeout.count()));
  if (!AppendLock()) call.Check();
  call.Check();
  return LockGuard(area_, slot_, LockGuard::Kind::Append, 0);
}

}  // namespace zorva
