#include "brimlock/error.hpp"

#include <cstring>

namespace brimlock {

std::string Error::message() const {
  std::string line;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i) line += ": ";
    line += chain_[i];
  }
  return line;
}

Error system_error(std::string context, int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(std::string(text)).context(std::move(context));
}

}  // namespace brimlock
