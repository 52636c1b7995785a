// A TCP connection for a tunnel's splice, on the runtime's reactor. Reads
// and writes may run at once from two tasks (the two directions of the
// splice); the connection closes when the last handle goes.
//
//   auto tcp = co_await TcpStream::connect({"127.0.0.1", 8080});
//   auto n = co_await tcp->read(buffer);          // 0 at the peer's end of data
//   co_await tcp->write_all(bytes);  tcp->shutdown_send();
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/runtime/task.h"
#include "velid-transport-core/error/error.h"
#include "velid-transport-core/streams/core_streams.h"
#include "velid-transport-core/tunnel/registries.h"

namespace velid_transport_core::tunnel {

namespace internal {
struct TcpConn;
}

class TcpStream {
 public:
  // The operating system's connect time-out applies; none of its own.
  static platform::runtime::Task<Result<TcpStream>> connect(SocketAddr addr);

  // Up to buf.size() bytes; 0 when the peer ended its side.
  platform::runtime::Task<Result<std::size_t>> read(std::shared_ptr<Bytes> buf) const;
  platform::runtime::Task<Result<void>> write_all(Bytes bytes) const;
  Result<void> set_nodelay() const;
  // Closing then resets the connection rather than ending it.
  Result<void> set_linger_zero() const;
  // The peer sees end of data.
  Result<void> shutdown_send() const;

  std::shared_ptr<internal::TcpConn> c_;
};

}  // namespace velid_transport_core::tunnel
