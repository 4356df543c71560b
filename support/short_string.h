// ShortString<N>: a counted string of at most N single-byte characters, laid out as a
// length byte followed by N characters, so it can sit inside fixed-size records
// (TFieldDef is 16 bytes because its name is a ShortString<10>).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zorva {

template <size_t N>
struct ShortString {
  static_assert(N >= 1 && N <= 255, "a counted string holds 1 to 255 characters");

  uint8_t Length = 0;
  char Chars[N] = {};

  ShortString() = default;
  ShortString(std::string_view text) { Assign(text); }
  ShortString(const char* text) { Assign(text); }
  ShortString(const std::string& text) { Assign(text); }

  // Keeps the first N characters of a longer text.
  void Assign(std::string_view text) {
    const size_t count = text.size() < N ? text.size() : N;
    // An empty view may carry no data pointer at all, which memcpy must not see.
    if (count > 0) std::memcpy(Chars, text.data(), count);
    Length = uint8_t(count);
  }

  size_t size() const { return Length; }
  bool empty() const { return Length == 0; }
  const char* data() const { return Chars; }
  char operator[](size_t i) const { return Chars[i]; }
  std::string_view view() const { return {Chars, Length}; }
  std::string str() const { return std::string(Chars, Length); }
  operator std::string_view() const { return view(); }

  friend bool operator==(const ShortString& a, const ShortString& b) {
    return a.view() == b.view();
  }
  friend bool operator==(const ShortString& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const ShortString& a, const char* b) {
    return a.view() == std::string_view(b);
  }
};

}  // namespace zorva
