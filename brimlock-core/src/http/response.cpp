// A response whose body the caller reads piece by piece: straight from the
// socket for a plain body of known length, through the parser otherwise.
#include "http_internal.hpp"

#include <algorithm>
#include <charconv>

#include "brimlock/format.hpp"

namespace brimlock::http {

Response::Response() = default;
Response::~Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::Response(std::unique_ptr<ResponseState> st) : st_(std::move(st)) {}

unsigned Response::status() const { return st_ ? st_->status : 0; }
const std::string& Response::reason() const {
  static const std::string empty;
  return st_ ? st_->reason : empty;
}
const std::string& Response::url() const {
  static const std::string empty;
  return st_ ? st_->url : empty;
}
const Headers& Response::headers() const {
  static const Headers empty;
  return st_ ? st_->headers : empty;
}
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers())
    if (iequals(k, name)) return v;
  return std::nullopt;
}
std::optional<std::uint64_t> Response::content_length() const {
  auto v = header("content-length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  auto r = std::from_chars(v->data(), v->data() + v->size(), n);
  if (r.ec != std::errc() || r.ptr != v->data() + v->size()) return std::nullopt;
  return n;
}
bool Response::body_done() const { return !st_ || st_->done; }

namespace {

// A read smaller than this takes whatever the socket holds of the body, up
// to this much, into the connection's buffer in one call: a body of many
// small files is read in few calls, not one per file.
constexpr std::size_t kReadAhead = 64 * 1024;

// Bytes already buffered behind the head come first; then the socket is
// read without waiting, and only when nothing is there does the read go
// through the reactor (with its time limit). A long run of reads that never
// waited yields once in a while so other work on this thread gets a turn.
rt::Task<Result<std::size_t>> read_raw(ResponseState* st, std::span<std::uint8_t> buf) {
  Conn& conn = *st->conn;
  tcp::socket* sock = &conn.socket();
  auto fail_cancelled = [st]() {
    st->conn->close();
    st->failed = make_client_error(ErrorKind::body, "error reading response body", {"cancelled"});
  };
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    fail_cancelled();
    throw_cancelled();
  }
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), *st->raw_left));
  std::size_t n = 0;
  error_code ec;
  // A body that keeps flowing never waits, so the whole-request limit is
  // checked here as well as by the timer of a wait.
  bool fired = st->deadline && Clock::now() >= *st->deadline;
  if (fired) {
  } else if (conn.buf.size() != 0) {
    n = asio::buffer_copy(asio::buffer(buf.data(), want), conn.buf.data());
    conn.buf.consume(n);
  } else {
    fast_socket::Attempt tried;
    const auto ahead = static_cast<std::size_t>(std::min<std::uint64_t>(*st->raw_left, kReadAhead));
    if (st->raw_streak.due()) {
      tried.would_block = true;
    } else if (want < ahead) {
      auto room = conn.buf.prepare(ahead);
      tried = fast_socket::try_recv(sock->native_handle(),
                                    std::span<std::uint8_t>(static_cast<std::uint8_t*>(room.data()), ahead));
      if (tried.n > 0) {
        conn.buf.commit(tried.n);
        tried.n = asio::buffer_copy(asio::buffer(buf.data(), want), conn.buf.data());
        conn.buf.consume(tried.n);
      }
    } else {
      tried = fast_socket::try_recv(sock->native_handle(), buf.subspan(0, want));
    }
    if (tried.n > 0) {
      n = tried.n;
    } else if (!tried.would_block) {
      ec = tried.ec;
    } else {
      st->raw_streak.reset();
      auto ex = co_await asio::this_coro::executor;
      {
        OpTimer t(ex, earliest(st->deadline, after(st->read_timeout)), [sock] {
          error_code ig;
          sock->close(ig);
        });
        n = co_await sock->async_read_some(asio::buffer(buf.data(), want),
                                           asio::redirect_error(asio::use_awaitable, ec));
        fired = t.finish();
      }
      if (!fired && aborted(ec)) {
        fail_cancelled();
        throw_cancelled();
      }
    }
  }
  if (fired)
    st->failed = make_client_error(ErrorKind::body, "error reading response body", {"operation timed out"}, true);
  else if (ec == asio::error::eof)
    st->failed = make_client_error(ErrorKind::body,
                                   "error reading response body: end of file before message length reached", {});
  else if (ec)
    st->failed = make_client_error(ErrorKind::body, "error reading response body", {ec_text(ec)});
  if (st->failed) {
    st->conn->close();
    co_return *st->failed;
  }
  *st->raw_left -= n;
  if (*st->raw_left == 0) {
    st->done = true;
    st->release();
  }
  co_return n;
}

}  // namespace

rt::Task<Result<std::size_t>> Response::read_some(std::span<std::uint8_t> buf) {
  ResponseState* st = st_.get();
  if (!st || st->done) co_return std::size_t{0};
  if (st->failed) co_return *st->failed;
  if (buf.empty()) co_return std::size_t{0};
  if (st->raw_left) {
    auto n = co_await read_raw(st, buf);
    co_return n;
  }
  auto ex = co_await asio::this_coro::executor;
  Conn& conn = *st->conn;
  tcp::socket* sock = &conn.socket();
  for (;;) {
    auto& body = st->parser->get().body();
    body.data = buf.data();
    body.size = buf.size();
    error_code ec;
    bool fired;
    {
      OpTimer t(ex, earliest(st->deadline, after(st->read_timeout)), [sock] {
        error_code ig;
        sock->close(ig);
      });
      auto op = with_stream(conn, [&](auto& s) {
        return bhttp::async_read_some(s, conn.buf, *st->parser, asio::redirect_error(asio::use_awaitable, ec));
      });
      co_await std::move(op);
      fired = t.finish();
    }
    std::size_t n = buf.size() - st->parser->get().body().size;
    st->parser->get().body().data = nullptr;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (fired || ec) {
      if (!fired && aborted(ec)) {
        st->conn->close();
        st->failed = make_client_error(ErrorKind::body, "error reading response body", {"cancelled"});
        throw_cancelled();
      }
      if (fired)
        st->failed = make_client_error(ErrorKind::body, "error reading response body", {"operation timed out"}, true);
      else if (ec == bhttp::error::partial_message)
        // The peer hung up mid-body: nothing more to say than that.
        st->failed = make_client_error(ErrorKind::body,
                                       "error reading response body: end of file before message length reached", {});
      else
        st->failed = make_client_error(ErrorKind::body, "error reading response body", {ec_text(ec)});
      st->conn->close();
      co_return *st->failed;
    }
    if (st->parser->is_done()) {
      st->done = true;
      st->release();
    }
    if (n > 0 || st->done) co_return n;
  }
}

rt::Task<Result<std::size_t>> Response::read_exact(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto piece = buf.subspan(got);
    auto r = co_await read_some(piece);
    if (!r) co_return std::move(r).error();
    if (*r == 0) break;
    got += *r;
  }
  co_return got;
}

rt::Task<Result<std::string>> Response::text(std::size_t limit) {
  std::string out;
  std::vector<std::uint8_t> buf(16 * 1024);
  for (;;) {
    std::span<std::uint8_t> piece(buf);
    auto r = co_await read_some(piece);
    if (!r) co_return std::move(r).error();
    if (*r == 0) break;
    if (out.size() + *r > limit) {
      auto e = make_client_error(ErrorKind::body, "error reading response body", {"response body too large"});
      if (st_) {
        if (st_->conn) st_->conn->close();
        st_->failed = e;
      }
      co_return e;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return out;
}

Status Response::error_for_status() const {
  unsigned s = status();
  if (s < 400 || s > 599) return {};
  std::string top = format("HTTP status {} error ({} {}) for url ({})", s < 500 ? "client" : "server", s,
                           reason(), url());
  return make_client_error(ErrorKind::status, std::move(top), {}, false, false, static_cast<std::uint16_t>(s));
}

}  // namespace brimlock::http
