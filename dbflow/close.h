// Closing work areas: one, the ordinary ones, or every area at program end.
#pragma once

namespace zorva {

// Writes the current area's header back and releases everything the area owns. Reports no
// error of its own and does not clear DbStatus; every step runs whatever DbStatus holds.
void CloseArea();
// Closes areas 1 to UserAreaCount; CurrentArea is 1 afterwards.
void CloseAllAreas();
// The layer's part of program end: areas 34, 35, then 1 to 33, while CloseAreasAtExit is
// on. An EZorvaError stops the closing and turns CloseAreasAtExit off.
void ShutdownAreas();

}  // namespace zorva
