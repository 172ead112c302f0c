// The client's errors: the ClientError detail, and the display texts of
// failed operations that the error wording reads.
#include "http_internal.hpp"

#include "brimlock/format.hpp"

namespace brimlock::http {

std::string_view error_kind_name(ErrorKind k) {
  switch (k) {
    case ErrorKind::builder: return "builder";
    case ErrorKind::request: return "request";
    case ErrorKind::redirect: return "redirect";
    case ErrorKind::status: return "status";
    case ErrorKind::body: return "body";
    case ErrorKind::decode: return "decode";
    case ErrorKind::upgrade: return "upgrade";
  }
  return "request";
}

const ClientError* client_error(const Error& e) { return e.detail<ClientError>(); }

bool is_timeout(const Error& e) {
  const ClientError* d = client_error(e);
  return d && d->timeout;
}

Error make_client_error(ErrorKind kind, std::string top, std::vector<std::string> causes, bool timeout,
                        bool connect, std::uint16_t status) {
  auto d = std::make_shared<ClientError>();
  d->kind = kind;
  d->timeout = timeout;
  d->connect = connect;
  d->status = status;
  d->causes = causes;
  // The chain reads from the top message inwards through the causes.
  Error e(causes.empty() ? top : causes.back());
  if (!causes.empty()) {
    for (std::size_t i = causes.size() - 1; i-- > 0;) e = std::move(e).context(causes[i]);
    e = std::move(e).context(std::move(top));
  }
  e.set_detail(std::move(d));
  return e;
}

// The display text of a failed operation, in the words the error wording
// looks for (system texts kept, with their number).
std::string ec_text(const error_code& ec) {
  if (ec == bhttp::error::partial_message) return "end of file before message length reached";
  if (ec == asio::error::eof) return "connection closed before message completed";
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return format("{} (os error {})", ec.message(), ec.value());
  return ec.message();
}

bool aborted(const error_code& ec) { return ec == asio::error::operation_aborted; }

[[noreturn]] void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

Error builder_error(std::string cause) {
  return make_client_error(ErrorKind::builder, "builder error", {std::move(cause)});
}

std::string request_top(const std::string& url) { return format("error sending request for url ({})", url); }

Error connect_error(const std::string& url, std::vector<std::string> causes, bool timeout) {
  return make_client_error(ErrorKind::request, request_top(url), std::move(causes), timeout, true);
}

}  // namespace brimlock::http
