// The demo table writer: creates "out_dbf.dbf", opens it for exclusive use in the current
// work area, appends records from one fixed typed buffer, and closes it again.
//
// It talks to the engine through CreateDbf, Use and Append only and never looks at
// DbStatus: every failure goes through the engine's error policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorva {

// Relative on purpose: the table lies in the process's current directory.
inline std::string OutFileName = "out_dbf.dbf";

// The typed record buffer of the table: deleted flag, then C_ID N 10.0 as a 32-bit
// integer and MINUTE N 8.2 and Q N 9.4 as doubles, without padding.
#pragma pack(push, 1)
struct TOutRecord {
  uint8_t Deleted;
  int32_t C_ID;
  double MINUTE;
  double Q;
};
#pragma pack(pop)
static_assert(sizeof(TOutRecord) == 21);
static_assert(offsetof(TOutRecord, Deleted) == 0);
static_assert(offsetof(TOutRecord, C_ID) == 1);
static_assert(offsetof(TOutRecord, MINUTE) == 5);
static_assert(offsetof(TOutRecord, Q) == 13);

// Handed to Use and filled before every Append; it must stay in place while the table is
// open, which a module-level record does.
inline TOutRecord OutRecord = {};

constexpr int32_t kDemoRecordCount = 1000000;

// Creates the empty table afresh (replacing an earlier one) with its three fields.
void CreateOutTable();
// Use(OutFileName + " EXCLUSIVE", &OutRecord, 21).
void OpenOutTable();
// Stores the three values in OutRecord and appends it to the table of the current area.
void AppendOutRecord(int32_t id, double minute, double q);
// Use with an empty command: closes the current area.
void CloseOutTable();
// The timed sequence: create, open, append records 1 to 1,000,000, close. Record i holds
// C_ID i, MINUTE i mod 65536 and Q i mod 4096.
void RunDemo();

}  // namespace zorva
