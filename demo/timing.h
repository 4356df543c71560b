// Timing of the demo run, shared by the window and the headless entry.
#pragma once

#include <cstdint>
#include <string>

namespace zorva {

// Milliseconds between two tick-counter readings. Unsigned 32-bit arithmetic, so a
// counter that wrapped between the readings still gives the right duration.
inline uint32_t ElapsedTicks(uint32_t first, uint32_t second) { return second - first; }

// "It took N milliseconds".
std::string TimingText(uint32_t milliseconds);

}  // namespace zorva
