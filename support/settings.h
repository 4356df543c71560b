// Process-wide settings of the support layer, the memory routines, facts about the
// machine, and the support layer's start-up and shutdown.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>

#include "support/short_string.h"

namespace zorva {

struct TDbfTable;

// An untyped entry of a hook table; callers cast it to the slot's real signature.
using THookSlot = void (*)();
using TVirtualFileHandler = void (*)(TDbfTable& table);

// The set of field type letters, indexed by character code.
struct TCharSet {
  std::bitset<256> Members;
  bool Contains(char c) const { return Members[uint8_t(c)]; }
  void Add(char c) { Members[uint8_t(c)] = true; }
  void Remove(char c) { Members[uint8_t(c)] = false; }
};
inline TCharSet MakeCharSet(const char* letters) {
  TCharSet set;
  for (; *letters; ++letters) set.Add(*letters);
  return set;
}

inline uint8_t DefaultDbfVersion = 0x8B;
inline uint16_t MemoBlockSize = 512;
inline TCharSet FieldTypes = MakeCharSet("CDFLMN");
inline uint8_t DateFormat = 0;
inline uint8_t Country = 0;
inline bool Century = false;
inline uint16_t YearBase = 0;
inline char DecimalPoint = '.';
inline char ThousandsSeparator = ',';
inline bool MultiUser = true;
inline uint16_t ForcedOpenMode = 0xFFFF;
inline bool AnsiTables = false;
inline TVirtualFileHandler VirtualFileHandler = nullptr;
inline bool CloseAreasAtExit = false;
inline bool IndexManagerLinked = false;
// Slot n of the engine's numbering is element n - 1.
inline std::array<THookSlot, 25> IndexManagerHooks = {};
inline std::array<THookSlot, 4> ExpressionHooks = {};
inline std::array<THookSlot, 7> ServiceTable = {};
inline uint8_t CurrentArea = 0;
inline uint8_t FloppyCount = 0;
inline int32_t TotalMemoryKB = 0;
inline ShortString<7> OsVersionText;

// Memory blocks of at most 65535 bytes; a block of 0 bytes is still a distinct block.
// An allocation the system refuses throws std::bad_alloc. FreeMem reports code 9 for a
// null pointer and always leaves the pointer null.
void GetMem(void*& p, uint16_t size);
void FreeMem(void*& p, uint16_t size);
int32_t MemAvailable();

// Typed forms, so callers need no casts.
template <typename T>
void GetMem(T*& p, uint16_t size) {
  void* block = nullptr;
  GetMem(block, size);
  p = static_cast<T*>(block);
}
template <typename T>
void FreeMem(T*& p, uint16_t size) {
  void* block = p;
  FreeMem(block, size);
  p = nullptr;
}

uint16_t OsVersion();
void GetDate(uint16_t& year, uint16_t& month, uint16_t& day, uint16_t& day_of_week);
uint8_t CountryFromLanguage();
// The country table for one Windows language identifier (CountryFromLanguage applies it
// to the user's language).
uint8_t CountryForLanguageId(uint16_t language_id);
void ApplyCountrySettings();
int32_t PhysicalMemory(int32_t unit);
// Bytes in the unit of PhysicalMemory (1 KB, 2 MB, else bytes), rounded to the nearest
// whole number; more than fits a signed 32-bit value gives its largest value.
int32_t MemoryInUnit(uint64_t bytes, int32_t unit);
uint8_t CountFloppyDrives();
// "major.minor" as OsVersionText holds it: each part at most 3 digits.
ShortString<7> FormatOsVersion(uint32_t major, uint32_t minor);
void ReadEnvironment();
void StartUp();

// The support layer's initialisation (StartUp, then FileOpenMode := 18) and its part of
// the shutdown (ErrorContext emptied).
void StartSupportLayer();
void ShutdownSupportLayer();

}  // namespace zorva
