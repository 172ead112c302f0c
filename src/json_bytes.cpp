/*
 * Writes JSON whose strings may hold bytes that are not UTF-8, and reads that form back. Writing
 * walks an nlohmann value with write_value, which lays out objects and arrays itself and sends
 * every key and string through write_string. Reading goes through parse: mark_byte_escapes first
 * rewrites the text so the brimlock reader accepts it, then restore turns the marks in every
 * string and key back into bytes. The two steps must agree on one mark: U+0000 followed by one
 * character.
 */
#include "json_bytes.hpp"

#include <optional>

#include "brimlock/hex.hpp"
#include "brimlock/utf8.hpp"

namespace corvane::json_bytes {

namespace json = brimlock::json;

namespace {

void append_escape(std::string& out, unsigned char hi, unsigned char lo) {
  out += "\\u";
  const std::uint8_t unit[] = {hi, lo};
  brimlock::hex::append(out, unit);
}

// With indent 2 at level 0, {"a":1} becomes "{", newline, two spaces, "a": 1, newline, "}". Empty
// containers stay on one line as {} or [].
template <class J>
void write_value(std::string& out, const J& j, int indent, int level) {
  const bool pretty = indent >= 0;
  auto newline = [&](int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
  };
  if (j.is_object() || j.is_array()) {
    const bool object = j.is_object();
    if (j.empty()) {
      out += object ? "{}" : "[]";
      return;
    }
    out += object ? '{' : '[';
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first) out += ',';
      first = false;
      if (pretty) newline(level + 1);
      if (object) {
        write_string(out, it.key());
        out += pretty ? ": " : ":";
      }
      write_value(out, *it, indent, level + 1);
    }
    if (pretty) newline(level);
    out += object ? '}' : ']';
    return;
  }
  if (j.is_string()) {
    write_string(out, j.template get_ref<const std::string&>());
    return;
  }
  out += j.dump();  // numbers, booleans, null
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape at s[i]; none when there is none.
std::optional<unsigned> escape_at(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int d = hex_digit(s[k]);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<unsigned>(d);
  }
  return v;
}

// The JSON reader cannot hold a byte that is not UTF-8, so before reading,
// each lone \udcXX becomes U+0000 followed by U+00XX, and a real U+0000
// becomes two of them; restore() undoes that in the strings read. None when
// the text needs no such change.
std::optional<std::string> mark_byte_escapes(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::nullopt;
  std::string out;
  bool changed = false;
  bool in_string = false;
  std::size_t copied = 0;  // text before this is in out (once changed)
  // Copies the text between the last replacement and `at`, then the replacement; out stays empty
  // until the first change, so unchanged text is never copied.
  auto replace = [&](std::size_t at, std::size_t len, std::string_view with) {
    if (!changed) out.reserve(text.size() + 16);
    changed = true;
    out.append(text.substr(copied, at - copied));
    out.append(with);
    copied = at + len;
  };
  // Only text inside quotes is scanned for escapes; a quote inside a string is always escaped, so
  // this toggle stays in step.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const auto unit = escape_at(text, i);
    if (!unit) {
      ++i;  // the escaped character
      continue;
    }
    // A high surrogate followed by a low one is a valid pair: all twelve characters are skipped
    // (11 here, plus the loop's ++i). A lone high surrogate skips only its own six and is left for
    // the reader to refuse.
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const auto low = escape_at(text, i + 6);
      i += low && *low >= 0xDC00 && *low <= 0xDFFF ? 11 : 5;
      continue;
    }
    if (*unit >= 0xDC80 && *unit <= 0xDCFF) {
      std::string with = "\\u0000";
      append_escape(with, 0, static_cast<unsigned char>(*unit & 0xff));
      replace(i, 6, with);
    } else if (*unit == 0) {
      replace(i, 6, "\\u0000\\u0000");
    }
    i += 5;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// For each NUL: NUL NUL gives one NUL, NUL C2 xx gives byte xx, NUL C3 xx gives byte xx + 0x40.
// For example, NUL C3 BF gives 0xBF + 0x40 = 0xFF. A NUL that is the last byte is kept as it is.
void restore(std::string& s) {
  if (s.find('\0') == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\0' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const auto lead = static_cast<unsigned char>(s[i + 1]);
    if (lead == 0) {
      out += '\0';
      i += 1;
    } else if ((lead == 0xC2 || lead == 0xC3) && i + 2 < s.size()) {
      // U+0080–U+00FF: the byte itself.
      const auto cont = static_cast<unsigned char>(s[i + 2]);
      out += static_cast<char>(lead == 0xC2 ? cont : cont + 0x40);
      i += 2;
    }
  }
  s = std::move(out);
}

// Object keys are restored as well as values, since mark_byte_escapes marks keys too.
void restore(json::Value& v) {
  if (auto* s = std::get_if<std::string>(&v.v)) {
    restore(*s);
  } else if (auto* a = std::get_if<json::Array>(&v.v)) {
    for (auto& e : *a) restore(e);
  } else if (auto* o = std::get_if<json::Object>(&v.v)) {
    for (auto& m : *o) {
      restore(m.first);
      restore(m.second);
    }
  }
}

}  // namespace

// Bytes that need no escape are copied in runs: flush appends the run from plain to i before each
// escape.
void write_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t plain = 0;  // start of the run of bytes written as they are
  std::size_t i = 0;
  auto flush = [&] { out.append(s.substr(plain, i - plain)); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const auto step = brimlock::utf8::next(s.substr(i));
      if (step.ch) {
        i += step.len;
        continue;
      }
      flush();
      for (std::size_t k = 0; k < step.len; ++k) append_escape(out, 0xdc, static_cast<unsigned char>(s[i + k]));
      i += step.len;
      plain = i;
      continue;
    }
    flush();
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: append_escape(out, 0, c);
    }
    plain = ++i;
  }
  flush();
  out += '"';
}

// Both overloads share write_value; for ordered_json the member order is insertion order.
std::string dump(const nlohmann::json& value, int indent) {
  std::string out;
  out.reserve(128);
  write_value(out, value, indent, 0);
  return out;
}

std::string dump(const nlohmann::ordered_json& value, int indent) {
  std::string out;
  out.reserve(128);
  write_value(out, value, indent, 0);
  return out;
}

// Text with no marks goes straight to the reader. Otherwise the marked text is read and restored
// only on success, and an error comes back as the reader gives it.
brimlock::Result<json::Value> parse(std::string_view text) {
  auto marked = mark_byte_escapes(text);
  if (!marked) return json::parse(text);
  auto v = json::parse(*marked);
  if (v) restore(*v);
  return v;
}

}  // namespace corvane::json_bytes
