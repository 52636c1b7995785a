// The downloader's connections, one per provider and lane, kept open between
// requests for a while so that the next request to the same provider skips
// the handshake.
//
//   ConnectionPool pool(endpoint, {});
//   auto lease = co_await pool.acquire(peer, alpn);    // dials, or reuses
//   auto stream = co_await lease->connection().open_bi();
//   // dropping the lease makes the connection idle
//
// A connection is in use while a lease on it lives and idle after. Idle
// connections are closed after `idle_timeout`, and the pool keeps at most
// `max_idle` of them (the one idle the longest goes first). At most
// `max_connections` are pooled: a new one evicts the connection idle the
// longest, and when every pooled one is in use the new one serves its lease
// and is closed after it. Every call is safe from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/blobs/error.h"
#include "platform/p2p/endpoint.h"
#include "platform/runtime/task.h"

namespace platform::blobs::transfer {

struct PoolOptions {
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(1);
  std::size_t max_connections = 1024;
  std::size_t max_idle = 64;
};

namespace internal {
struct PoolState;
}

class ConnectionPool {
 public:
  class Lease {
   public:
    Lease(Lease&& o) noexcept;
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    const p2p::Connection& connection() const { return conn_; }
    // The connection failed: close it and take it out of the pool.
    void discard();

   private:
    friend class ConnectionPool;
    Lease(std::shared_ptr<internal::PoolState> state, std::uint64_t entry, p2p::Connection conn);
    void release();
    std::shared_ptr<internal::PoolState> state_;
    std::uint64_t entry_ = 0;  // 0: not pooled
    p2p::Connection conn_;
  };

  ConnectionPool(std::shared_ptr<p2p::Endpoint> endpoint, PoolOptions options);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A connection to `peer` on `alpn`: a pooled live one, or a new one dialled
  // within the connect time-out. closed once shut down.
  runtime::Task<Result<Lease>> acquire(p2p::EndpointId peer, std::string alpn);
  // Connections pooled, and of them idle.
  std::size_t size() const;
  std::size_t idle() const;
  // Closes every pooled connection; later acquires fail with closed. A
  // second call is a closed error.
  Result<void> shutdown();

 private:
  std::shared_ptr<p2p::Endpoint> endpoint_;
  std::shared_ptr<internal::PoolState> state_;
};

}  // namespace platform::blobs::transfer
