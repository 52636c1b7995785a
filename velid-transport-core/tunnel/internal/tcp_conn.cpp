// The TCP connection behind `TcpStream`: an Asio socket awaited through the
// runtime's bridge. A read's buffer is shared with the operation, since a
// cancelled read completes later.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "platform/runtime/asio_await.h"
#include "velid-transport-core/tunnel/tcp_stream.h"

namespace velid_transport_core::tunnel {
namespace internal {

struct TcpConn {
  explicit TcpConn(boost::asio::io_context& ioc) : sock(ioc) {}
  boost::asio::ip::tcp::socket sock;
};

}  // namespace internal

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;
using platform::runtime::Task;

Error io_error(const error_code& ec) { return Error::with_source(ec.message(), ec); }

Task<Result<std::size_t>> read_on(std::shared_ptr<internal::TcpConn> c, std::shared_ptr<Bytes> buf) {
  auto [ec, n] = co_await platform::runtime::await_asio<error_code, std::size_t>(
      [c, buf](auto done) { c->sock.async_read_some(boost::asio::buffer(*buf), std::move(done)); },
      [c] {
        error_code ignored;
        c->sock.cancel(ignored);
      });
  if (ec == boost::asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(io_error(ec));
  co_return n;
}

Task<Result<void>> write_on(std::shared_ptr<internal::TcpConn> c, std::shared_ptr<Bytes> bytes) {
  auto [ec, n] = co_await platform::runtime::await_asio<error_code, std::size_t>(
      [c, bytes](auto done) { boost::asio::async_write(c->sock, boost::asio::buffer(*bytes), std::move(done)); },
      [c] {
        error_code ignored;
        c->sock.cancel(ignored);
      });
  (void)n;
  if (ec) co_return std::unexpected(io_error(ec));
  co_return Result<void>{};
}

Task<Result<TcpStream>> connect_to(SocketAddr addr) {
  error_code ec;
  const auto ip = boost::asio::ip::make_address(addr.ip, ec);
  if (ec) co_return std::unexpected(io_error(ec));
  auto c = std::make_shared<internal::TcpConn>(platform::runtime::asio_context());
  auto [cec] = co_await platform::runtime::await_asio<error_code>(
      [c, ep = tcp::endpoint(ip, addr.port)](auto done) { c->sock.async_connect(ep, std::move(done)); },
      [c] {
        error_code ignored;
        c->sock.close(ignored);
      });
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
