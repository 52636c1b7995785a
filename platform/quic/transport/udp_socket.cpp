/*
 * Moves datagrams between memory and a UDP socket in batches. A batch goes to the kernel as one
 * segmented sendmsg while the socket's flag allows it; a refusal clears the flag, and sendmmsg
 * takes over from that same batch on. What a full socket leaves over is copied into the blocked
 * queue, which must be emptied before newer packets are sent if order is to hold. Reading lets go
 * of the caller's lock around each system call and delivers datagrams with it held.
 */
#include "platform/quic/transport/udp_socket.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "platform/log/log.h"

namespace platform::quic::transport {

// Reading the option is enough as a probe: a kernel without it fails the call, and the socket is
// left unchanged.
bool gso_available(int fd) {
  int segment = 0;
  socklen_t segment_len = sizeof segment;
  return ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &segment_len) == 0;
}

int request_receive_buffer(int fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) return 0;
  // Read back because setsockopt succeeds even when the kernel caps the size.
  int granted = 0;
  socklen_t len = sizeof granted;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) return 0;
  return granted;
}

std::size_t send_datagrams(UdpSocket& sock, const sockaddr_storage& to, socklen_t to_len, const std::uint8_t* data,
                           std::size_t size, std::size_t segment) {
  const int fd = sock.fd;
  // One datagram then has segment equal to size and skips the segmented path; the loop below also
  // needs a nonzero step to advance.
  if (segment == 0 || segment > size) segment = size;
  if (size > segment && sock.gso) {
    iovec iov{const_cast<std::uint8_t*>(data), size};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_storage*>(&to);
    msg.msg_namelen = to_len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg16 = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
    ssize_t n;
    do {
      n = ::sendmsg(fd, &msg, 0);
    } while (n < 0 && errno == EINTR);
    // A UDP send is all or nothing, so success covers the whole batch.
    if (n >= 0) return size;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    // Any other error drops the batch but reports it as sent, so callers do not park it.
    if (errno != EIO && errno != EINVAL) return size;
    // The device or route cannot segment (no checksum offload, a tunnel,
    // SO_NO_CHECK): one datagram per packet from now on.
    sock.gso = false;
    TAVRIC_INFO("platform::quic", "UDP segmentation offload refused by the kernel; sending datagrams one by one",
                {"error", std::error_code(errno, std::system_category()).message()});
  }
  std::size_t off = 0;
  while (off < size) {
    std::array<mmsghdr, kMaxBatchPackets> msgs{};
    std::array<iovec, kMaxBatchPackets> iovs{};
    unsigned count = 0;
    for (std::size_t o = off; o < size && count < kMaxBatchPackets; o += segment, ++count) {
      iovs[count] = iovec{const_cast<std::uint8_t*>(data) + o, std::min(segment, size - o)};
      auto& h = msgs[count].msg_hdr;
      h.msg_name = const_cast<sockaddr_storage*>(&to);
      h.msg_namelen = to_len;
      h.msg_iov = &iovs[count];
      h.msg_iovlen = 1;
    }
    const int n = ::sendmmsg(fd, msgs.data(), count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return off;
      // sendmmsg fails outright only when its first datagram does, so exactly one segment is
      // skipped.
      off = std::min(size, off + segment);  // this datagram is refused; the rest may go
      continue;
    }
    // With 3000 bytes in segments of 1200, three datagrams count as 3600; the cap brings that back
    // to 3000.
    off = std::min(size, off + static_cast<std::size_t>(n) * segment);
  }
  return size;
}

void park(UdpSocket& sock, Destination dest, const std::uint8_t* data, std::size_t size, std::size_t segment) {
  UdpSocket::Outgoing o;
  o.data.assign(data, data + size);
  o.segment = segment;
  o.to = dest.to;
  o.to_len = dest.to_len;
  sock.blocked.push_back(std::move(o));
}

bool send_blocked(UdpSocket& sock) {
  while (!sock.blocked.empty()) {
    auto& o = sock.blocked.front();
    const std::size_t sent = send_datagrams(sock, o.to, o.to_len, o.data.data(), o.data.size(), o.segment);
    if (sent < o.data.size()) {
      // A partial send ends on a segment boundary, so the remainder still splits into the same
      // packets.
      o.data.erase(o.data.begin(), o.data.begin() + static_cast<std::ptrdiff_t>(sent));
      return false;
    }
    sock.blocked.pop_front();
  }
  return true;
}

bool send_packet(UdpSocket& sock, Destination dest, const std::uint8_t* data, std::size_t len) {
  if (send_datagrams(sock, dest.to, dest.to_len, data, len, 0) == len) return true;
  park(sock, dest, data, len, 0);
  return false;
}

void receive_datagrams(UdpSocket& sock, std::vector<std::uint8_t>& rxbuf, std::unique_lock<std::mutex>& lock,
                       OnDatagram on_datagram, void* ctx) {
  if (rxbuf.empty()) rxbuf.resize(kReadBatch * kMaxDatagram);
  std::array<mmsghdr, kReadBatch> msgs;
  std::array<iovec, kReadBatch> iovs;
  std::array<sockaddr_storage, kReadBatch> from;
  // At most 128 rounds of 8 datagrams, so a steady flood cannot keep the driver here; an
  // interrupted read uses up a round too.
  for (int budget = 0; budget < 1024 / static_cast<int>(kReadBatch); ++budget) {
    for (std::size_t i = 0; i < kReadBatch; ++i) {
      iovs[i] = iovec{rxbuf.data() + i * kMaxDatagram, kMaxDatagram};
      // Reset each round, as the kernel overwrites the lengths, including msg_namelen.
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    lock.unlock();
    const int n = ::recvmmsg(sock.fd, msgs.data(), kReadBatch, 0, nullptr);
    // Saved before relocking, which may change errno.
    const int error = errno;
    lock.lock();
    if (n < 0) {
      if (error == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      // An empty datagram carries no packet, and ngtcp2 asserts on one.
      if (msgs[i].msg_len == 0) continue;
      on_datagram(ctx, static_cast<const std::uint8_t*>(iovs[i].iov_base), msgs[i].msg_len, from[i],
                  msgs[i].msg_hdr.msg_namelen);
    }
    if (static_cast<std::size_t>(n) < kReadBatch) return;  // drained
  }
}

}  // namespace platform::quic::transport
