// A QUIC endpoint's UDP socket and its batched paths, shared by every
// endpoint that runs on ngtcp2 (the HTTP/3 server, the peer-to-peer
// endpoint). Sending: the packets of one write pass for a connection are
// gathered into equal-sized segments and handed to the kernel in one
// sendmsg with UDP_SEGMENT, or datagram by datagram with sendmmsg where the
// kernel or route cannot segment; what the socket does not take waits in
// UdpSocket::blocked, in order. Receiving: recvmmsg, several datagrams per
// call. The driver's batches and reads let go of the endpoint's lock for
// the system call itself, so a handle queueing data never waits for the
// kernel; everything else here runs with the lock held.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace platform::quic::transport {

// One send call carries at most this many packets (the kernel's UDP GSO
// limit) and this many bytes (one UDP datagram's length field).
constexpr std::size_t kMaxBatchPackets = 64;
constexpr std::size_t kMaxBatchBytes = 65000;
// Datagrams read per recvmmsg, each into a buffer of the largest UDP payload.
constexpr std::size_t kReadBatch = 8;
constexpr std::size_t kMaxDatagram = 65536;

// Guarded by the endpoint's lock. Only the driver sends, parks and reads,
// so it may read `gso` and `blocked` while it lets go of the lock for a
// system call.
struct UdpSocket {
  int fd = -1;
  // Packets of one batch: `segment` bytes each, the last possibly shorter.
  struct Outgoing {
    std::vector<std::uint8_t> data;
    std::size_t segment = 0;
    sockaddr_storage to{};
    socklen_t to_len = 0;
  };
  std::deque<Outgoing> blocked;  // written by QUIC, waiting for the socket
  // The kernel splits a batch into datagrams (UDP_SEGMENT); off when the
  // kernel or the route cannot, then batches go out with sendmmsg.
  bool gso = false;
};

// Whether the kernel offers UDP_SEGMENT on `fd`.
bool gso_available(int fd);

// The receive buffer a bulk endpoint asks for. The default (about 200 KiB)
// holds a few hundred packets: a receiver off the CPU for a millisecond on
// a loaded host drops the rest of a burst, which the sender then counts as
// loss and answers by shrinking its window.
constexpr int kBulkReceiveBuffer = 4 << 20;

// Asks for a receive buffer of `bytes` on `fd`; the kernel grants at most
// net.core.rmem_max. Returns what it granted (the kernel's count, which
// includes its own bookkeeping), or 0 when it refused.
int request_receive_buffer(int fd, int bytes);

// Where a connection's packets go: its peer's address, which only the
// driver changes.
struct Destination {
  const sockaddr_storage& to;
  const socklen_t& to_len;
};

// Sends `size` bytes as datagrams of `segment` bytes (the last may be
// shorter; 0 means one datagram). Returns how many bytes went out, fewer
// only when the socket is full. Datagrams the kernel refuses otherwise are
// dropped, as a lossy path would: QUIC recovers them.
std::size_t send_datagrams(UdpSocket& sock, const sockaddr_storage& to, socklen_t to_len, const std::uint8_t* data,
                           std::size_t size, std::size_t segment);

// Keeps what the socket did not take, in order, for the driver to send first.
void park(UdpSocket& sock, Destination dest, const std::uint8_t* data, std::size_t size, std::size_t segment);

// Sends what waits for the socket; false while it is still full.
bool send_blocked(UdpSocket& sock);

// Sends one packet; false (and parked) when the socket is full.
bool send_packet(UdpSocket& sock, Destination dest, const std::uint8_t* data, std::size_t len);

// Packets of one connection gathered in the driver's send buffer for one
// send call: equal-sized segments, the last possibly shorter, as UDP GSO
// wants them. `lock` holds the endpoint's lock; it is let go while the
// kernel takes a batch and held again before anything else happens.
class Batch {
 public:
  Batch(UdpSocket& sock, Destination dest, std::vector<std::uint8_t>& txbuf, std::unique_lock<std::mutex>& lock,
        std::size_t max_payload, std::size_t path_max_payload)
      : sock_(sock),
        dest_(dest),
        txbuf_(txbuf),
        lock_(lock),
        max_payload_(std::min(max_payload, txbuf.size())),
        path_max_payload_(path_max_payload) {}

  // Where the next packet goes; room() bytes are free there.
  std::uint8_t* dest() { return txbuf_.data() + used_; }
  std::size_t room() const { return max_payload_; }

  // Takes the `n`-byte packet just written at dest(). False when the socket
  // is full (nothing is lost: the rest waits in UdpSocket::blocked). The lock may
  // have been let go meanwhile: state read before this call is stale.
  bool add(std::size_t n) {
    std::uint8_t* base = txbuf_.data();
    if (count_ > 0 && n > segment_) {
      // Longer than the batch's segments: the batch goes first.
      const bool ok = send(base, used_, segment_);
      std::memmove(base, base + used_, n);
      used_ = segment_ = count_ = 0;
      if (!ok) {
        park(sock_, dest_, base, n, 0);
        return false;
      }
    }
    if (count_ == 0) segment_ = n;
    used_ += n;
    ++count_;
    // A packet larger than the path is known to carry is a path MTU probe:
    // it goes alone, so that the network dropping it drops nothing else and
    // the kernel never sees segments larger than the route takes.
    if (n < segment_ || segment_ > path_max_payload_ || count_ == kMaxBatchPackets ||
        txbuf_.size() - used_ < max_payload_)
      return flush();
    return true;
  }

  // How often the lock was let go for the kernel so far: what was read under
  // it before then may have changed.
  std::uint64_t lock_releases() const { return releases_; }

  bool flush() {
    if (used_ == 0) return true;
    const bool ok = send(txbuf_.data(), used_, segment_);
    used_ = segment_ = count_ = 0;
    return ok;
  }

 private:
  bool send(const std::uint8_t* data, std::size_t size, std::size_t segment) {
    // Only the driver sends, parks and changes the peer's address, so the
    // batch keeps its place in the socket's order without the lock.
    ++releases_;
    lock_.unlock();
    const std::size_t sent = send_datagrams(sock_, dest_.to, dest_.to_len, data, size, segment);
    lock_.lock();
    if (sent == size) return true;
    park(sock_, dest_, data + sent, size - sent, segment);
    return false;
  }

  UdpSocket& sock_;
  Destination dest_;
  std::vector<std::uint8_t>& txbuf_;
  std::unique_lock<std::mutex>& lock_;
  std::size_t max_payload_;
  std::size_t path_max_payload_;
  std::size_t used_ = 0;
  std::size_t segment_ = 0;
  std::size_t count_ = 0;
  std::uint64_t releases_ = 0;
};

using OnDatagram = void (*)(void* ctx, const std::uint8_t* data, std::size_t len, const sockaddr_storage& from,
                            socklen_t fromlen);

// Reads what the socket holds, several datagrams per call into `rxbuf`
// (empty ones are dropped),
// handing each to `on_datagram(ctx, ...)` with `lock` (the endpoint's)
// held; it is let go for the reads themselves.
void receive_datagrams(UdpSocket& sock, std::vector<std::uint8_t>& rxbuf, std::unique_lock<std::mutex>& lock,
                       OnDatagram on_datagram, void* ctx);

}  // namespace platform::quic::transport
