// Moving a table's live records down over its deleted ones, with a journal beside the
// table (its file name and ".pack"), so that a process that ends in the middle of a pack
// leaves a table the next exclusive open finishes packing: no record is lost or counted
// twice, whatever the moment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbf4/table.h"

namespace zorva {

// Moves the live records of a table held exclusively for writing to the front, in their
// order, and returns how many there are (-1 after reporting a failure, the records then
// all there at least once and the journal left for the next open). The header keeps the
// old count: the caller sets the new one (CommitDbf) and then calls DropPackJournal.
int32_t PackRecords(TDbfTable& table, const char* command);
// The memo step of a pack over records 1 to `count`: the records' new memo block numbers
// (each record's M fields in order) go into the journal (made if there is none) before the
// new memo file `fresh` takes the name `memo` (both beside the table), so that a pack that
// ends after the rename still gives every record its new numbers: the next exclusive open
// makes the rename, if it was not made, and writes them. Returns the status.
uint16_t JournalMemoRenumbering(TDbfTable& table, int32_t count, const std::string& fresh,
                                const std::string& memo, const std::vector<uint32_t>& blocks);
// Takes the memo step back out of the journal (the rename failed: the records keep their
// numbers). Returns the status.
uint16_t ForgetMemoRenumbering(TDbfTable& table);
// Writes `blocks` into the M fields of records 1 to `count` (each record's in order), as
// the file holds them. Returns the status.
uint16_t RenumberMemoFields(TDbfTable& table, int32_t count, const std::vector<uint32_t>& blocks);
// Removes the journal of a pack whose count is in the header.
void DropPackJournal(TDbfTable& table);
// Whether a pack that did not end left its journal beside the table.
bool PackJournalPresent(const TDbfTable& table);
// At the open of a table (its header read): a journal left by a pack that did not end is
// finished when the table is held exclusively for writing (the records moved, the count
// written, the file cut, the journal removed); otherwise the open is refused (225: the
// records are not in a state to read). True when the table can be opened on.
bool FinishInterruptedPack(TDbfTable& table);

}  // namespace zorva
