#include "dbf4/read_plan.h"

#include <cstring>
#include <new>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

#include "dbf4/fields.h"
#include "dbf4/memo.h"
#include "dbf4/number_text.h"
#include "support/code_pages.h"
#include "support/settings.h"

namespace zorva {

namespace {

constexpr uint8_t kDeletedMark = '*';
// Up to 15 digits the mantissa stays below 2^53 and 10^decimals is an exact double: the
// one division is the correctly rounded value, the one the general parser's exact branch
// gives.
constexpr size_t kMaxFixedWidth = 16;
constexpr size_t kMaxFixedDecimals = 15;
constexpr size_t kMaxIntegerDigits = 9;  // no nine-digit value reaches int32 saturation
constexpr size_t kStoredDateBytes = 8;    // YYYYMMDD

constexpr double kExactPow10[kMaxFixedDecimals + 1] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

std::string_view TextOf(const uint8_t* text, size_t width) {
  return {reinterpret_cast<const char*>(text), width};
}

// The digits [i, end) appended to value, two at a time; false at the first byte that is
// no digit. Byte loads only: the record image has just been stored by a copy of the whole
// record, and a word load that straddles two of its stores waits for them to finish
// (measured slower).
template <typename T>
inline bool AppendDigits(const uint8_t* text, size_t i, size_t end, T& value) {
  for (; i + 2 <= end; i += 2) {
    const unsigned first = unsigned(text[i]) - '0';
    const unsigned second = unsigned(text[i + 1]) - '0';
    if (first > 9 || second > 9) return false;
    value = value * 100 + (first * 10 + second);
  }
  if (i < end) {
    const unsigned digit = unsigned(text[i]) - '0';
    if (digit > 9) return false;
    value = value * 10 + digit;
  }
  return true;
}

// The position of the first byte before `end` that is no blank.
inline size_t SkipBlanks(const uint8_t* text, size_t end) {
  size_t i = 0;
  while (i < end && text[i] == ' ') ++i;
  return i;
}

inline int32_t DecodeInteger(const uint8_t* text, size_t width) {
  size_t i = SkipBlanks(text, width);
  const bool negative = i < width && text[i] == '-';
  i += negative ? 1 : 0;
  uint32_t magnitude = 0;
  if (i < width && width - i <= kMaxIntegerDigits && AppendDigits(text, i, width, magnitude)) {
    return negative ? -int32_t(magnitude) : int32_t(magnitude);
  }
  return ParseFieldInt32(TextOf(text, width));
}

// The field is at most kMaxFixedWidth bytes, with room for a digit and the point in front
// of its 1 to kMaxFixedDecimals decimals.
inline double DecodeFixed(const uint8_t* text, size_t width, size_t decimals) {
  const size_t point = width - decimals - 1;
  size_t i = SkipBlanks(text, point);
  const bool negative = i < point && text[i] == '-';
  i += negative ? 1 : 0;
  uint64_t mantissa = 0;
  if (i < point && text[point] == '.' && AppendDigits(text, i, point, mantissa) &&
      AppendDigits(text, point + 1, width, mantissa)) {
    const double value = double(mantissa) / kExactPow10[decimals];
    return negative ? -value : value;
  }
  return ParseFieldDouble(TextOf(text, width));
}

bool FitsFixedStep(size_t width, size_t decimals) {
  return decimals >= 1 && decimals <= kMaxFixedDecimals && width <= kMaxFixedWidth &&
         width >= decimals + 2;
}

// The window decoders (SSE2, which every x86-64 processor has). A number field of up to 16
// bytes is read as one 16-byte window of the record that holds it: the bytes of each class
// (digit, blank, '-') become a mask with one bit per byte, the plain form is tested on
// those masks at once, and the digits are added up eight at a time, in place. The form
// taken is the one the byte loops take, so either gives the same values.
#if defined(__SSE2__)
constexpr bool kWindowSteps = true;

// The masks of the window's bytes: bit j for byte j.
struct TWindowMasks {
  __m128i Digits;  // each byte's digit value, 0 where it is no digit
  uint32_t DigitBits, BlankBits, MinusBits;
};

inline TWindowMasks MasksOf(__m128i window) {
  const __m128i values = _mm_sub_epi8(window, _mm_set1_epi8('0'));
  const __m128i digits = _mm_cmpeq_epi8(_mm_min_epu8(values, _mm_set1_epi8(9)), values);
  return {_mm_and_si128(values, digits), uint32_t(_mm_movemask_epi8(digits)),
          uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(window, _mm_set1_epi8(' ')))),
          uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(window, _mm_set1_epi8('-'))))};
}

// The number the 16 digit values make, byte 0 the first digit.
inline uint64_t SixteenDigits(__m128i digits) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i tens = _mm_set1_epi32(0x0001000A);  // 10 and 1 in each pair of 16-bit lanes
  const __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(digits, zero), tens),
                                        _mm_madd_epi16(_mm_unpackhi_epi8(digits, zero), tens));
  const __m128i quads = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));  // 100 and 1
  const __m128i eights =
      _mm_madd_epi16(_mm_packs_epi32(quads, quads), _mm_set1_epi32(0x00012710));  // 10^4, 1
  const uint64_t both = uint64_t(_mm_cvtsi128_si64(eights));
  return (both & 0xFFFFFFFFu) * 100000000u + (both >> 32);
}

// Where the blanks in front end, or 0 when they are not one run from the field's first byte;
// the digits then start at the bit returned, or one further past a '-'.
inline uint32_t DigitsStart(const TWindowMasks& masks, const TReadField& field) {
  const uint32_t blanks = masks.BlankBits & field.FieldBits;
  const uint32_t after = blanks + field.FirstBit;
  if ((after & blanks) != 0) return 0;
  return after + (masks.MinusBits & after);
}

// The digits of the window, moved down to a whole number: the field ends Scale bytes before
// the window does, so the sum holds the value times 10^Scale, divided exactly by a shift and
// the inverse of 5^Scale.
inline uint64_t WholeNumber(__m128i digits, const TReadField& field) {
  return (SixteenDigits(digits) >> field.Scale) * field.ScaleInverse;
}

inline bool DecodeIntegerWindow(const uint8_t* image, const TReadField& field, int32_t& value) {
  const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(image + field.Window));
  const TWindowMasks masks = MasksOf(window);
  const uint32_t start = DigitsStart(masks, field);
  const uint32_t digits = masks.DigitBits & field.FieldBits;
  // At most nine digits, at least one, and nothing but digits from the start on.
  if (start < field.DigitsFrom || start > field.LastBit ||
      digits != (field.FieldBits & (0u - start))) {
    return false;
  }
  const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(field.FieldBytes));
  const uint32_t magnitude = uint32_t(WholeNumber(_mm_and_si128(masks.Digits, mask), field));
  const bool negative = (masks.MinusBits & field.FieldBits & (start >> 1)) != 0;
  value = negative ? -int32_t(magnitude) : int32_t(magnitude);
  return true;
}

inline bool DecodeFixedWindow(const uint8_t* image, const TReadField& field, double& value) {
  if (image[field.PointOffset] != '.') return false;
  const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(image + field.Window));
  const TWindowMasks masks = MasksOf(window);
  const uint32_t start = DigitsStart(masks, field);
  const uint32_t digit_bytes = field.FieldBits & ~field.PointBit;
  // A digit in front of the point, and nothing but digits from the start on but the point.
  if (start == 0 || start >= field.PointBit ||
      (masks.DigitBits & field.FieldBits) != (digit_bytes & (0u - start))) {
    return false;
  }
  // The point's byte (0) taken out: the digits in front of it move up one byte.
  const __m128i inside =
      _mm_and_si128(masks.Digits, _mm_loadu_si128(reinterpret_cast<const __m128i*>(field.FieldBytes)));
  const __m128i front = _mm_loadu_si128(reinterpret_cast<const __m128i*>(field.FrontBytes));
  const __m128i packed = _mm_or_si128(_mm_andnot_si128(front, inside),
                                      _mm_slli_si128(_mm_and_si128(inside, front), 1));
  const bool negative = (masks.MinusBits & field.FieldBits & (start >> 1)) != 0;
  // Below 10^15: the conversion from a signed number is the shorter one.
  value = double(int64_t(WholeNumber(packed, field))) / kExactPow10[field.Decimals];
  if (negative) value = -value;
  return true;
}
// The masks of a whole record of 16 to 32 bytes, from its first 16 bytes and its last 16.
struct TRecordMasks {
  uint32_t DigitBits, BlankBits, MinusBits, PointBits;
};

inline TRecordMasks RecordMasksOf(__m128i first, __m128i last, unsigned last_at) {
  const auto masks_of = [](__m128i window, TRecordMasks& masks, unsigned at) {
    const __m128i values = _mm_sub_epi8(window, _mm_set1_epi8('0'));
    const __m128i digits = _mm_cmpeq_epi8(_mm_min_epu8(values, _mm_set1_epi8(9)), values);
    masks.DigitBits |= uint32_t(_mm_movemask_epi8(digits)) << at;
    masks.BlankBits |= uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(window, _mm_set1_epi8(' ')))) << at;
    masks.MinusBits |= uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(window, _mm_set1_epi8('-')))) << at;
    masks.PointBits |= uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(window, _mm_set1_epi8('.')))) << at;
  };
  TRecordMasks masks{0, 0, 0, 0};
  masks_of(first, masks, 0);
  masks_of(last, masks, last_at);
  return masks;
}

// Whether every window step of the plan holds the plain form: the form the byte loops take,
// tested for all of them at once. Each field's blanks are one run from its first byte (the
// run plus the field's first bit is then the field's first byte that is no blank, and no
// carry leaves a field whose last byte is a digit), a '-' only there, the points in their
// places with a digit in front, every other byte a digit, and no digit where an integer
// would have more than nine.
inline bool PlainNumbers(const TReadPlan& plan, const TRecordMasks& masks) {
  const uint32_t blanks = masks.BlankBits & plan.NumberBits;
  const uint32_t starts = blanks + plan.FirstBits;
  const uint32_t minus = masks.MinusBits & plan.NumberBits;
  const uint32_t digits = masks.DigitBits & plan.NumberBits;
  // Each term holds the bytes that break one rule; one test of them all (a branch each
  // costs more than an or).
  return ((starts & blanks) | (minus & ~starts) | (plan.DigitBits & ~masks.DigitBits) |
          (plan.PointBits & ~masks.PointBits) |
          (digits ^ (plan.NumberBits & ~(blanks | minus | plan.PointBits))) |
          (masks.DigitBits & plan.NoDigitBits)) == 0;
}

// The value of a window step whose form PlainNumbers has passed: inside the field every byte
// below '0' (a blank, '-', the point) becomes 0 when '0' is taken off with saturation.
inline int32_t PlainInteger(const uint8_t* record, const TReadField& field, uint32_t minus) {
  const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(record + field.Window));
  const __m128i digits =
      _mm_and_si128(_mm_subs_epu8(window, _mm_set1_epi8('0')),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(field.FieldBytes)));
  const uint32_t magnitude = uint32_t(WholeNumber(digits, field));
  return (minus & field.RecordBits) != 0 ? -int32_t(magnitude) : int32_t(magnitude);
}

inline double PlainFixed(const uint8_t* record, const TReadField& field, uint32_t minus) {
  const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(record + field.Window));
  const __m128i inside =
      _mm_and_si128(_mm_subs_epu8(window, _mm_set1_epi8('0')),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(field.FieldBytes)));
  // The point's byte (0) taken out: the digits in front of it move up one byte.
  const __m128i front = _mm_loadu_si128(reinterpret_cast<const __m128i*>(field.FrontBytes));
  const __m128i packed = _mm_or_si128(_mm_andnot_si128(front, inside),
                                      _mm_slli_si128(_mm_and_si128(inside, front), 1));
  const double value = double(int64_t(WholeNumber(packed, field))) / kExactPow10[field.Decimals];
  return (minus & field.RecordBits) != 0 ? -value : value;
}
#else
constexpr bool kWindowSteps = false;
#endif

constexpr size_t kWindowBytes = 16;

// The window of a number field of 1 to 16 bytes that ends `end` bytes into a record of at
// least 16: it ends with the field where it can, else it starts with the record.
void PlanWindow(TReadField& step, size_t end) {
  const size_t window = end >= kWindowBytes ? end - kWindowBytes : 0;
  const size_t first = step.Offset - window;  // the field's first byte in the window
  const size_t last = end - 1 - window;
  step.Window = uint16_t(window);
  step.Scale = uint8_t(kWindowBytes - 1 - last);
  // The inverse of 5^Scale modulo 2^64 (Newton's steps double the correct bits).
  uint64_t five_power = 1;
  for (size_t k = 0; k < step.Scale; ++k) five_power *= 5;
  uint64_t inverse = five_power;  // correct to 3 bits for an odd number
  for (int k = 0; k < 5; ++k) inverse *= 2 - five_power * inverse;
  step.ScaleInverse = inverse;
  step.FirstBit = uint32_t(1) << first;
  step.LastBit = uint32_t(1) << last;
  step.FieldBits = ((uint32_t(1) << (last + 1)) - 1) & ~(step.FirstBit - 1);
  // An integer's digits: at most nine, so they start no further in front than that.
  const size_t digits_from = last + 1 >= first + kMaxIntegerDigits ? last + 1 - kMaxIntegerDigits : first;
  step.DigitsFrom = uint32_t(1) << digits_from;
  std::memset(step.FieldBytes, 0, sizeof step.FieldBytes);
  std::memset(step.FrontBytes, 0, sizeof step.FrontBytes);
  for (size_t at = first; at <= last; ++at) step.FieldBytes[at] = 0xFF;
  if (step.Decimals > 0) {
    const size_t point = last - step.Decimals;
    step.PointBit = uint32_t(1) << point;
    step.PointOffset = uint16_t(window + point);
    for (size_t at = first; at < point; ++at) step.FrontBytes[at] = 0xFF;
  }
}

// A date of the plain form (eight digits, or eight blanks) in the current picture, as
// StoredDateToSlot gives it; any other text goes to StoredDateToSlot.
inline bool IsPlainDate(const uint8_t* text) {
  uint64_t word;
  std::memcpy(&word, text, sizeof word);
  constexpr uint64_t kEachByte = 0x0101010101010101ull;
  const uint64_t values = word ^ ('0' * kEachByte);  // a digit becomes 0 to 9
  // The high bit of each byte is set for a value of 10 or more.
  const uint64_t other = (((values & (0x7F * kEachByte)) + (0x76 * kEachByte)) | values) &
                         (0x80 * kEachByte);
  return other == 0 || word == ' ' * kEachByte;
}

inline void DecodeDate(const uint8_t* text, const TFieldDef& field, uint8_t* slot) {
  if (!IsPlainDate(text)) {
    StoredDateToSlot(TextOf(text, kStoredDateBytes), field, slot);
    return;
  }
  const uint8_t* const year = Century ? text : text + 2;
  const size_t year_length = Century ? 4 : 2;
  const uint8_t* const month = text + 4;
  const uint8_t* const day = text + 6;
  uint8_t* out = slot + 1;
  if (DateFormat == 1) {
    std::memcpy(out, year, year_length);
    out += year_length;
    *out++ = '.';
    *out++ = month[0];
    *out++ = month[1];
    *out++ = '.';
    *out++ = day[0];
    *out++ = day[1];
  } else {
    const bool month_first = DateFormat == 0;
    const uint8_t* const first = month_first ? month : day;
    const uint8_t* const second = month_first ? day : month;
    const char separator = DateFormat == 3 ? '-' : DateFormat >= 4 && DateFormat <= 8 ? '.' : '/';
    *out++ = first[0];
    *out++ = first[1];
    *out++ = uint8_t(separator);
    *out++ = second[0];
    *out++ = second[1];
    *out++ = uint8_t(separator);
    std::memcpy(out, year, year_length);
    out += year_length;
  }
  slot[0] = uint8_t(out - (slot + 1));
}

// The window step of a number field, when it has one.
bool PlanWindowStep(TReadField& step, size_t record_length) {
  const size_t end = size_t(step.Offset) + step.Width;
  if (!kWindowSteps || record_length < kWindowBytes || step.Width == 0 ||
      step.Width > kWindowBytes || step.Offset < 1 || end > record_length) {
    return false;
  }
  PlanWindow(step, end);
  return true;
}

// A field of up to 16 bytes in a window of its own, for the decoders' own callers: the
// bytes around it are digits, which the decoders must leave out.
struct TLoneWindow {
  uint8_t Record[1 + 2 * kWindowBytes];
  TReadField Step{};
};

bool LoneWindow(const uint8_t* text, size_t width, size_t decimals, TLoneWindow& lone) {
  std::memset(lone.Record, '9', sizeof lone.Record);
  // The field starts the record: a field of up to 15 bytes ends before its window does.
  lone.Step.Offset = 1;
  lone.Step.Width = uint8_t(width);
  lone.Step.Decimals = uint8_t(decimals);
  if (!PlanWindowStep(lone.Step, sizeof lone.Record)) return false;
  std::memcpy(lone.Record + lone.Step.Offset, text, width);
  return true;
}

// The whole-record masks of a fast plan over a record of 16 to 32 bytes whose steps are all
// window steps.
void PlanWholeRecord(TReadPlan& plan) {
  constexpr size_t kWholeBytes = 2 * kWindowBytes;
  if (!kWindowSteps || !plan.Fast || plan.RecordLength < kWindowBytes ||
      plan.RecordLength > kWholeBytes) {
    return;
  }
  for (int i = 0; i < plan.FieldCount; ++i) {
    const TReadStep step = plan.Steps[i].Step;
    if (step != TReadStep::WindowInteger && step != TReadStep::WindowFixed) return;
  }
  plan.Whole = true;
  plan.RecordBits = uint32_t((uint64_t(1) << plan.RecordLength) - 1);
  for (int i = 0; i < plan.FieldCount; ++i) {
    TReadField& step = plan.Steps[i];
    const size_t first = step.Offset;
    const size_t end = first + step.Width;
    step.RecordBits = uint32_t(((uint64_t(1) << step.Width) - 1) << first);
    plan.NumberBits |= step.RecordBits;
    plan.FirstBits |= uint32_t(1) << first;
    plan.DigitBits |= uint32_t(1) << (end - 1);
    if (step.Step == TReadStep::WindowFixed) {
      const size_t point = end - 1 - step.Decimals;
      plan.PointBits |= uint32_t(1) << point;
      plan.DigitBits |= uint32_t(1) << (point - 1);
    } else if (step.Width > kMaxIntegerDigits) {
      plan.NoDigitBits |= uint32_t(((uint64_t(1) << (step.Width - kMaxIntegerDigits)) - 1) << first);
    }
  }
}

// The gathered form of a whole-record plan of at most kMaxGatherFields window steps, on a
// processor with 32-byte words: each field's digit bytes (an integer's last nine at most,
// a fixed-point field's all but the point) right-aligned in the half of its lane.
void PlanGather(TReadPlan& plan) {
#if defined(__SSE2__)
  if (!plan.Whole || plan.FieldCount > kMaxGatherFields || !__builtin_cpu_supports("avx2")) {
    return;
  }
  std::memset(plan.FromSame, 0x80, sizeof plan.FromSame);
  std::memset(plan.FromOther, 0x80, sizeof plan.FromOther);
  std::memset(plan.Picture, ' ', sizeof plan.Picture);
  for (int lane = 0; lane < kMaxGatherFields; ++lane) {
    plan.LaneRecordBits[lane] = 0;
    plan.IntegerLanes[lane] = 0;
    plan.LaneDivisors[lane] = 1;
    if (lane >= plan.FieldCount) continue;
    const TReadField& step = plan.Steps[lane];
    const bool integer = step.Step == TReadStep::WindowInteger;
    const size_t end = size_t(step.Offset) + step.Width;
    const size_t point = integer ? end : end - 1 - step.Decimals;
    if (point < end) plan.Picture[point] = '.';
    plan.LaneRecordBits[lane] = step.RecordBits;
    plan.IntegerLanes[lane] = integer ? ~uint64_t(0) : 0;
    if (!integer) plan.LaneDivisors[lane] = kExactPow10[step.Decimals];
    // The digits from the last one back: digit k lands k bytes before the half's end.
    const size_t first = integer && step.Width > kMaxIntegerDigits ? end - kMaxIntegerDigits
                                                                   : step.Offset;
    const size_t word = size_t(lane) % 2, half = size_t(lane) / 2;
    size_t k = 0;
    for (size_t at = end; at-- > first;) {
      if (at == point) continue;
      const size_t out = half * kWindowBytes + kWindowBytes - 1 - k++;
      const bool same_half = at / kWindowBytes == half;
      (same_half ? plan.FromSame : plan.FromOther)[word][out] = uint8_t(at % kWindowBytes);
    }
  }
  plan.Gather = true;
#else
  (void)plan;
#endif
}

}  // namespace

int32_t ReadIntegerFieldBytes(const uint8_t* text, size_t width) {
  return DecodeInteger(text, width);
}

double ReadFixedFieldBytes(const uint8_t* text, size_t width, size_t decimals) {
  if (!FitsFixedStep(width, decimals)) return ParseFieldDouble(TextOf(text, width));
  return DecodeFixed(text, width, decimals);
}

int32_t ReadIntegerField(const uint8_t* text, size_t width) {
  TLoneWindow lone;
  if (!LoneWindow(text, width, 0, lone)) return DecodeInteger(text, width);
#if defined(__SSE2__)
  int32_t value;
  if (DecodeIntegerWindow(lone.Record, lone.Step, value)) return value;
#endif
  return ParseFieldInt32(TextOf(text, width));
}

double ReadFixedField(const uint8_t* text, size_t width, size_t decimals) {
  if (!FitsFixedStep(width, decimals)) return ParseFieldDouble(TextOf(text, width));
  TLoneWindow lone;
  if (!LoneWindow(text, width, decimals, lone)) return DecodeFixed(text, width, decimals);
#if defined(__SSE2__)
  double value;
  if (DecodeFixedWindow(lone.Record, lone.Step, value)) return value;
#endif
  return ParseFieldDouble(TextOf(text, width));
}

TReadPlan* MakeReadPlan(const TFieldDef* fields, int count, uint16_t record_length) {
  if (fields == nullptr || count < 0 || count > kMaxReadFields) return nullptr;
  auto* plan = new (std::nothrow) TReadPlan;
  if (plan == nullptr) return nullptr;
  plan->Fields = fields;
  plan->RecordLength = record_length;
  plan->FieldCount = uint8_t(count);
  bool fast = count > 0;
  for (int i = 0; i < count; ++i) {
    const TFieldDef& field = fields[i];
    TReadField& step = plan->Steps[i];
    step = TReadField{};
    step.Width = field.Width;
    step.Decimals = field.Decimals;
    step.Offset = field.Offset;
    switch (field.FieldType) {
      case 'C':
        step.Step = TReadStep::Text;
        break;
      case 'N':
      case 'F':
        if (field.Decimals == 0) {
          step.Step = PlanWindowStep(step, record_length) ? TReadStep::WindowInteger
                                                          : TReadStep::Integer;
        } else if (FitsFixedStep(field.Width, field.Decimals)) {
          step.Step = PlanWindowStep(step, record_length) ? TReadStep::WindowFixed
                                                          : TReadStep::Fixed;
        } else {
          step.Step = TReadStep::WideNumber;
        }
        break;
      case 'D':
        step.Step = TReadStep::Date;
        fast = fast && field.Width == kStoredDateBytes;
        break;
      case 'L':
        step.Step = TReadStep::Logical;
        break;
      case 'M':
        step.Step = TReadStep::Memo;
        break;
      default:
        fast = false;
        break;
    }
    fast = fast && field.Width > 0 && field.Offset >= 1 &&
           size_t(field.Offset) + field.Width <= record_length;
  }
  plan->Fast = fast;
  PlanWholeRecord(*plan);
  PlanGather(*plan);
  return plan;
}

void FreeReadPlan(TReadPlan*& plan) {
  delete plan;
  plan = nullptr;
}

bool PlannedWholeRecordToBuffer(const TReadPlan& plan, const uint8_t* record,
                                uint8_t* buffer) {
#if defined(__SSE2__)
  if (!plan.Whole) return false;
  const unsigned last_at = plan.RecordLength - kWindowBytes;
  const TRecordMasks masks =
      RecordMasksOf(_mm_loadu_si128(reinterpret_cast<const __m128i*>(record)),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(record + last_at)), last_at);
  if (!PlainNumbers(plan, masks)) [[unlikely]] return false;
  uint8_t* slot = buffer;
  *slot++ = record[0] == kDeletedMark ? 1 : 0;
  const int count = plan.FieldCount;
  for (int i = 0; i < count; ++i) {
    const TReadField& field = plan.Steps[i];
    if (field.Step == TReadStep::WindowInteger) {
      const int32_t value = PlainInteger(record, field, masks.MinusBits);
      std::memcpy(slot, &value, sizeof value);
      slot += kInt32SlotSize;
    } else {
      const double value = PlainFixed(record, field, masks.MinusBits);
      std::memcpy(slot, &value, sizeof value);
      slot += kDoubleSlotSize;
    }
  }
  return true;
#else
  (void)plan, (void)record, (void)buffer;
  return false;
#endif
}

#if defined(__SSE2__)
// Word `word` of the plan's digits, converted: digits to pairs (10, 1), pairs to fours
// (100, 1); each half holds its field's eight-digit groups as two fours each.
[[gnu::target("avx2")]] inline __m256i GatheredFours(const TReadPlan& plan, int word,
                                                     __m256i digits, __m256i swapped) {
  const __m256i gathered = _mm256_or_si256(
      _mm256_shuffle_epi8(digits,
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plan.FromSame[word]))),
      _mm256_shuffle_epi8(swapped,
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plan.FromOther[word]))));
  return _mm256_madd_epi16(_mm256_maddubs_epi16(gathered, _mm256_set1_epi16(0x010A)),
                           _mm256_set1_epi32(0x00010064));
}

[[gnu::target("avx2")]] inline __m256i LoadWord(const void* bytes) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(bytes));
}

// A lane's value into its slot: an integer's low four bytes, a double's eight. Each slot
// is one store of its own size, so that the caller's reads of it are served from it.
inline uint8_t* StoreLane(uint8_t* slot, uint64_t value, uint64_t integer) {
  if (integer != 0) {
    const uint32_t low = uint32_t(value);
    std::memcpy(slot, &low, sizeof low);
    return slot + kInt32SlotSize;
  }
  std::memcpy(slot, &value, sizeof value);
  return slot + kDoubleSlotSize;
}

[[gnu::target("avx2")]] bool GatheredRecordToBuffer(const TReadPlan& plan,
                                                    const uint8_t* record, uint8_t* buffer) {
  // Two 16-byte loads, as an image with room was stored: each comes from its one store.
  const __m256i bytes = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(record))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(record + kWindowBytes)), 1);
  // Blanks where the picture has them, points where it has them.
  const uint32_t pictured = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(
      bytes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plan.Picture)))));
  // '0' to '9' become -128 to -119, and no other byte does.
  const uint32_t digit_bits = uint32_t(_mm256_movemask_epi8(_mm256_cmpgt_epi8(
      _mm256_set1_epi8(-118), _mm256_add_epi8(bytes, _mm256_set1_epi8(0x50)))));
  const TRecordMasks masks{
      digit_bits, pictured & ~plan.PointBits,
      uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('-')))),
      pictured & plan.PointBits};
  if (!PlainNumbers(plan, masks)) [[unlikely]] return false;
  // In the plain form every byte below '0' (a blank, '-', the point) becomes 0.
  const __m256i digits = _mm256_subs_epu8(bytes, _mm256_set1_epi8('0'));
  const __m256i swapped = _mm256_permute2x128_si256(digits, digits, 1);
  // Fours to the two eight-digit groups of each field (10^4, 1), lane k field k's, the
  // upper group in its low half; then upper * 10^8 + lower.
  const __m256i groups = _mm256_madd_epi16(
      _mm256_packs_epi32(GatheredFours(plan, 0, digits, swapped),
                         GatheredFours(plan, 1, digits, swapped)),
      _mm256_set1_epi32(0x00012710));
  const __m256i magnitudes =
      _mm256_add_epi64(_mm256_mul_epu32(groups, _mm256_set1_epi64x(100000000)),
                       _mm256_srli_epi64(groups, 32));
  // All ones in the lanes of the fields without their '-'.
  const __m256i positive = _mm256_cmpeq_epi64(
      _mm256_and_si256(_mm256_set1_epi64x(int64_t(masks.MinusBits)), LoadWord(plan.LaneRecordBits)),
      _mm256_setzero_si256());
  // Below 10^15, exact as a double: its bits over 2^52's, less 2^52. One division each,
  // and the sign flipped for a '-', as the scalar step does.
  const __m256d two_52 = _mm256_set1_pd(4503599627370496.0);
  const __m256d whole = _mm256_sub_pd(
      _mm256_castsi256_pd(_mm256_or_si256(magnitudes, _mm256_castpd_si256(two_52))), two_52);
  const __m256d quotients = _mm256_div_pd(whole, _mm256_loadu_pd(plan.LaneDivisors));
  const __m256i doubles = _mm256_xor_si256(
      _mm256_castpd_si256(quotients),
      _mm256_andnot_si256(positive, _mm256_set1_epi64x(int64_t(uint64_t(1) << 63))));
  const __m256i negative = _mm256_xor_si256(positive, _mm256_set1_epi64x(-1));
  const __m256i integers = _mm256_sub_epi64(_mm256_xor_si256(magnitudes, negative), negative);
  const __m256i values = _mm256_blendv_epi8(doubles, integers, LoadWord(plan.IntegerLanes));
  const __m128i low = _mm256_castsi256_si128(values);
  const __m128i high = _mm256_extracti128_si256(values, 1);
  buffer[0] = record[0] == kDeletedMark ? 1 : 0;
  const int count = plan.FieldCount;  // 1 to kMaxGatherFields
  uint8_t* slot = StoreLane(buffer + 1, uint64_t(_mm_cvtsi128_si64(low)), plan.IntegerLanes[0]);
  if (count > 1) slot = StoreLane(slot, uint64_t(_mm_extract_epi64(low, 1)), plan.IntegerLanes[1]);
  if (count > 2) slot = StoreLane(slot, uint64_t(_mm_cvtsi128_si64(high)), plan.IntegerLanes[2]);
  if (count > 3) StoreLane(slot, uint64_t(_mm_extract_epi64(high, 1)), plan.IntegerLanes[3]);
  return true;
}
#else
bool GatheredRecordToBuffer(const TReadPlan&, const uint8_t*, uint8_t*) { return false; }
#endif

void PlannedRecordToBuffer(const TReadPlan& plan, const TDbfTable& table, const uint8_t* record,
                           uint8_t* buffer) {
  const uint8_t* const image = record;
  // The record image itself has just been stored by the copy from the read-ahead block, and
  // a 16-byte load of bytes the copy stored in two moves waits until they are written (byte
  // loads are served from the stores): the image is decoded by the byte loops, the block
  // the bytes were copied from (ReadDbfRecord) by the windows.
  const bool fresh = record == table.RecordImage;
  uint8_t* slot = buffer;
  *slot++ = image[0] == kDeletedMark ? 1 : 0;
  const int count = plan.FieldCount;
  for (int i = 0; i < count; ++i) {
    const TReadField& field = plan.Steps[i];
    const uint8_t* const text = image + field.Offset;
    switch (field.Step) {
#if defined(__SSE2__)
      case TReadStep::WindowInteger: {
        int32_t value;
        if (fresh) {
          value = DecodeInteger(text, field.Width);
        } else if (!DecodeIntegerWindow(image, field, value)) [[unlikely]] {
          value = ParseFieldInt32(TextOf(text, field.Width));
        }
        std::memcpy(slot, &value, sizeof value);
        slot += kInt32SlotSize;
        break;
      }
      case TReadStep::WindowFixed: {
        double value;
        if (fresh) {
          value = DecodeFixed(text, field.Width, field.Decimals);
        } else if (!DecodeFixedWindow(image, field, value)) [[unlikely]] {
          value = ParseFieldDouble(TextOf(text, field.Width));
        }
        std::memcpy(slot, &value, sizeof value);
        slot += kDoubleSlotSize;
        break;
      }
#else
      case TReadStep::WindowInteger:
      case TReadStep::WindowFixed:
#endif
      case TReadStep::Integer: {
        const int32_t value = DecodeInteger(text, field.Width);
        std::memcpy(slot, &value, sizeof value);
        slot += kInt32SlotSize;
        break;
      }
      case TReadStep::Fixed: {
        const double value = DecodeFixed(text, field.Width, field.Decimals);
        std::memcpy(slot, &value, sizeof value);
        slot += kDoubleSlotSize;
        break;
      }
      case TReadStep::WideNumber: {
        const double value = ParseFieldDouble(TextOf(text, field.Width));
        std::memcpy(slot, &value, sizeof value);
        slot += kDoubleSlotSize;
        break;
      }
      case TReadStep::Date:
        DecodeDate(text, plan.Fields[i], slot);
        slot += PlainFieldSlot('D', field.Width, 0).Size;
        break;
      case TReadStep::Text: {
        slot[0] = field.Width;
        std::memcpy(slot + 1, text, field.Width);
        // A declared code page: text fields are translated one by one, binary ones never.
        if (table.TextToAnsi != nullptr && !table.FieldExtras[i].Binary) [[unlikely]] {
          const TCodePageTable& map = *table.TextToAnsi;
          for (size_t k = 1; k <= field.Width; ++k) slot[k] = map.Map[slot[k]];
        }
        slot += size_t(field.Width) + 1;
        break;
      }
      case TReadStep::Logical: {
        const uint8_t c = text[0];
        slot[0] = (c == 'T' || c == 't' || c == 'Y' || c == 'y') ? 1 : 0;
        slot += kBooleanSlotSize;
        break;
      }
      case TReadStep::Memo: {
        const int32_t value = MemoBlockFromField(table, plan.Fields[i], TextOf(text, field.Width));
        std::memcpy(slot, &value, sizeof value);
        slot += kInt32SlotSize;
        break;
      }
    }
  }
}

}  // namespace zorva
