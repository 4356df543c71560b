// A small JSON reader for test data: objects, arrays, strings, numbers, true/false/null.
// Throws std::runtime_error on malformed input.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::testing {

// Turns a JSON text into a tree of values by recursive descent, for tests that look facts up by
// key. The static entry point makes a reader over the text, and one shared cursor moves forward
// through it as each value consumes its own characters. Objects and arrays call back into the
// value parser for their contents, so nesting in the text becomes nesting in the tree. A value's
// kind tells which of its data members was filled; the others keep their defaults, and a default
// value is null.
struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  bool IsNull() const { return kind == Kind::kNull; }
  // A key that is absent throws, while a key present with null returns a value whose IsNull() is
  // true.
  const JsonValue& operator[](const std::string& key) const {
    const auto found = members.find(key);
    if (found == members.end()) throw std::runtime_error("no member " + key);
    return found->second;
  }
};

class JsonReader {
 public:
  static JsonValue Parse(std::string_view text) {
    JsonReader reader(text);
    JsonValue value = reader.Value();
    reader.SkipBlanks();
    // The cursor must have reached the end, so "1 2" is refused instead of read as 1.
    if (reader.at_ != text.size()) reader.Fail("trailing text");
    return value;
  }

 private:
  explicit JsonReader(std::string_view text) : text_(text) {}

  [[noreturn]] void Fail(const char* why) const {
    throw std::runtime_error(std::string("JSON: ") + why + " at " + std::to_string(at_));
  }
  void SkipBlanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) {
      ++at_;
    }
  }
  char Peek() {
    SkipBlanks();
    if (at_ >= text_.size()) Fail("unexpected end");
    return text_[at_];
  }
  void Expect(char c) {
    if (Peek() != c) Fail("unexpected character");
    ++at_;
  }
  bool Literal(std::string_view word) {
    // Near the end substr gives a shorter piece, which compares unequal. The cursor stays put on a
    // mismatch, so the next word can be tried from the same place.
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  JsonValue Value() {
    JsonValue value;
    const char c = Peek();
    if (c == '{') {
      value.kind = JsonValue::Kind::kObject;
      ++at_;
      if (Peek() == '}') return ++at_, value;
      for (;;) {
        std::string key = String();
        Expect(':');
        // When a key is repeated, emplace keeps the first value.
        value.members.emplace(std::move(key), Value());
        if (Peek() == ',') {
          ++at_;
          continue;
        }
        Expect('}');
        return value;
      }
    }
    if (c == '[') {
      value.kind = JsonValue::Kind::kArray;
      ++at_;
      if (Peek() == ']') return ++at_, value;
      for (;;) {
        value.items.push_back(Value());
        if (Peek() == ',') {
          ++at_;
          continue;
        }
        Expect(']');
        return value;
      }
    }
    if (c == '"') {
      value.kind = JsonValue::Kind::kString;
      value.text = String();
      return value;
    }
    if (Literal("true")) {
      value.kind = JsonValue::Kind::kBool;
      value.boolean = true;
      return value;
    }
    if (Literal("false")) {
      value.kind = JsonValue::Kind::kBool;
      return value;
    }
    if (Literal("null")) return value;
    // strtod needs a terminated string, which a view does not promise, so up to 40 characters are
    // copied. For "12, 5" it stops at the comma and the cursor moves by 2.
    const std::string rest(text_.substr(at_, 40));
    char* end = nullptr;
    value.number = std::strtod(rest.c_str(), &end);
    if (end == rest.c_str()) Fail("bad value");
    at_ += size_t(end - rest.c_str());
    value.kind = JsonValue::Kind::kNumber;
    return value;
  }

  // Strings of the test data are ASCII or \u escapes below 0x100 (taken as one byte).
  std::string String() {
    Expect('"');
    std::string out;
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) Fail("bad escape");
      c = text_[at_++];
      switch (c) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          if (at_ + 4 > text_.size()) Fail("bad escape");
          const unsigned code =
              unsigned(std::stoul(std::string(text_.substr(at_, 4)), nullptr, 16));
          at_ += 4;
          out += char(code & 0xFF);
          break;
        }
        // A quote, backslash or slash after the backslash stands for itself.
        default:
          out += c;
          break;
      }
    }
    Expect('"');
    return out;
  }

  // Not owned: the text must outlive the reader, but the finished tree holds its own copies.
  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace zorva::testing
