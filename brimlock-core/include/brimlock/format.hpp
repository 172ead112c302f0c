/*
 * Builds the string in one pass per argument: format_rest copies literal text up to the first
 * "{}", prints the first argument there through format_arg, then recurses on the text after it
 * with the remaining arguments. The argument-free overload copies what is left. Arguments beyond
 * the placeholders are dropped, and a "{}" beyond the arguments is printed as is.
 */
#pragma once
// A small "{}" formatter (GCC 12 has no std::format). Each "{}" takes the next
// argument, written as operator<< writes it; "{{" and "}}" are literal braces.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

namespace brimlock {

namespace detail {
template <class T>
void format_arg(std::ostringstream& out, const T& value) {
  // Byte-sized integers print as numbers rather than characters, so uint8_t 65 gives "65", not
  // "A".
  if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>) {
    out << static_cast<int>(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out << (value ? "true" : "false");
  } else {
    out << value;
  }
}

inline void format_rest(std::ostringstream& out, std::string_view fmt) {
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    // A doubled brace skips its first character, so "{{}}" prints "{}".
    if ((fmt[i] == '{' || fmt[i] == '}') && i + 1 < fmt.size() && fmt[i + 1] == fmt[i]) ++i;
    out << fmt[i];
  }
}

template <class T, class... Rest>
void format_rest(std::ostringstream& out, std::string_view fmt, const T& first, const Rest&... rest) {
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c == '{' && i + 1 < fmt.size() && fmt[i + 1] == '{') { out << '{'; ++i; continue; }
    if (c == '}' && i + 1 < fmt.size() && fmt[i + 1] == '}') { out << '}'; ++i; continue; }
    if (c == '{' && i + 1 < fmt.size() && fmt[i + 1] == '}') {
      format_arg(out, first);
      format_rest(out, fmt.substr(i + 2), rest...);
      return;
    }
    out << c;
  }
}
}  // namespace detail

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  std::ostringstream out;
  detail::format_rest(out, fmt, args...);
  return out.str();
}

}  // namespace brimlock
