#include "brimlock/json.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "brimlock/utf8.hpp"

namespace brimlock::json {

namespace {

using nlohmann::json;

const Shape kAnyShape{};

// A string or a number not kept is gathered up to this many bytes of text,
// no further.
constexpr std::size_t kSkipAfter = 4096;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char* skip_blank(const char* p, const char* end) {
  while (p != end && is_blank(*p)) ++p;
  return p;
}

// The first byte of the next token, the text at p being white space.
const char* token_after_blank(const char* p, const char* end) {
  p = skip_blank(p, end);
  if (p != end && (*p == ':' || *p == ',')) p = skip_blank(p + 1, end);
  return p;
}

// The library's number grammar, a state for each point of its scanner: where
// a byte takes a number from each, `done` being past its end.
enum class Num : unsigned char { init, minus, zero, any1, decimal1, decimal2, exponent, sign, any2, done, fault };

Num number_step(Num s, char c) {
  const bool digit = is_digit(c);
  const bool exponent = c == 'e' || c == 'E';
  switch (s) {
    case Num::init: return c == '-' ? Num::minus : c == '0' ? Num::zero : digit ? Num::any1 : Num::fault;
    case Num::minus: return c == '0' ? Num::zero : digit ? Num::any1 : Num::fault;
    case Num::zero: return c == '.' ? Num::decimal1 : exponent ? Num::exponent : Num::done;
    case Num::any1: return digit ? Num::any1 : c == '.' ? Num::decimal1 : exponent ? Num::exponent : Num::done;
    case Num::decimal1: return digit ? Num::decimal2 : Num::fault;
    case Num::decimal2: return digit ? Num::decimal2 : exponent ? Num::exponent : Num::done;
    case Num::exponent: return c == '+' || c == '-' ? Num::sign : digit ? Num::any2 : Num::fault;
    case Num::sign: return digit ? Num::any2 : Num::fault;
    default: return s;
  }
}

bool number_over(Num s) { return s == Num::done || s == Num::fault; }
// A run of digits leaves these as they are.
bool loops_on_digits(Num s) { return s == Num::any1 || s == Num::decimal2 || s == Num::any2; }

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

// The length of the piece of a string literal's text at p (before its
// closing quote) when the library takes it, else 0: a control byte, an
// escape it refuses, a lone or broken surrogate, ill-formed UTF-8.
std::size_t valid_piece(const char* p, const char* end) {
  const auto c = static_cast<unsigned char>(*p);
  if (c < 0x20) return 0;
  if (c >= 0x80) {
    const auto ch = utf8::decode(std::string_view(p, static_cast<std::size_t>(end - p)));
    return ch ? ch->len : 0;
  }
  if (c != '\\') return 1;
  if (end - p < 2) return 0;
  switch (p[1]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return 2;
    case 'u': break;
    default: return 0;
  }
  const auto cp = hex4(p + 2, end);
  if (!cp || (*cp >= 0xDC00 && *cp <= 0xDFFF)) return 0;
  if (*cp < 0xD800 || *cp > 0xDBFF) return 6;
  if (end - p < 12 || p[6] != '\\' || p[7] != 'u') return 0;
  const auto low = hex4(p + 8, end);
  return low && *low >= 0xDC00 && *low <= 0xDFFF ? 12 : 0;
}

// The closing quote of the string literal whose text starts at p, checked
// on the way as the library would; where it finds a fault first, that
// fault; end when the text ends first.
const char* string_end_or_fault(const char* p, const char* end) {
  while (p != end && *p != '"') {
    const std::size_t n = valid_piece(p, end);
    if (n == 0) break;
    p += n;
  }
  return p;
}

// The text as the JSON library reads it, a byte at a time. A string or a
// number that is not to be gathered whole is stepped over: reading stops at
// `stop` and goes on at `resume`. A string or a number is looked at only once
// the library has read far into it (most never get there), so a normal text
// costs a pointer compare:
// - A string not kept at all is read as usual for its first kSkipAfter
//   bytes; past them its rest is checked as the library would check it and
//   stepped over up to its closing quote, or the first piece the library
//   refuses, so the library sees the end of the string or that fault.
// - A string kept up to a bound is looked at once the library has read
//   nearly that far; when it stands for more bytes than the bound it is cut:
//   a closing quote is given at the bound (whole characters, never half a
//   surrogate pair) and reading goes on just past the string's own closing
//   quote, the rest unchecked.
// - A number not kept is read as usual for its first kSkipAfter bytes, and
//   one kept for the bytes of its bound; past them the library reads the
//   rest by its grammar, except each run of digits that leaves its state as
//   it is: that is stepped over. So the library ends the number where it
//   ends, or refuses it at the first byte its grammar refuses. A kept number
//   that goes on past its bound is cut: only the start of its text is kept.
// Positions in the library's messages after a step leave the stepped-over
// bytes out.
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
      : pos(o.pos), stop(o.stop), end(o.end), cut(o.cut), resume_(o.resume_), first_(o.first_),
        max_bytes_(o.max_bytes_), at_stop_(o.at_stop_), keep_(o.keep_), state_(o.state_), home_(o.home_) {
    *home_ = this;
  }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  Cursor& operator=(Cursor&&) = delete;

  std::char_traits<char>::int_type get_character() {
    if (pos != stop) return std::char_traits<char>::to_int_type(*pos++);
    if (stop == end) return std::char_traits<char>::eof();
    if (at_stop_ != AtStop::jump && at_stop_ != AtStop::cut) return look_and_get();
    stop = end;
    pos = resume_;
    if (at_stop_ == AtStop::cut) {
      cut = true;
      return '"';
    }
    if (pos == end) return std::char_traits<char>::eof();
    return std::char_traits<char>::to_int_type(*pos++);
  }

  // Whether a string is set to be stepped over, or looked at, still.
  bool busy() const { return stop != end; }
  // The string read last is done with: a bound it never reached is dropped.
  bool settle() {
    stop = end;
    return std::exchange(cut, false);
  }

  // The string whose text starts at `first` is skipped.
  void skip(const char* first) {
    first_ = first;
    stop = first + std::min(static_cast<std::size_t>(end - first), kSkipAfter);
    at_stop_ = AtStop::skip;
  }

  // The string whose text starts at `first` is kept only up to max_bytes.
  // It is looked at once the library has read max_bytes - 6 bytes of its
  // text: a cut comes no earlier, as it falls where the bytes the text
  // stands for would pass the bound (at least max_bytes - 3 bytes of text,
  // each piece standing for 4 bytes at most), moved back to the start of a
  // character (at most 3 bytes).
  void bound(const char* first, std::size_t max_bytes) {
    first_ = first;
    max_bytes_ = max_bytes;
    stop = first + std::min(static_cast<std::size_t>(end - first), max_bytes > 6 ? max_bytes - 6 : 0);
    at_stop_ = AtStop::bound;
  }

  // The number whose text starts at `first` is skipped.
  void skip_number(const char* first) { number(first, kSkipAfter, false); }
  // The number whose text starts at `first` is kept only up to max_bytes.
  void bound_number(const char* first, std::size_t max_bytes) { number(first, max_bytes, true); }
  // The start of the text of the number read last, when it was cut.
  std::string_view number_start() const { return {first_, max_bytes_}; }

  const char* pos;
  const char* stop;
  const char* end;
  bool cut = false;  // the string or number read last was cut

 private:
  enum class AtStop { jump, cut, bound, skip, number, digits };

  void number(const char* first, std::size_t after, bool keep) {
    first_ = first;
    max_bytes_ = after;
    keep_ = keep;
    stop = first + std::min(static_cast<std::size_t>(end - first), after);
    at_stop_ = AtStop::number;
  }

  // Out of the library's loop: most strings and numbers never get this far.
  [[gnu::noinline]] std::char_traits<char>::int_type look_and_get() {
    switch (at_stop_) {
      case AtStop::skip: look_past(); break;
      case AtStop::bound: look(); break;
      case AtStop::number: look_at_number(); break;
      default:  // digits
        pos = resume_;
        stop = end;
        step_digits(pos);
    }
    return get_character();
  }

  // The library has read as far into a number as it reads as usual: when
  // the number goes on, its runs of digits are stepped over from here on.
  void look_at_number() {
    stop = end;
    Num s = Num::init;
    for (const char* p = first_; p != pos; ++p) {
      s = number_step(s, *p);
      if (number_over(s)) return;  // it ended before here
    }
    if (pos == end || number_over(number_step(s, *pos))) return;
    cut = keep_;
    state_ = s;
    step_digits(pos);
  }

  // The library reads the number on from p in state_: the next run of
  // digits that leaves its state as it is, if the number has one, is
  // stepped over. Between runs the library reads a byte or three itself.
  void step_digits(const char* p) {
    Num s = state_;
    while (p != end && !(loops_on_digits(s) && is_digit(*p))) {
      s = number_step(s, *p++);
      if (number_over(s)) return;
    }
    if (p == end) return;
    const char* q = p;
    while (q != end && is_digit(*q)) ++q;
    state_ = s;
    stop = p;
    resume_ = q;
    at_stop_ = AtStop::digits;
  }

  // The library has read kSkipAfter bytes of a string not kept: from the
  // next piece on, its rest is checked and stepped over.
  void look_past() {
    stop = end;
    const char* p = first_;
    while (p < pos) {
      // The library has read this far and taken every piece so far.
      if (p == end || *p == '"') return;
      const std::size_t n = valid_piece(p, end);
      if (n == 0) return;
      p += n;
    }
    stop = p;
    resume_ = string_end_or_fault(p, end);
    at_stop_ = AtStop::jump;
  }

  // The library has read as far as a bounded string may be cut: cut it
  // there when it stands for more bytes than the bound.
  void look() {
    stop = end;
    // A string of no more text than the bound stands for no more bytes.
    const std::size_t room = std::min(static_cast<std::size_t>(end - first_), max_bytes_ + 1);
    if (after_string(first_, first_ + room)) return;
    std::size_t bytes = 0;
    const char* p = first_;
    for (;;) {
      if (p == end || *p == '"') return;  // within the bound
      const Piece piece = string_piece(p, end);
      if (bytes + piece.bytes > max_bytes_) break;
      bytes += piece.bytes;
      p += piece.text;
    }
    // Whole characters only: the library refuses a broken one.
    p = first_ + utf8::char_start(std::string_view(first_, static_cast<std::size_t>(end - first_)),
                                  static_cast<std::size_t>(p - first_));
    stop = p;
    const char* const after = after_string(p, end);
    // Without a closing quote the text ends inside the string, and so does reading.
    resume_ = after ? after : end;
    at_stop_ = after ? AtStop::cut : AtStop::jump;
  }

  const char* resume_ = nullptr;
  const char* first_ = nullptr;  // a bounded string's text, a number's
  std::size_t max_bytes_ = 0;    // a number's: the bytes read as usual
  AtStop at_stop_ = AtStop::jump;
  bool keep_ = false;            // the number is kept
  Num state_ = Num::init;        // the library's, in a number, at a run of digits
  Cursor** home_;
};

// Builds a Value tree from nlohmann's SAX events, keeping duplicate keys and
// only the parts the shape names; the rest is skipped as it streams past.
// After each event it looks at where the next string would start (a key or
// a value) and has the cursor step over what is not to be gathered.
class Builder final : public nlohmann::json_sax<json> {
 public:
  Builder(const Shape& root, std::size_t max_depth, const ElementSink& sink, Cursor* const& cursor)
      : root_shape_(&root), max_depth_(max_depth), sink_(&sink), cursor_(&cursor) {}

  // Before the library reads the text: a root string is bounded too.
  void start() { bound_next(root_shape_); }

  bool null() override { return scalar(nullptr); }
  bool boolean(bool b) override { return scalar(b); }
  bool number_integer(number_integer_t n) override {
    if (n >= 0) return number(static_cast<std::uint64_t>(n));
    return number(static_cast<std::int64_t>(n));
  }
  bool number_unsigned(number_unsigned_t n) override { return number(static_cast<std::uint64_t>(n)); }
  bool number_float(number_float_t f, const string_t&) override { return number(static_cast<double>(f)); }
  bool string(string_t& s) override {
    const bool cut = (*cursor_)->settle();
    if (skip_depth_ == 0 && child_wanted()) {
      Value v{std::move(s)};
      v.cut = cut;
      put(std::move(v));
    }
    before_next();
    return true;
  }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Value{Object{}}); }
  bool key(string_t& k) override {
    const bool cut = (*cursor_)->settle();
    if (skip_depth_ > 0) {
      skip_next();
      return true;
    }
    Frame& top = stack_.back();
    const Shape& shape = *top.shape;
    if (shape.kind == Shape::Record && shape.max_key_bytes > 0 && (cut || k.size() > shape.max_key_bytes)) {
      auto detail = std::make_shared<KeyTooLong>();
      detail->key = std::move(k);
      error_ = Error("key too long", std::move(detail));
      return false;
    }
    top.key_shape = nullptr;
    if (shape.kind == Shape::Any) {
      top.key_shape = &kAnyShape;
    } else if (shape.kind == Shape::Record) {
      for (const auto& [name, field] : shape.fields) {
        if (name == k) {
          top.key_shape = field;
          break;
        }
      }
    }
    if (top.key_shape) top.key = std::move(k);
    bound_next(top.key_shape);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value{Array{}}); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(ex.what());
  }

  std::optional<Error> error_;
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
    if (!error_) error_ = Error(std::move(msg));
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
    if (skip_depth_ == 0 && child_wanted()) put(Value{x});
    before_next();
    return true;
  }
  // The library has read one byte past a number when it calls back. A cut
  // number keeps the start of its text instead of a value.
  template <class T>
  bool number(T x) {
    if ((*cursor_)->settle()) return cut_number();
    ahead_ = 1;
    const bool ok = scalar(x);
    ahead_ = 0;
    return ok;
  }
  [[gnu::noinline]] bool cut_number() {
    const std::string_view text = (*cursor_)->number_start();
    NumberStart n{};
    n.size = static_cast<std::uint8_t>(std::min(text.size(), NumberStart::kShown));
    std::memcpy(n.text, text.data(), n.size);
    ahead_ = 1;
    const bool ok = scalar(n);
    ahead_ = 0;
    return ok;
  }

  // Where a key or a value may start next (after an event is handled): a
  // string there that is not kept is skipped, and one that is kept is
  // bounded by its shape.
  void before_next() {
    if (skip_depth_ > 0) return skip_next();
    if (stack_.empty()) return;
    const Frame& top = stack_.back();
    if (top.value.is_array()) return bound_next(element_shape(top, top.count));
    // A key: a record's are bounded, never short of the longest it takes;
    // in an object where a list was expected none matters.
    switch (top.shape->kind) {
      case Shape::Record: return bound_to(std::max(top.shape->max_bytes, top.shape->max_key_bytes));
      case Shape::List: return skip_next();
      default: return;
    }
  }

  // Where the next token starts when it is a string (the first byte of its
  // text) or a number, if the cursor is not already set to step over another.
  struct Next {
    const char* first = nullptr;
    bool number = false;
  };
  Next next_token() const {
    const Cursor& c = **cursor_;
    if (c.busy()) return {};
    const char* p = c.pos - ahead_;
    // Compact text first: the token starts here, or past one ':' or ','.
    if (p != c.end && (*p == ':' || *p == ',')) ++p;
    if (p != c.end && is_blank(*p)) p = token_after_blank(p, c.end);
    if (p == c.end) return {};
    if (*p == '"') return {p + 1, false};
    if (*p == '-' || is_digit(*p)) return {p, true};
    return {};
  }

  // A string or a number not kept is checked as it is stepped over, never
  // gathered.
  void skip_next() {
    const Next next = next_token();
    if (!next.first) return;
    if (next.number)
      (*cursor_)->skip_number(next.first);
    else
      (*cursor_)->skip(next.first);
  }

  // Where the next value (or a record's key) starts: none skips it; a
  // string or a number its shape bounds is not gathered past the bound,
  // however long.
  void bound_next(const Shape* shape) {
    if (!shape) return skip_next();
    bound_to(shape->max_bytes);
  }
  void bound_to(std::size_t max_bytes) {
    if (max_bytes == 0) return;
    const Next next = next_token();
    if (!next.first) return;
    if (next.number)
      (*cursor_)->bound_number(next.first, max_bytes);
    else
      (*cursor_)->bound(next.first, max_bytes);
  }

  bool open(Value container) {
    const std::size_t depth = stack_.size() + skip_depth_ - (skip_root_kept_ ? 1 : 0);
    if (depth >= max_depth_) return fail("recursion limit exceeded");
    if (skip_depth_ > 0) {
      ++skip_depth_;
    } else if (const Shape* shape = child_shape(); !shape) {
      skip_depth_ = 1;
      skip_root_kept_ = false;
    } else {
      stack_.emplace_back(std::move(container), shape);
      // Where a scalar was expected only the container's type matters: it
      // is kept empty and what it holds is skipped.
      if (shape->kind == Shape::Scalar) {
        skip_depth_ = 1;
        skip_root_kept_ = true;
      }
    }
    before_next();
    return true;
  }

  bool close() {
    if (skip_depth_ > 0 && (--skip_depth_ > 0 || !skip_root_kept_)) {
      before_next();
      return true;
    }
    skip_root_kept_ = false;
    Value done = std::move(stack_.back().value);
    stack_.pop_back();
    put(std::move(done));
    before_next();
    return true;
  }

  void put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    if (auto* a = std::get_if<Array>(&top.value.v)) {
      if (top.shape->kind == Shape::List && top.shape->streamed && *sink_)
        (*sink_)(std::move(v));
      else
        a->push_back(std::move(v));
    } else {
      std::get<Object>(top.value.v).emplace_back(std::move(top.key), std::move(v));
      top.key_shape = nullptr;
    }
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

// Where a number goes, one cut for its length has no value to take.
Error number_error(const Value& v, std::string_view expected) {
  if (std::holds_alternative<NumberStart>(v.v))
    return make_error("invalid value: {}, expected {}", describe(v), expected);
  return type_error(v, expected);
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
  return number_error(v, name);
}

}  // namespace

Result<Value> parse(std::string_view text, std::size_t max_depth) { return parse(text, kAnyShape, max_depth); }

Result<Value> parse(std::string_view text, const Shape& shape, std::size_t max_depth, const ElementSink& sink) {
  Cursor* cursor = nullptr;
  Builder b(shape, max_depth, sink, cursor);
  bool ok = false;
  try {
    Cursor input(text, &cursor);
    b.start();
    nlohmann::detail::parser<json, Cursor> parser(std::move(input), nullptr, true, false);
    ok = parser.sax_parse(&b, true);
  } catch (const std::exception& ex) {
    return Error(ex.what());
  }
  if (b.error_) return std::move(*b.error_);
  if (!ok || !b.root_) return Error("invalid JSON");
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
    case 7: return "map";
    default: return format("number `{}…`", std::get<NumberStart>(v.v).start());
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
  return number_error(v, "i64");
}

Result<double> as_f64(const Value& v) {
  if (auto* d = std::get_if<double>(&v.v)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v.v)) return static_cast<double>(*i);
  if (auto* u = std::get_if<std::uint64_t>(&v.v)) return static_cast<double>(*u);
  return number_error(v, "f64");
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
