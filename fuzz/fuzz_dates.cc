// Date texts of every shape through the date routines, under every format and century.
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorva;
  fuzzing::StartOnce();
  if (size < 2) return 0;
  DateFormat = uint8_t(data[0] % 10);  // 9 is outside the formats and must be safe too
  Century = data[1] & 1;
  YearBase = uint16_t(1900 + (data[1] >> 1));
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  TDateText date = text;
  CheckDateText(date);
  TDateText american = text;
  FormatToAmerican(american);
  TDateText formatted = text;
  AmericanToFormat(formatted);
  CenturyFor(text);
  CenturyDigits(text);
  ExpandYear(ShortString<4>(text));
  DatePicture(data[0]);
  DateFormat = 0;
  Century = false;
  return 0;
}
