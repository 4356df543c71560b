/*
 * Formats the demo's elapsed milliseconds as the sentence shown to users.
 */
#include "demo/timing.h"

namespace zorva {

std::string TimingText(uint32_t milliseconds) {
  return "It took " + std::to_string(milliseconds) + " milliseconds";
}

}  // namespace zorva
