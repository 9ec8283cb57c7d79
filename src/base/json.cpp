#include "base/json.h"

#include <fmt/format.h>
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "base/text.h"

namespace trovane::json {

const Value* Value::find(std::string_view key) const {
  const Object* obj = object();
  if (!obj) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &it->second;
}

std::string Value::getString(std::string_view key) const {
  const Value* v = find(key);
  const std::string* s = v ? v->string() : nullptr;
  return s ? *s : std::string();
}

ErrorOr<std::string> Value::stringMember(std::string_view key) const {
  const Value* v = find(key);
  if (!v || v->isNull()) return std::string();
  if (!v->isString()) return Fail(Error(fmt::format("поле {} не строка", key)));
  return *v->string();
}

ErrorOr<int64_t> Value::intMember(std::string_view key) const {
  const Value* v = find(key);
  if (!v || v->isNull()) return 0;
  auto n = v->asInt();
  if (!n) return Fail(Error(fmt::format("поле {} не целое число", key)));
  return *n;
}

ErrorOr<bool> Value::boolMember(std::string_view key) const {
  const Value* v = find(key);
  if (!v || v->isNull()) return false;
  if (!v->isBool()) return Fail(Error(fmt::format("поле {} не логическое значение", key)));
  return *v->boolean();
}

ErrorOr<const Array*> Value::arrayMember(std::string_view key) const {
  const Value* v = find(key);
  if (!v || v->isNull()) return nullptr;
  if (!v->isArray()) return Fail(Error(fmt::format("поле {} не массив", key)));
  return v->array();
}

ErrorOr<const Value*> Value::objectMember(std::string_view key) const {
  const Value* v = find(key);
  if (!v || v->isNull()) return nullptr;
  if (!v->isObject()) return Fail(Error(fmt::format("поле {} не объект", key)));
  return v;
}

std::optional<int64_t> Value::asInt() const {
  const Number* n = number();
  if (!n) return std::nullopt;
  int64_t out = 0;
  const char* end = n->literal.data() + n->literal.size();
  auto [ptr, ec] = std::from_chars(n->literal.data(), end, out);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return out;
}

namespace {

// Deeper documents are refused: nothing we read nests like that, and the value's own
// destructor and the writers recurse.
constexpr size_t kMaxDepth = 512;

// Numbers that JSON allows but the reader refuses because a double could not hold them (an
// exponent above 308, an integer part of hundreds of digits). They are kept as written like
// any other: before reading, each is blanked to "0" and spaces of the same length, so every
// offset stays; the builder gives the "0" its literal back. Numbers are told apart by their
// place in the text: up to a syntax error the reader meets exactly the numbers found here, in
// the same order.
struct BigNumbers {
  struct Big {
    size_t index;   // among all the numbers of the text
    size_t offset;  // in the text
    std::string literal;
  };
  std::vector<Big> list;
  size_t next = 0;  // in `list`
  size_t read = 0;  // numbers the reader has given so far
  size_t end = 0;   // just past the last literal given back
};

bool digit(char c) {
  return c >= '0' && c <= '9';
}

struct ScannedNumber {
  size_t end;   // `start` when no valid number starts there
  bool tooBig;  // beyond what the reader takes
};

ScannedNumber scanNumber(std::string_view s, size_t start) {
  auto digitsFrom = [&](size_t k) {
    while (k < s.size() && digit(s[k])) ++k;
    return k;
  };
  size_t j = start;
  if (j < s.size() && s[j] == '-') ++j;
  if (j >= s.size() || !digit(s[j])) return {start, false};
  size_t intStart = j;
  j = s[j] == '0' ? j + 1 : digitsFrom(j);
  size_t intDigits = j - intStart;
  if (j < s.size() && s[j] == '.') {
    size_t k = digitsFrom(j + 1);
    if (k == j + 1) return {start, false};
    j = k;
  }
  bool bigExponent = false;
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    size_t k = j + 1;
    bool negative = k < s.size() && s[k] == '-';
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    size_t end = digitsFrom(k);
    if (end == k) return {start, false};
    int value = 0;
    for (; k < end; ++k) value = std::min(value * 10 + (s[k] - '0'), 100000);
    // The reader takes exponents up to 308 less the fraction's digits; 300 leaves room.
    bigExponent = !negative && value > 300;
    j = end;
  }
  return {j, bigExponent || intDigits > 300};
}

BigNumbers blankBigNumbers(std::string& buf) {
  BigNumbers out;
  size_t numbers = 0;
  bool inString = false;
  for (size_t i = 0; i < buf.size();) {
    char c = buf[i];
    if (inString) {
      if (c == '"') inString = false;
      i += c == '\\' ? 2 : 1;
    } else if (c == '"') {
      inString = true;
      ++i;
    } else if (c == '-' || digit(c)) {
      ScannedNumber n = scanNumber(buf, i);
      if (n.end == i) {
        ++i;
        continue;
      }
      if (n.tooBig) {
        out.list.push_back({numbers, i, buf.substr(i, n.end - i)});
        buf.replace(i, n.end - i, n.end - i, ' ');
        buf[i] = '0';
      }
      ++numbers;
      i = n.end;
    } else {
      ++i;
    }
  }
  return out;
}

// Builds a Value from the reader's events, keeping numbers as their text.
class Builder {
 public:
  explicit Builder(BigNumbers& big) : big_(big) {}

  bool Null() { return add(Value(nullptr)); }
  bool Bool(bool b) { return add(Value(b)); }
  bool Int(int) { return false; }  // unreachable: numbers arrive as RawNumber
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    size_t index = big_.read++;
    if (big_.next < big_.list.size() && big_.list[big_.next].index == index) {
      BigNumbers::Big& big = big_.list[big_.next++];
      big_.end = big.offset + big.literal.size();
      return add(Value(Number{std::move(big.literal)}));
    }
    return add(Value(Number{std::string(s, len)}));
  }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    return add(Value(std::string(s, len)));
  }
  bool StartObject() { return open(Value(Object{})); }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    stack_.back().key.assign(s, len);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Value(Array{})); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  bool tooDeep() const { return tooDeep_; }
  Value take() { return std::move(root_); }

 private:
  struct Frame {
    Value value;
    std::string key;
  };

  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (Object* obj = top.value.object()) {
      obj->insert_or_assign(std::move(top.key), std::move(v));  // a repeated key: the last wins
      top.key.clear();
    } else {
      top.value.array()->push_back(std::move(v));
    }
    return true;
  }
  bool open(Value v) {
    if (stack_.size() >= kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    stack_.push_back(Frame{std::move(v), {}});
    return true;
  }
  bool close() {
    Value done = std::move(stack_.back().value);
    stack_.pop_back();
    return add(std::move(done));
  }

  BigNumbers& big_;
  std::vector<Frame> stack_;
  Value root_;
  bool tooDeep_ = false;
};

std::string_view describe(rapidjson::ParseErrorCode code) {
  using enum rapidjson::ParseErrorCode;
  switch (code) {
    case kParseErrorDocumentEmpty:
      return "пустой документ";
    case kParseErrorObjectMissName:
      return "ожидалось имя поля";
    case kParseErrorObjectMissColon:
      return "ожидалось двоеточие после имени поля";
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return "ожидалась запятая или }";
    case kParseErrorArrayMissCommaOrSquareBracket:
      return "ожидалась запятая или ]";
    case kParseErrorStringUnicodeEscapeInvalidHex:
      return "неверная последовательность \\u";
    case kParseErrorStringUnicodeSurrogateInvalid:
      return "неверная суррогатная пара";
    case kParseErrorStringEscapeInvalid:
      return "неверная escape-последовательность";
    case kParseErrorStringMissQuotationMark:
      return "строка не закрыта кавычкой";
    case kParseErrorStringInvalidEncoding:
      return "неверная кодировка строки";
    case kParseErrorNumberTooBig:
      return "слишком большое число";
    case kParseErrorNumberMissFraction:
      return "нет дробной части числа";
    case kParseErrorNumberMissExponent:
      return "нет показателя степени числа";
    default:
      return "неверное значение";
  }
}

}  // namespace

ErrorOr<Value> parse(std::string_view text, size_t* consumed) {
  std::string buf(text);  // the reader stops at the first NUL, which then reads as the end
  BigNumbers big = blankBigNumbers(buf);
  rapidjson::StringStream in(buf.c_str());
  rapidjson::Reader reader;
  Builder builder(big);
  constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseIterativeFlag;
  rapidjson::ParseResult ok = reader.Parse<kFlags>(in, builder);
  if (!ok) {
    if (builder.tooDeep())
      return Fail(Error(fmt::format("слишком глубокая вложенность (позиция {})", ok.Offset())));
    return Fail(
        Error(fmt::format("неверный JSON (позиция {}): {}", ok.Offset(), describe(ok.Code()))));
  }
  // A big number read last ends past the "0" the reader saw.
  if (consumed) *consumed = std::max(in.Tell(), big.end);
  return builder.take();
}

namespace {

class Writer {
 public:
  explicit Writer(const WriteOptions& opts) : opts_(opts) {}

  void value(const Value& v, int depth) {
    if (v.isNull()) {
      out += "null";
    } else if (const bool* b = v.boolean()) {
      out += *b ? "true" : "false";
    } else if (const Number* n = v.number()) {
      out += n->literal;
    } else if (const std::string* s = v.string()) {
      string(*s);
    } else if (const Array* a = v.array()) {
      container('[', ']', *a, depth, [&](const Value& item) { value(item, depth + 1); });
    } else if (const Object* o = v.object()) {
      container('{', '}', *o, depth, [&](const auto& kv) { member(kv.first, kv.second, depth); });
    } else if (const Record* r = v.record()) {
      container('{', '}', r->members, depth,
                [&](const auto& kv) { member(kv.first, kv.second, depth); });
    }
  }

  std::string out;

 private:
  template <typename Range, typename Fn>
  void container(char open, char close, const Range& items, int depth, Fn each) {
    out += open;
    if (items.empty()) {
      out += close;
      return;
    }
    bool first = true;
    for (const auto& item : items) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      each(item);
    }
    newline(depth);
    out += close;
  }

  void member(const std::string& key, const Value& v, int depth) {
    string(key);
    out += opts_.layout == Layout::Indented ? ": " : ":";
    value(v, depth + 1);
  }

  void newline(int depth) {
    if (opts_.layout != Layout::Indented) return;
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  }

  void string(std::string_view s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
      auto [cp, len] = decodeUTF8(s, i);
      i += len;
      switch (cp) {
        case -1:
          // A byte that is not UTF-8 (a settings file saved in cp1251) stays as it was: the
          // value is the user's, and the reader gives it back unchanged. It is never an ASCII
          // byte, so it cannot end the string.
          out += s[i - 1];
          continue;
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case 0x2028:
        case 0x2029:
          out += fmt::format("\\u{:04x}", cp);
          continue;
        case '<':
        case '>':
        case '&':
          if (opts_.escapeHTML) {
            out += fmt::format("\\u{:04x}", cp);
            continue;
          }
          break;
        default:
          break;
      }
      if (cp < 0x20) {
        out += fmt::format("\\u{:04x}", cp);
      } else {
        appendUTF8(out, static_cast<char32_t>(cp));
      }
    }
    out += '"';
  }

  const WriteOptions& opts_;
};

}  // namespace

std::string write(const Value& value, const WriteOptions& options) {
  Writer w(options);
  w.value(value, 0);
  if (options.finalNewline) w.out += '\n';
  return w.out;
}

}  // namespace trovane::json
