/*
 * Reads JSON text into a Value tree and writes compact JSON. parse first refuses a byte-order mark
 * and any NUL byte, then feeds nlohmann's SAX parser into TreeBuilder. TreeBuilder keeps a stack
 * of open containers and a matching stack of pending keys, and caps nesting depth. On the writing
 * side, append_string escapes strings and format_double lays out the shortest round-trip digits of
 * a double. ObjectWriter appends comma-separated key:value pairs to one buffer, which finish wraps
 * in braces.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace vdesk::json {
namespace {

// Deep nesting is refused before it can exhaust the stack when a tree is
// copied or destroyed.
constexpr std::size_t kMaxDepth = 256;

// Each SAX event builds one Value and attaches it with put, either to the innermost open container
// or as the root. Returning false from any callback stops the parse.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;
  std::string error;

  bool null() override { return put(Value{}); }
  bool boolean(bool v) override {
    Value x;
    x.kind = Value::Kind::Bool;
    x.boolean = v;
    return put(std::move(x));
  }
  bool number_integer(number_integer_t v) override {
    // Non-negative integers arrive as unsigned: a zero here was written "-0",
    // which is no integer of either class.
    if (v == 0) return number_float(-0.0, {});
    Value x;
    // Any nonzero v reaching this point gets its class from its sign; a positive v also fills
    // unsigned_value.
    x.kind = v < 0 ? Value::Kind::Negative : Value::Kind::Unsigned;
    x.signed_value = v;
    if (v >= 0) x.unsigned_value = static_cast<std::uint64_t>(v);
    return put(std::move(x));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Value x;
    x.kind = Value::Kind::Unsigned;
    x.unsigned_value = v;
    // Values above INT64_MAX leave signed_value at 0; for example 18446744073709551615 sets only
    // unsigned_value.
    x.signed_value =
        v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(v) : 0;
    return put(std::move(x));
  }
  // The number's source text is ignored and only the double is kept.
  bool number_float(number_float_t v, const string_t&) override {
    Value x;
    x.kind = Value::Kind::Float;
    x.float_value = v;
    return put(std::move(x));
  }
  bool string(string_t& v) override {
    Value x;
    x.kind = Value::Kind::String;
    x.string = std::move(v);
    return put(std::move(x));
  }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }
  bool start_object(std::size_t) override { return open(Value::Kind::Object); }
  bool key(string_t& k) override {
    // Overwrites the pending key slot of the innermost container; the next put moves the key out
    // into the member.
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    // The library's own message quotes the input; say only where it broke.
    if (error.empty()) error = "invalid JSON at byte " + std::to_string(position == 0 ? 0 : position - 1);
    return false;
  }

 private:
  std::vector<Value> stack_;
  std::vector<std::string> keys_;

  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }
  bool put(Value v) {
    // An empty stack means the value is the top-level one.
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Value& parent = stack_.back();
    if (parent.kind == Value::Kind::Object)
      parent.members.emplace_back(std::move(keys_.back()), std::move(v));
    else
      parent.items.push_back(std::move(v));
    return true;
  }
  bool open(Value::Kind kind) {
    // With 256 containers already open, opening a 257th fails and stops the parse.
    if (stack_.size() >= kMaxDepth) return fail("JSON nesting deeper than " + std::to_string(kMaxDepth));
    Value v;
    v.kind = kind;
    stack_.push_back(std::move(v));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    // The finished container is popped together with its key slot and only then attached to its
    // parent, so a parent receives each child complete.
    Value v = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return put(std::move(v));
  }
};

}  // namespace

const char* kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "a boolean";
    case Value::Kind::Unsigned:
      return "an unsigned integer";
    case Value::Kind::Negative:
      return "a negative integer";
    case Value::Kind::Float:
      return "a floating-point number";
    case Value::Kind::String:
      return "a string";
    case Value::Kind::Array:
      return "an array";
    case Value::Kind::Object:
      return "an object";
  }
  // Fallback for a kind value outside the listed enumerators.
  return "a value";
}

std::expected<Value, std::string> parse(std::string_view bytes) {
  // The library would skip a byte-order mark silently; the files read here must not have one.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("JSON text starts with a byte-order mark"));
  // The library stops at a NUL byte as if the text ended there ("{}\0junk"
  // would pass); a raw NUL is never valid JSON.
  if (const auto nul = bytes.find('\0'); nul != std::string_view::npos)
    return std::unexpected("invalid JSON at byte " + std::to_string(nul));
  TreeBuilder builder;
  // strict = true makes anything after the value other than white space an error; the final false
  // leaves comments disallowed.
  const bool ok = nlohmann::json::sax_parse(bytes, &builder, nlohmann::json::input_format_t::json, true, false);
  // Falls back to a generic text when the builder recorded no error of its own.
  if (!ok) return std::unexpected(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  return std::move(builder.root);
}

std::expected<const Value*, std::string> find_unique(const Value& object, std::string_view key) {
  const Value* found = nullptr;
  // The scan goes on after a match so that a later repeat is still caught; a value with no
  // members, non-objects included, yields nullptr.
  for (const auto& [k, v] : object.members) {
    if (k != key) continue;
    if (found) return std::unexpected("duplicate field `" + std::string(key) + "`");
    found = &v;
  }
  return found;
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

// The shortest round-trip digits, laid out as fixed notation while the decimal
// point stays within 21 places left or 6 right of them, else as an exponent.
std::string format_double(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  // Without a precision, to_chars gives the shortest round-trip digits: 1500 becomes "1.5e+03", so
  // digits = "15", exponent = 3, n = 2 and point = 4.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const bool negative = sci.front() == '-';
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
    if (c != '.') digits += c;
  int exponent = 0;
  // A leading '+' is skipped because std::from_chars does not accept one.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int n = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point

  std::string out = negative ? "-" : "";
  if (n <= point && point <= 21) {
    // Trace for 1500: "15" plus two zeros plus ".0" gives "1500.0".
    out += digits + std::string(static_cast<std::size_t>(point - n), '0') + ".0";
  } else if (0 < point && point <= 21) {
    // Example: 1.5 has digits "15" and point 1, which gives "1.5".
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  } else if (-6 < point && point <= 0) {
    // Example: 0.001 is "1e-03", so point = -2 and the output is "0." + "00" + "1" = "0.001".
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else {
    // Example: 1e21 has point 22 and gives "1e21"; 1e-7 has point -6 and gives "1e-7".
    out += digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(point - 1);
  }
  return out;
}

ObjectWriter& ObjectWriter::raw(std::string_view key, std::string_view json_text) {
  // A comma goes before every field except the first; repeated keys are not checked.
  if (!body_.empty()) body_ += ',';
  append_string(body_, key);
  body_ += ':';
  // json_text goes in unchanged, so callers of raw must pass a complete JSON value.
  body_ += json_text;
  return *this;
}
ObjectWriter& ObjectWriter::string(std::string_view key, std::string_view value) { return raw(key, quote(value)); }
ObjectWriter& ObjectWriter::boolean(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }
ObjectWriter& ObjectWriter::null(std::string_view key) { return raw(key, "null"); }
ObjectWriter& ObjectWriter::string_or_null(std::string_view key, const std::optional<std::string>& value) {
  return value ? string(key, *value) : null(key);
}
ObjectWriter& ObjectWriter::integer(std::string_view key, std::int64_t value) {
  return raw(key, std::to_string(value));
}
ObjectWriter& ObjectWriter::unsigned_integer(std::string_view key, std::uint64_t value) {
  return raw(key, std::to_string(value));
}
ObjectWriter& ObjectWriter::number(std::string_view key, double value) { return raw(key, format_double(value)); }
// An object with no fields comes out as "{}".
std::string ObjectWriter::finish() const { return "{" + body_ + "}"; }

}  // namespace vdesk::json
