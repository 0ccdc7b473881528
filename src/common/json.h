// Strict JSON reading and exact JSON writing.
//
// Reading keeps every object member in document order (so a repeated key is
// visible to the record readers), keeps the parser's number classes apart
// (1 is Unsigned, -1 Negative, 1.0 Float), refuses a UTF-8 byte-order mark and
// anything but white space after the value. Error texts never quote the input:
// some of the files read this way hold secrets.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vdesk::json {

struct Member;

struct Value {
  enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;  // Kind::Unsigned
  std::int64_t signed_value = 0;     // Kind::Negative (also set for Unsigned values that fit)
  double float_value = 0;            // Kind::Float
  std::string string;                // Kind::String
  std::vector<Value> items;          // Kind::Array
  std::vector<Member> members;       // Kind::Object, in document order, repeats kept

  bool is_null() const { return kind == Kind::Null; }
  bool is_bool() const { return kind == Kind::Bool; }
  bool is_string() const { return kind == Kind::String; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_integer() const { return kind == Kind::Unsigned || kind == Kind::Negative; }
  bool is_number() const { return is_integer() || kind == Kind::Float; }
};

// A plain struct rather than std::pair: the pair of an incomplete type is not
// portable across standard libraries.
struct Member {
  std::string first;
  Value second;
};

// Name of a kind for error texts ("a string", "an unsigned integer", ...).
const char* kind_name(Value::Kind kind);

// One JSON value followed by nothing but JSON white space.
std::expected<Value, std::string> parse(std::string_view bytes);

// Looks a known key up in an object. nullptr when absent; an error text
// ("duplicate field `name`") when it occurs more than once.
std::expected<const Value*, std::string> find_unique(const Value& object, std::string_view key);

// ---- writing -------------------------------------------------------------

// Appends a JSON string literal with minimal escaping: quotation mark, reverse
// solidus, \n \r \t \b \f, other control characters as \u00xx (lower-case
// hexadecimal); everything else, non-ASCII included, as is.
void append_string(std::string& out, std::string_view utf8);
std::string quote(std::string_view utf8);

// Shortest decimal that reads back to the same double, always with a fraction
// or an exponent (1500 -> "1500.0", 1e21 -> "1e21"). Non-finite values -> "null".
std::string format_double(double value);

// Compact object writer: keys come out in the order they are added.
class ObjectWriter {
 public:
  ObjectWriter& raw(std::string_view key, std::string_view json_text);
  ObjectWriter& string(std::string_view key, std::string_view value);
  ObjectWriter& boolean(std::string_view key, bool value);
  ObjectWriter& null(std::string_view key);
  // The text, or null when there is none.
  ObjectWriter& string_or_null(std::string_view key, const std::optional<std::string>& value);
  ObjectWriter& integer(std::string_view key, std::int64_t value);
  ObjectWriter& unsigned_integer(std::string_view key, std::uint64_t value);
  ObjectWriter& number(std::string_view key, double value);
  std::string finish() const;  // "{...}"

 private:
  std::string body_;
};

}  // namespace vdesk::json
