// The TCP connection behind `TcpStream`: an Asio socket awaited through the
// runtime's bridge. A read's buffer is shared with the operation, since a
// cancelled read completes later.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <functional>

#include "platform/runtime/asio_await.h"
#include "velid-transport-core/tunnel/tcp_stream.h"

namespace velid_transport_core::tunnel {
namespace internal {

// Every operation on the socket is started on its strand: the splice reads
// and writes it from two tasks at once.
struct TcpConn {
  explicit TcpConn(boost::asio::io_context& ioc) : strand(boost::asio::make_strand(ioc)), sock(strand) {}
  // Closed here rather than by the socket's destructor, which would turn off
  // a zero linger and end the connection gracefully instead of resetting it.
  ~TcpConn() {
    boost::system::error_code ignored;
    sock.close(ignored);
  }
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  boost::asio::ip::tcp::socket sock;
};

}  // namespace internal

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;
using platform::runtime::AsioOp;
using platform::runtime::Task;

Error io_error(const error_code& ec) { return Error::with_source(ec.message(), ec); }

std::function<void()> canceller(const std::shared_ptr<internal::TcpConn>& c) {
  return [c] {
    boost::asio::dispatch(c->strand, [c] {
      error_code ignored;
      c->sock.cancel(ignored);
    });
  };
}

// The operations are built outside the awaiting coroutines' expressions.
AsioOp<error_code, std::size_t> read_op(const std::shared_ptr<internal::TcpConn>& c,
                                        const std::shared_ptr<Bytes>& buf) {
  return platform::runtime::await_asio<error_code, std::size_t>(
      [c, buf](std::function<void(error_code, std::size_t)> done) {
        boost::asio::dispatch(c->strand, [c, buf, done = std::move(done)]() mutable {
          c->sock.async_read_some(boost::asio::buffer(*buf), std::move(done));
        });
      },
      canceller(c));
}

AsioOp<error_code, std::size_t> write_op(const std::shared_ptr<internal::TcpConn>& c,
                                         const std::shared_ptr<Bytes>& bytes) {
  return platform::runtime::await_asio<error_code, std::size_t>(
      [c, bytes](std::function<void(error_code, std::size_t)> done) {
        boost::asio::dispatch(c->strand, [c, bytes, done = std::move(done)]() mutable {
          boost::asio::async_write(c->sock, boost::asio::buffer(*bytes), std::move(done));
        });
      },
      canceller(c));
}

AsioOp<error_code> connect_op(const std::shared_ptr<internal::TcpConn>& c, const tcp::endpoint& ep) {
  return platform::runtime::await_asio<error_code>(
      [c, ep](std::function<void(error_code)> done) {
        boost::asio::dispatch(
            c->strand, [c, ep, done = std::move(done)]() mutable { c->sock.async_connect(ep, std::move(done)); });
      },
      canceller(c));
}

Task<Result<std::size_t>> read_on(std::shared_ptr<internal::TcpConn> c, std::shared_ptr<Bytes> buf) {
  auto op = read_op(c, buf);
  auto [ec, n] = co_await op;
  if (ec == boost::asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(io_error(ec));
  co_return n;
}

Task<Result<void>> write_on(std::shared_ptr<internal::TcpConn> c, std::shared_ptr<Bytes> bytes) {
  auto op = write_op(c, bytes);
  auto [ec, n] = co_await op;
  (void)n;
  if (ec) co_return std::unexpected(io_error(ec));
  co_return Result<void>{};
}

Task<Result<TcpStream>> connect_to(SocketAddr addr) {
  error_code ec;
  const auto ip = boost::asio::ip::make_address(addr.ip, ec);
  if (ec) co_return std::unexpected(io_error(ec));
  auto c = std::make_shared<internal::TcpConn>(platform::runtime::asio_context());
  auto op = connect_op(c, tcp::endpoint(ip, addr.port));
  auto [cec] = co_await op;
  if (cec) co_return std::unexpected(io_error(cec));
  co_return TcpStream{c};
}

}  // namespace

Task<Result<TcpStream>> TcpStream::connect(SocketAddr addr) { return connect_to(std::move(addr)); }

Task<Result<std::size_t>> TcpStream::read(std::shared_ptr<Bytes> buf) const { return read_on(c_, std::move(buf)); }

Task<Result<void>> TcpStream::write_all(Bytes bytes) const {
  return write_on(c_, std::make_shared<Bytes>(std::move(bytes)));
}

Result<void> TcpStream::set_nodelay() const {
  error_code ec;
  c_->sock.set_option(tcp::no_delay(true), ec);
  if (ec) return std::unexpected(io_error(ec));
  return {};
}

Result<void> TcpStream::set_linger_zero() const {
  error_code ec;
  c_->sock.set_option(boost::asio::socket_base::linger(true, 0), ec);
  if (ec) return std::unexpected(io_error(ec));
  return {};
}

Result<void> TcpStream::shutdown_send() const {
  error_code ec;
  c_->sock.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return std::unexpected(io_error(ec));
  return {};
}

}  // namespace velid_transport_core::tunnel
