// The memo commands: the memo of a field of the current record, read and written through
// the memo file of the area's table (dbf4/memo.h). The engine's start-up installs
// OpenAreaMemo and CloseAreaMemo as MemoOpenHook and MemoCloseHook, so each area's memo
// file is opened and closed with its table; without the hooks the commands open it on
// first use.
//
// The bytes are those the table stores, translated between the code pages like record text
// when the table is (text memos only: binary memos are never translated). An empty memo is
// block 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dbf4/memo.h"
#include "support/short_string.h"

namespace zorva {

// The memo of field n (1-based) of the current record. 220 for a field that is no memo
// field or a table without a memo file, 212 at Eof; a damaged memo file gives 13, 100 or
// 213 (the file's own open failure when it cannot be opened), naming table, field and
// record. The rest of the table stays usable.
std::string MemoGet(int n);

// Stores `data` as the memo of field n and puts its block number into the record image
// and the area's buffer; Append or Replace then stores it with the record. The memo goes
// to new blocks: the one the stored record points at stays intact, so a MemoPut that is
// followed by Append, or by nothing, changes no other record's memo (Pack gives the old
// blocks back). Empty data makes the field block 0. FPT memos get the block type of the field's kind (text for M,
// picture for P and binary B, object for G). Statuses as MemoGet, and 220 for text with
// 0x1A in a dBASE III memo file, which has no room to store it.
void MemoPut(int n, std::string_view data);

// The block type of the memo of field n of the current record: kMemoTypeText,
// kMemoTypePicture or kMemoTypeObject (FPT files store it; for a DBT file it follows the
// field's kind). An empty memo gives the type of the field's kind.
uint32_t MemoType(int n);

// The hooks: open the current area's memo file (`name` is the table's name without its
// extension) and close it. A memo file that cannot be opened does not stop the table from
// opening; the memo commands report it. InstallMemoHooks sets MemoOpenHook, MemoCloseHook
// and Pack's PackMemoStep (compaction for Pack, emptying for Zap).
void OpenAreaMemo(const ShortString<255>& name);
void CloseAreaMemo();
void InstallMemoHooks();
// Closes the memo file the memo commands opened for area `area_number`, if one is open.
// The area's close calls it whether or not the close hook is installed: a memo file the
// commands opened on their own must not stay open (and held) after its table closed.
void ForgetAreaMemo(uint8_t area_number);

// The current area's memo file, opened if it is not yet; null (with the status and the
// reason in the arguments) when the area has none or it cannot be opened.
TMemoFile* AreaMemoFile(uint16_t& status, std::string& problem);

// For Pack and Zap of the current area, which must be held exclusively: CompactAreaMemo
// copies the memos of every record into a new memo file that replaces the old one, then
// rewrites the records' pointers (their other bytes untouched) with the new block numbers;
// EmptyAreaMemo leaves the memo file empty. Both do nothing for a table without memo file
// and leave a memo file that cannot be opened alone; a memo that cannot be read stops the
// compaction with nothing changed. Failures are reported.
void CompactAreaMemo(const char* command);
void EmptyAreaMemo(const char* command);

}  // namespace zorva
