#include "brimlock/json.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "brimlock/utf8.hpp"

namespace brimlock::json {

namespace {

using nlohmann::json;

const Shape kAnyShape{};

// The text as the JSON library reads it, a byte at a time. A string known to
// be too long to keep is cut: reading stops at `stop`, a closing quote is
// given there, and reading goes on at `resume`, just past the string's own
// closing quote (none: the text ends inside the string, and so does reading).
// Positions in the library's messages after a cut leave the skipped bytes out.
//
// The library keeps its own copy of this; each copy notes where it lives in
// `home`, so the reader of the values can look at and move the one in use
// while the reading position stays a plain member for the library's loop.
class Cursor {
 public:
  using char_type = char;
  Cursor(std::string_view text, Cursor** home)
      : pos(text.data()), stop(text.data() + text.size()), end(stop), home_(home) {
    *home_ = this;
  }
  Cursor(Cursor&& o) noexcept
      : pos(o.pos), stop(o.stop), end(o.end), resume(o.resume), cut(o.cut), home_(o.home_) {
    *home_ = this;
  }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  Cursor& operator=(Cursor&&) = delete;

  std::char_traits<char>::int_type get_character() {
    if (pos != stop) return std::char_traits<char>::to_int_type(*pos++);
    if (stop == end) return std::char_traits<char>::eof();
    stop = end;
    if (!resume) {
      pos = end;
      return std::char_traits<char>::eof();
    }
    pos = std::exchange(resume, nullptr);
    cut = true;
    return '"';
  }

  const char* pos;
  const char* stop;
  const char* end;
  const char* resume = nullptr;
  bool cut = false;  // the string read last was cut

 private:
  Cursor** home_;
};

const char* skip_blank(const char* p, const char* end) {
  while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  return p;
}

std::optional<unsigned> hex4(const char* p, const char* end) {
  if (end - p < 4) return std::nullopt;
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
  }
  return v;
}

// One piece of a string literal's text at p (before its closing quote): the
// bytes of text it takes and the bytes it stands for. A surrogate pair is one
// piece, so that a cut never splits it. What is malformed counts as one
// byte: the library refuses it when it gets there.
struct Piece {
  std::size_t text;
  std::size_t bytes;
};

Piece string_piece(const char* p, const char* end) {
  if (*p != '\\' || end - p < 2) return {1, 1};
  if (p[1] != 'u') return {2, 1};
  const auto cp = hex4(p + 2, end);
  if (!cp) return {2, 1};
  if (*cp < 0x80) return {6, 1};
  if (*cp < 0x800) return {6, 2};
  if (*cp >= 0xD800 && *cp <= 0xDBFF && end - p >= 12 && p[6] == '\\' && p[7] == 'u') {
    const auto low = hex4(p + 8, end);
    if (low && *low >= 0xDC00 && *low <= 0xDFFF) return {12, 4};
  }
  return {6, 3};
}

// Just past the closing quote of the string literal whose text goes on at p
// (the start of a piece), or none when the text ends first.
const char* after_string(const char* p, const char* end) {
  while (p != end) {
    const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    if (!quote) return nullptr;
    std::size_t slashes = 0;
    for (const char* b = quote; b != p && b[-1] == '\\'; --b) ++slashes;
    if (slashes % 2 == 0) return quote + 1;
    p = quote + 1;
  }
  return nullptr;
}

// Builds a Value tree from nlohmann's SAX events, keeping duplicate keys and
// only the parts the shape names; the rest is skipped as it streams past.
class Builder final : public nlohmann::json_sax<json> {
 public:
  Builder(const Shape& root, std::size_t max_depth, const ElementSink& sink, Cursor* const& cursor)
      : root_shape_(&root), max_depth_(max_depth), sink_(&sink), cursor_(&cursor) {}

  bool null() override { return scalar(nullptr); }
  bool boolean(bool b) override { return scalar(b); }
  bool number_integer(number_integer_t n) override {
    if (n >= 0) return number(static_cast<std::uint64_t>(n));
    return number(static_cast<std::int64_t>(n));
  }
  bool number_unsigned(number_unsigned_t n) override { return number(static_cast<std::uint64_t>(n)); }
  bool number_float(number_float_t f, const string_t&) override { return number(static_cast<double>(f)); }
  bool string(string_t& s) override {
    const bool cut = std::exchange((*cursor_)->cut, false);
    if (skip_depth_ > 0 || !child_wanted()) return true;
    Value v{std::move(s)};
    v.cut = cut;
    return put(std::move(v));
  }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Value{Object{}}); }
  bool key(string_t& k) override {
    if (skip_depth_ > 0) return true;
    Frame& top = stack_.back();
    top.key_shape = nullptr;
    if (top.shape->kind == Shape::Any) {
      top.key_shape = &kAnyShape;
    } else if (top.shape->kind == Shape::Record) {
      for (const auto& [name, shape] : top.shape->fields)
        if (name == k) top.key_shape = shape;
    }
    if (top.key_shape) top.key = std::move(k);
    bound_next(top.key_shape);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value{Array{}}); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  std::string error_;
  std::optional<Value> root_;

 private:
  struct Frame {
    Frame(Value v, const Shape* s) : value(std::move(v)), shape(s) {}
    Value value;
    const Shape* shape;
    std::size_t count = 0;             // array elements seen
    std::string key;                   // object: the pending member's key
    const Shape* key_shape = nullptr;  // its shape; none: skip its value
  };

  bool fail(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
    return false;
  }

  // The shape of element i of an array being read; none when it is skipped.
  static const Shape* element_shape(const Frame& f, std::size_t i) {
    switch (f.shape->kind) {
      case Shape::Any: return &kAnyShape;
      case Shape::List: return f.shape->element;
      case Shape::Record: return i < f.shape->fields.size() ? f.shape->fields[i].second : nullptr;
      case Shape::Scalar: return nullptr;
    }
    return nullptr;
  }

  // The shape of the value that starts now; none when it is to be skipped.
  const Shape* child_shape() {
    if (stack_.empty()) return root_shape_;
    Frame& top = stack_.back();
    if (top.value.is_object()) return top.key_shape;
    const std::size_t i = top.count++;
    if (top.shape->kind == Shape::Record && i >= top.shape->fields.size()) ++top.value.skipped;
    return element_shape(top, i);
  }
  bool child_wanted() { return child_shape() != nullptr; }

  // Built only when kept.
  template <class T>
  bool scalar(T x) {
    if (skip_depth_ > 0 || !child_wanted()) return true;
    return put(Value{x});
  }
  // The library has read one byte past a number when it calls back.
  template <class T>
  bool number(T x) {
    ahead_ = 1;
    const bool ok = scalar(x);
    ahead_ = 0;
    return ok;
  }

  // Called where the next value starts (after a key, after an array's "[" or
  // one of its elements): when that value is a string its shape bounds, the
  // library is made to stop gathering it past the bound, however long it is.
  void bound_next(const Shape* shape) {
    if (!shape || shape->kind != Shape::Scalar || shape->max_bytes == 0) return;
    Cursor& c = **cursor_;
    if (c.stop != c.end) return;
    const char* p = skip_blank(c.pos - ahead_, c.end);
    if (p != c.end && (*p == ':' || *p == ',')) p = skip_blank(p + 1, c.end);
    if (p == c.end || *p != '"') return;
    const char* const first = ++p;
    // A string of no more text than the bound stands for no more bytes.
    const std::size_t room = std::min(static_cast<std::size_t>(c.end - first), shape->max_bytes + 1);
    if (after_string(first, first + room)) return;
    std::size_t bytes = 0;
    for (;;) {
      if (p == c.end || *p == '"') return;  // within the bound
      const Piece piece = string_piece(p, c.end);
      if (bytes + piece.bytes > shape->max_bytes) break;
      bytes += piece.bytes;
      p += piece.text;
    }
    // Whole characters only: the library refuses a broken one.
    p = first + utf8::char_start(std::string_view(first, static_cast<std::size_t>(c.end - first)),
                                 static_cast<std::size_t>(p - first));
    c.stop = p;
    c.resume = after_string(p, c.end);
  }

  bool open(Value container) {
    const std::size_t depth = stack_.size() + skip_depth_ - (skip_root_kept_ ? 1 : 0);
    if (depth >= max_depth_) return fail("recursion limit exceeded");
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    const Shape* shape = child_shape();
    if (!shape) {
      skip_depth_ = 1;
      skip_root_kept_ = false;
      return true;
    }
    stack_.emplace_back(std::move(container), shape);
    // Where a scalar was expected only the container's type matters: it is
    // kept empty and what it holds is skipped.
    if (shape->kind == Shape::Scalar) {
      skip_depth_ = 1;
      skip_root_kept_ = true;
    } else if (stack_.back().value.is_array()) {
      bound_next(element_shape(stack_.back(), 0));
    }
    return true;
  }

  bool close() {
    if (skip_depth_ > 0 && (--skip_depth_ > 0 || !skip_root_kept_)) return true;
    skip_root_kept_ = false;
    Value done = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(done));
  }

  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (auto* a = std::get_if<Array>(&top.value.v)) {
      if (top.shape->kind == Shape::List && top.shape->streamed && *sink_)
        (*sink_)(std::move(v));
      else
        a->push_back(std::move(v));
      bound_next(element_shape(top, top.count));
    } else {
      std::get<Object>(top.value.v).emplace_back(std::move(top.key), std::move(v));
      top.key_shape = nullptr;
    }
    return true;
  }

  const Shape* root_shape_;
  std::size_t max_depth_;
  const ElementSink* sink_;
  Cursor* const* cursor_;        // the library's copy of the cursor
  int ahead_ = 0;                // bytes the library has read past the last value
  std::size_t skip_depth_ = 0;   // depth inside a value being skipped
  bool skip_root_kept_ = false;  // that value is a container kept empty on the stack
  std::vector<Frame> stack_;
};

Error type_error(const Value& v, std::string_view expected) {
  return make_error("invalid type: {}, expected {}", describe(v), expected);
}

template <class T>
Result<T> as_unsigned(const Value& v, std::string_view name) {
  if (auto* u = std::get_if<std::uint64_t>(&v.v)) {
    if (*u > std::numeric_limits<T>::max())
      return make_error("invalid value: integer `{}`, expected {}", *u, name);
    return static_cast<T>(*u);
  }
  if (auto* i = std::get_if<std::int64_t>(&v.v))
    return make_error("invalid value: integer `{}`, expected {}", *i, name);
  return type_error(v, name);
}

}  // namespace

Result<Value> parse(std::string_view text, std::size_t max_depth) { return parse(text, kAnyShape, max_depth); }

Result<Value> parse(std::string_view text, const Shape& shape, std::size_t max_depth, const ElementSink& sink) {
  Cursor* cursor = nullptr;
  Builder b(shape, max_depth, sink, cursor);
  bool ok = false;
  try {
    nlohmann::detail::parser<json, Cursor> parser(Cursor(text, &cursor), nullptr, true, false);
    ok = parser.sax_parse(&b, true);
  } catch (const std::exception& ex) {
    return Error(ex.what());
  }
  if (!ok || !b.root_) return Error(b.error_.empty() ? std::string("invalid JSON") : b.error_);
  return std::move(*b.root_);
}

std::string describe(const Value& v) {
  switch (v.v.index()) {
    case 0: return "null";
    case 1: return format("boolean `{}`", std::get<bool>(v.v));
    case 2: return format("integer `{}`", std::get<std::int64_t>(v.v));
    case 3: return format("integer `{}`", std::get<std::uint64_t>(v.v));
    case 4: return format("floating point `{}`", std::get<double>(v.v));
    case 5: return format("string \"{}\"", std::get<std::string>(v.v));
    case 6: return "sequence";
    default: return "map";
  }
}

Result<std::uint64_t> as_u64(const Value& v) { return as_unsigned<std::uint64_t>(v, "u64"); }
Result<std::uint32_t> as_u32(const Value& v) { return as_unsigned<std::uint32_t>(v, "u32"); }
Result<std::uint16_t> as_u16(const Value& v) { return as_unsigned<std::uint16_t>(v, "u16"); }

Result<std::int64_t> as_i64(const Value& v) {
  if (auto* i = std::get_if<std::int64_t>(&v.v)) return *i;
  if (auto* u = std::get_if<std::uint64_t>(&v.v)) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return make_error("invalid value: integer `{}`, expected i64", *u);
    return static_cast<std::int64_t>(*u);
  }
  return type_error(v, "i64");
}

Result<double> as_f64(const Value& v) {
  if (auto* d = std::get_if<double>(&v.v)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v.v)) return static_cast<double>(*i);
  if (auto* u = std::get_if<std::uint64_t>(&v.v)) return static_cast<double>(*u);
  return type_error(v, "f64");
}

Result<bool> as_bool(const Value& v) {
  if (auto* b = std::get_if<bool>(&v.v)) return *b;
  return type_error(v, "a boolean");
}

Result<std::string> as_string(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v.v)) return *s;
  return type_error(v, "a string");
}

Result<std::vector<std::string>> as_string_list(const Value& v) {
  const Array* a = v.array();
  if (!a) return type_error(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const Value& e : *a) {
    BRIMLOCK_TRY(auto s, as_string(e));
    out.push_back(std::move(s));
  }
  return out;
}

Result<Record> Record::open(const Value& v, std::string_view name, std::vector<std::string> fields) {
  Record r;
  r.values_.assign(fields.size(), nullptr);
  if (const Object* o = v.object()) {
    for (const auto& [k, val] : *o) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] != k) continue;
        if (r.values_[i]) return make_error("duplicate field `{}`", k);
        r.values_[i] = &val;
      }
    }
  } else if (const Array* a = v.array()) {
    if (a->size() + v.skipped != fields.size())
      return make_error("invalid length {}, expected struct {} with {} elements", a->size() + v.skipped, name,
                        fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) r.values_[i] = &(*a)[i];
  } else {
    return type_error(v, format("struct {}", name));
  }
  r.fields_ = std::move(fields);
  return r;
}

const Value* Record::find(std::string_view field) const {
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i] == field) return values_[i];
  return nullptr;
}

Result<const Value*> Record::get(std::string_view field) const {
  const Value* v = find(field);
  if (!v) return make_error("missing field `{}`", field);
  return v;
}

Result<std::uint64_t> Record::u64(std::string_view field) const {
  BRIMLOCK_TRY(const Value* v, get(field));
  return as_u64(*v);
}
Result<std::uint32_t> Record::u32(std::string_view field) const {
  BRIMLOCK_TRY(const Value* v, get(field));
  return as_u32(*v);
}
Result<std::uint16_t> Record::u16(std::string_view field) const {
  BRIMLOCK_TRY(const Value* v, get(field));
  return as_u16(*v);
}
Result<bool> Record::boolean(std::string_view field) const {
  BRIMLOCK_TRY(const Value* v, get(field));
  return as_bool(*v);
}
Result<std::string> Record::str(std::string_view field) const {
  BRIMLOCK_TRY(const Value* v, get(field));
  return as_string(*v);
}
Result<std::optional<std::string>> Record::opt_str(std::string_view field) const {
  const Value* v = find(field);
  if (!v || v->is_null()) return std::optional<std::string>{};
  BRIMLOCK_TRY(auto s, as_string(*v));
  return std::optional<std::string>(std::move(s));
}

std::string dump_compact(const Ordered& j) { return j.dump(-1, ' ', false, Ordered::error_handler_t::replace); }
std::string dump_pretty(const Ordered& j) { return j.dump(2, ' ', false, Ordered::error_handler_t::replace); }

}  // namespace brimlock::json
