#include "platform/webrtc/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/log/log.h"

namespace platform::webrtc {

namespace {

int system_sendmmsg(int fd, mmsghdr* msgs, unsigned count, int flags, void*) {
  return ::sendmmsg(fd, msgs, count, flags);
}

}  // namespace

UdpBatchSender::UdpBatchSender() : UdpBatchSender(&system_sendmmsg, nullptr) {}

UdpBatchSender::UdpBatchSender(SendMmsgFn fn, void* context) : fn_(fn), context_(context) {
  runs_.reserve(kMaxBatchMessages);
  msgs_.resize(kMaxBatchMessages);
  control_.resize(kMaxBatchMessages);
}

int UdpBatchSender::call(int fd, mmsghdr* msgs, unsigned count) { return fn_(fd, msgs, count, MSG_DONTWAIT, context_); }

void UdpBatchSender::plan(std::span<const platform::crypto::ByteView> datagrams, std::size_t from,
                          std::size_t single_until) {
  runs_.clear();
  std::size_t p = from;
  while (p < datagrams.size() && runs_.size() < kMaxBatchMessages) {
    Run run{.first = p, .count = 1, .segment = 0};
    const std::size_t size = datagrams[p].size();
    if (gso_ && p >= single_until && size > 0 && size <= kMaxRunBytes) {
      std::size_t total = size;
      std::size_t q = p + 1;
      // Equal sizes, then at most one shorter datagram to end the run.
      while (q < datagrams.size() && run.count < kMaxSegments && datagrams[q].size() == size &&
             total + size <= kMaxRunBytes) {
        total += size;
        ++run.count;
        ++q;
      }
      if (q < datagrams.size() && run.count < kMaxSegments && !datagrams[q].empty() && datagrams[q].size() < size &&
          total + datagrams[q].size() <= kMaxRunBytes) {
        ++run.count;
      }
      if (run.count > 1) run.segment = static_cast<std::uint16_t>(size);
    }
    runs_.push_back(run);
    p += run.count;
  }
}

BatchOutcome UdpBatchSender::send(int fd, const sockaddr* to, socklen_t to_len,
                                  std::span<const platform::crypto::ByteView> datagrams) {
  BatchOutcome out;
  std::size_t i = 0;
  std::size_t single_until = 0;  // a run refused for want of room is tried again datagram by datagram
  while (i < datagrams.size()) {
    plan(datagrams, i, single_until);
    std::size_t planned = 0;
    for (const Run& r : runs_) planned += r.count;
    iovs_.resize(planned);
    std::size_t iov = 0;
    for (std::size_t m = 0; m < runs_.size(); ++m) {
      const Run& r = runs_[m];
      msghdr& h = msgs_[m].msg_hdr;
      h = msghdr{};
      msgs_[m].msg_len = 0;
      h.msg_name = const_cast<sockaddr*>(to);
      h.msg_namelen = to_len;
      h.msg_iov = &iovs_[iov];
      h.msg_iovlen = r.count;
      for (std::size_t k = 0; k < r.count; ++k) {
        const platform::crypto::ByteView d = datagrams[r.first + k];
        iovs_[iov++] = iovec{const_cast<std::uint8_t*>(d.data()), d.size()};
      }
      if (r.segment != 0) {
        h.msg_control = control_[m].bytes;
        h.msg_controllen = sizeof control_[m].bytes;
        cmsghdr* cm = CMSG_FIRSTHDR(&h);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        std::memcpy(CMSG_DATA(cm), &r.segment, sizeof r.segment);
      }
    }
    const int n = call(fd, msgs_.data(), static_cast<unsigned>(runs_.size()));
    if (n > 0) {
      // The kernel stops at the first message it refuses; the next call
      // starts there and hears why.
      for (int m = 0; m < n && static_cast<std::size_t>(m) < runs_.size(); ++m) i += runs_[m].count;
      continue;
    }
    const int error = n == 0 ? EAGAIN : errno;
    const Run& first = runs_.front();
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (first.segment != 0) {
        single_until = first.first + first.count;
      } else {
        ++out.dropped;
        ++i;
      }
      continue;
    }
    if (error == EPERM || error == ENOBUFS) {
      // Refused on this host (an output rule of its firewall, a device
      // queue with no room): lost on the way, as far as the peer can tell.
      // A refused run is tried datagram by datagram, since a rule that drops
      // at random drops only some of them.
      if (first.segment != 0) {
        single_until = first.first + first.count;
      } else {
        ++out.dropped;
        ++out.refused;
        out.refusal = error;
        ++i;
      }
      continue;
    }
    if (first.segment != 0 && (error == EIO || error == EINVAL)) {
      // The device or route cannot segment (no checksum offload, a
      // tunnel, a datagram over the path's MTU): one datagram per message
      // from now on.
      gso_ = false;
      TAVRIC_INFO("webrtc::ice", "UDP segmentation offload refused by the kernel; sending datagrams one by one",
                  {"error", std::error_code(error, std::system_category()).message()});
      continue;
    }
    out.handled = i;
    out.error = error;
    return out;
  }
  out.handled = i;
  return out;
}

}  // namespace platform::webrtc
