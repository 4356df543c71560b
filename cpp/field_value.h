// The values the C++ layer reads from and writes into fields, and their text forms.
//
// Fields are read and written as the engine's field text (FieldGet, FieldPut, MemoGet,
// MemoPut); this file only maps that text to C++ types and back:
//   N, F  int64_t, double (blank: null)      D  std::chrono::year_month_day (blank: null)
//   L     bool (blank or ?: null)            C, M and any other  std::string
// A std::string can be read from every field (its text, trailing blanks dropped).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace zorva {

// One value for set() and append(): null (blank), a whole number, a number, text, a date
// or a logical value.
class FieldValue {
 public:
  using Variant = std::variant<std::monostate, int64_t, double, std::string,
                               std::chrono::year_month_day, bool>;

  FieldValue() = default;
  FieldValue(std::nullopt_t) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  FieldValue(T value) : value_(int64_t(value)) {}
  FieldValue(double value) : value_(value) {}
  FieldValue(bool value) : value_(value) {}
  FieldValue(const char* text) : value_(std::string(text)) {}
  FieldValue(std::string_view text) : value_(std::string(text)) {}
  FieldValue(std::string text) : value_(std::move(text)) {}
  FieldValue(std::chrono::year_month_day date) : value_(date) {}
  template <typename T>
  FieldValue(const std::optional<T>& value) {
    if (value) *this = FieldValue(*value);
  }

  const Variant& variant() const { return value_; }
  bool is_null() const { return std::holds_alternative<std::monostate>(value_); }

 private:
  Variant value_;
};

// The types get<T>() reads.
template <typename T>
inline constexpr bool kFieldReadable =
    std::is_same_v<T, int64_t> || std::is_same_v<T, double> || std::is_same_v<T, std::string> ||
    std::is_same_v<T, std::chrono::year_month_day> || std::is_same_v<T, bool>;

template <typename T>
struct OptionalOf {
  using type = void;
};
template <typename T>
struct OptionalOf<std::optional<T>> {
  using type = T;
};

}  // namespace zorva
