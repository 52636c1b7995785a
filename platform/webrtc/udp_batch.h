// Several datagrams to one peer in as few system calls as the kernel allows:
// one sendmmsg for up to kMaxBatchMessages messages, and within a message a
// run of equal-sized datagrams (the last of a run may be shorter) handed over
// at once with UDP segmentation offload, which the kernel cuts back into the
// same datagrams. What leaves the socket is what one send per datagram would
// have sent, in the same order and sizes.
//
// Every datagram gets one try. One the socket has no room for (EAGAIN) is
// dropped and counted, as a full link drops it, and the next one is tried; a
// run refused for want of room is tried again one datagram at a time, so no
// more is dropped than single sends would have dropped. A datagram the host
// itself refuses (EPERM from a firewall's output rule, ENOBUFS from a full
// device queue) is dropped and counted the same way, as lost on the way: the
// protocols above repair it. Another error stops the batch at the datagram
// it refused.
//
//   UdpBatchSender sender;
//   BatchOutcome out = sender.send(fd, to, to_len, views);
//   if (out.error) fail(out.error, views[out.handled]);  // the rest untried
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/crypto/bytes.h"

namespace platform::webrtc {

struct BatchOutcome {
  // Datagrams dealt with, sent or dropped, from the first: all of them
  // unless `error` stopped the batch at datagram `handled`.
  std::size_t handled = 0;
  std::size_t dropped = 0;  // of those, refused for want of room or by the host
  std::size_t refused = 0;  // of the dropped, refused by the host (EPERM, ENOBUFS)
  int refusal = 0;          // errno of the last of those
  int error = 0;            // errno of the datagram that stopped the batch
};

// The system call, replaceable so that tests can refuse, cut short or fail
// sends the way a kernel does.
using SendMmsgFn = int (*)(int fd, mmsghdr* msgs, unsigned count, int flags, void* context);

class UdpBatchSender {
 public:
  static constexpr std::size_t kMaxBatchMessages = 64;
  static constexpr std::size_t kMaxSegments = 64;                      // the kernel's UDP_MAX_SEGMENTS
  static constexpr std::size_t kMaxRunBytes = std::size_t{60} * 1024;  // under an IPv4 datagram's 65507

  UdpBatchSender();
  UdpBatchSender(SendMmsgFn fn, void* context);

  BatchOutcome send(int fd, const sockaddr* to, socklen_t to_len,
                    std::span<const platform::crypto::ByteView> datagrams);

  // False once the kernel refused segmentation (a device or route without
  // it): single datagrams from then on.
  bool segmentation() const noexcept { return gso_; }
  void set_segmentation(bool on) noexcept { gso_ = on; }

 private:
  struct Run {
    std::size_t first = 0, count = 0;
    std::uint16_t segment = 0;  // 0: one datagram, no segmentation
  };
  // Cuts datagrams[from..] into runs; at most kMaxBatchMessages.
  // Runs that start before `single_until` are single datagrams.
  void plan(std::span<const platform::crypto::ByteView> datagrams, std::size_t from, std::size_t single_until);
  int call(int fd, mmsghdr* msgs, unsigned count);

  SendMmsgFn fn_;
  void* context_;
  bool gso_ = true;
  std::vector<Run> runs_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  struct alignas(cmsghdr) Control {
    char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
  };
  std::vector<Control> control_;  // one per message
};

}  // namespace platform::webrtc
