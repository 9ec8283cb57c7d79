// The program's JSON value: numbers keep their literal text, object keys are kept in byte
// order. One type serves settings files, gateway answers, page payloads and records.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace trovane::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;  // byte order of keys
// An object whose members are written in the order given (records of our own).
using Members = std::vector<std::pair<std::string, Value>>;

// A number exactly as written ("1.50", "1e3", a 20-digit integer).
struct Number {
  std::string literal;
  bool operator==(const Number&) const = default;
};

struct Record {
  Members members;
  bool operator==(const Record&) const;  // defaulted below, once Value is complete
};

class Value {
 public:
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int n) : v_(Number{std::to_string(n)}) {}
  Value(int64_t n) : v_(Number{std::to_string(n)}) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(Record r) : v_(std::move(r)) {}

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool isBool() const { return std::holds_alternative<bool>(v_); }
  bool isNumber() const { return std::holds_alternative<Number>(v_); }
  bool isString() const { return std::holds_alternative<std::string>(v_); }
  bool isArray() const { return std::holds_alternative<Array>(v_); }
  bool isObject() const { return std::holds_alternative<Object>(v_); }
  bool isRecord() const { return std::holds_alternative<Record>(v_); }

  // Null when the value has another type.
  const bool* boolean() const { return std::get_if<bool>(&v_); }
  const Number* number() const { return std::get_if<Number>(&v_); }
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  const Array* array() const { return std::get_if<Array>(&v_); }
  Array* array() { return std::get_if<Array>(&v_); }
  const Object* object() const { return std::get_if<Object>(&v_); }
  Object* object() { return std::get_if<Object>(&v_); }
  const Record* record() const { return std::get_if<Record>(&v_); }

  // Member of an object, or null when this is not an object or has no such member.
  const Value* find(std::string_view key) const;
  // The string member, or empty.
  std::string getString(std::string_view key) const;
  // The integer value of a number, when it is one.
  std::optional<int64_t> asInt() const;
  // Members of a decoded record: absent or null reads as empty (0, false, no array or object);
  // a member of another type is an error that names it ("поле KEY не строка", "… не целое
  // число", "… не логическое значение", "… не массив", "… не объект"). A null value, or one
  // that is not an object, has no members: every member reads as absent.
  ErrorOr<std::string> stringMember(std::string_view key) const;
  ErrorOr<int64_t> intMember(std::string_view key) const;
  ErrorOr<bool> boolMember(std::string_view key) const;
  ErrorOr<const Array*> arrayMember(std::string_view key) const;
  ErrorOr<const Value*> objectMember(std::string_view key) const;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object, Record> v_;
};

inline bool Record::operator==(const Record&) const = default;

// Decodes the first JSON value of `text`; text after it is ignored. Numbers keep their text.
// `consumed`, when given, receives the length of text the value took.
ErrorOr<Value> parse(std::string_view text, size_t* consumed = nullptr);

enum class Layout {
  Compact,   // no white space
  Indented,  // two spaces per level
};

struct WriteOptions {
  Layout layout = Layout::Indented;
  bool escapeHTML = false;    // "<", ">", "&" as \u003c, \u003e, \u0026
  bool finalNewline = false;  // one line break after the value
};

// Bytes of a text that are not UTF-8 are written as they are, so what was read comes back.
std::string write(const Value& value, const WriteOptions& options);

// The form of tools' settings files: indented, "<>&" as they are, a final line break.
inline std::string writeSettings(const Value& v) {
  return write(v, {.layout = Layout::Indented, .escapeHTML = false, .finalNewline = true});
}
// The form of the program's own records: indented, "<>&" escaped, no final line break.
inline std::string writeRecord(const Value& v) {
  return write(v, {.layout = Layout::Indented, .escapeHTML = true, .finalNewline = false});
}
// Request bodies: compact.
inline std::string writeCompact(const Value& v) {
  return write(v, {.layout = Layout::Compact, .escapeHTML = false, .finalNewline = false});
}

}  // namespace trovane::json
