#pragma once
// Strict JSON reading for the system's records.
//
// `parse` keeps every object member in document order, duplicates included,
// so that a record reader can refuse a key that occurs twice (a DOM that keeps
// the last one would hide it). `Record` reads one record from an object, or
// from an array holding its fields in declared order; unknown keys are
// ignored. Writing uses nlohmann::ordered_json so keys stay in the order given.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "brimlock/error.hpp"

namespace brimlock::json {

struct Value;
struct Member;
using Array = std::vector<Value>;
// Object members in document order. A struct rather than std::pair: a pair
// may not be named with Value still incomplete (inside Value's own variant).
using Object = std::vector<Member>;

// What is kept of a number longer than its shape's bound: the start of its
// text, enough to show in an error, never a value, so no reader takes it.
struct NumberStart {
  static constexpr std::size_t kShown = 24;
  char text[kShown];
  std::uint8_t size;
  std::string_view start() const { return {text, size}; }
};

struct Value {
  // Negative integers are int64; non-negative ones uint64.
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object, NumberStart> v;
  // Elements of an array read as a record that lie past its fields: counted
  // (the record's length check needs them), never kept.
  std::size_t skipped = 0;
  // A string longer than its shape's bound: only its start is kept.
  bool cut = false;

  bool is_null() const { return v.index() == 0; }
  bool is_object() const { return std::holds_alternative<Object>(v); }
  bool is_array() const { return std::holds_alternative<Array>(v); }
  bool is_string() const { return std::holds_alternative<std::string>(v); }
  const Object* object() const { return std::get_if<Object>(&v); }
  const Array* array() const { return std::get_if<Array>(&v); }
  const std::string* string() const { return std::get_if<std::string>(&v); }
};

struct Member {
  Member() = default;
  Member(std::string k, Value v) : first(std::move(k)), second(std::move(v)) {}
  std::string first;  // the key
  Value second;
};

// One JSON value; only white space may follow it. Nesting deeper than
// max_depth is an error.
Result<Value> parse(std::string_view text, std::size_t max_depth = 128);

// What a reader will look at, so that parsing keeps only that: values under
// keys a record does not list are checked and skipped without being built
// (a long string or number among them is gathered for its first 4 KiB only,
// the rest checked as it streams past), and a container where a scalar or a
// list was expected is kept empty (its type is all an error message names). Text
// that may be large and comes from another machine is read this way, so
// padding costs no memory.
struct Shape {
  enum Kind { Any, Scalar, Record, List };
  Kind kind = Any;
  std::vector<std::pair<std::string, const Shape*>> fields;  // Record, in declared order
  const Shape* element = nullptr;                            // List
  // List: each element, once read, goes to the parse's element sink instead
  // of into the list, which stays empty. A long list is then never built
  // whole: the sink keeps what it needs of each element.
  bool streamed = false;
  // A string of more bytes than this (0: no bound) is not gathered past it:
  // the value here (for a Record or a List, a string in its place) and a
  // Record's keys. Such a string keeps the start, whole characters, and is
  // marked `cut`; the rest is stepped over unchecked, so a reader must
  // refuse a cut value. A number of more bytes of text than this, kept here
  // or standing in a key's place, is read on by its grammar without being
  // gathered; one kept is a NumberStart.
  std::size_t max_bytes = 0;
  // Record: a key of more bytes than this (0: no bound) ends the parse with
  // a KeyTooLong error. Keys are gathered up to the larger of the two bounds.
  std::size_t max_key_bytes = 0;
};

// The detail of a parse ended by a key longer than its record allows.
struct KeyTooLong final : ErrorDetail {
  std::string key;  // only its start when it was cut
};

using ElementSink = std::function<void(Value&&)>;

// As parse(), keeping only what `shape` names; elements of streamed lists
// go to `sink`, in document order, as they are read.
Result<Value> parse(std::string_view text, const Shape& shape, std::size_t max_depth = 128,
                    const ElementSink& sink = {});

// A short description of a value for type errors: `string "x"`, `integer `5``, `map`,
// `number `123…`` for a NumberStart…
std::string describe(const Value& v);

// Typed reads with serde-like messages ("invalid type: string \"x\", expected u64").
Result<std::uint64_t> as_u64(const Value& v);
Result<std::uint32_t> as_u32(const Value& v);
Result<std::uint16_t> as_u16(const Value& v);
Result<std::int64_t> as_i64(const Value& v);
Result<double> as_f64(const Value& v);
Result<bool> as_bool(const Value& v);
Result<std::string> as_string(const Value& v);

class Record {
 public:
  // `name` is the record's type name for array-length errors
  // ("invalid length 2, expected struct Manifest with 3 elements").
  static Result<Record> open(const Value& v, std::string_view name, std::vector<std::string> fields);

  // The field's value; null when absent.
  const Value* find(std::string_view field) const;
  // The field's value, or "missing field `x`".
  Result<const Value*> get(std::string_view field) const;

  Result<std::uint64_t> u64(std::string_view field) const;
  Result<std::uint32_t> u32(std::string_view field) const;
  Result<std::uint16_t> u16(std::string_view field) const;
  Result<bool> boolean(std::string_view field) const;
  Result<std::string> str(std::string_view field) const;
  // Absent or null gives none.
  Result<std::optional<std::string>> opt_str(std::string_view field) const;

 private:
  std::vector<std::string> fields_;
  std::vector<const Value*> values_;
};

// Typed list of strings (array of strings).
Result<std::vector<std::string>> as_string_list(const Value& v);

using Ordered = nlohmann::ordered_json;

// Compact text (no white space); invalid UTF-8 is written as U+FFFD.
std::string dump_compact(const Ordered& j);
// Indented by two spaces, "key": value, as settings and history files are written.
std::string dump_pretty(const Ordered& j);

}  // namespace brimlock::json
