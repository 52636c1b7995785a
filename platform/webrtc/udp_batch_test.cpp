#include "platform/webrtc/udp_batch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace platform::webrtc {
namespace {

using platform::crypto::Bytes;
using platform::crypto::ByteView;

// A kernel that does what it is told, call by call: accept the first
// `accept` messages of a call (all when negative), then refuse the next with
// `error` (none: the call just ends short). What it accepts it cuts into
// datagrams the way UDP segmentation does.
struct FakeKernel {
  struct Answer {
    int accept = -1;
    int error = 0;
  };
  std::deque<Answer> script;  // the calls after the script's end accept everything
  std::vector<Bytes> wire;    // the datagrams that left, in order
  std::vector<std::size_t> call_sizes;
  std::size_t segmented_messages = 0;

  static int call(int, mmsghdr* msgs, unsigned count, int flags, void* context) {
    auto& k = *static_cast<FakeKernel*>(context);
    EXPECT_TRUE(flags & MSG_DONTWAIT);
    k.call_sizes.push_back(count);
    Answer a;
    if (!k.script.empty()) {
      a = k.script.front();
      k.script.pop_front();
    }
    const unsigned accept = a.accept < 0 ? count : std::min<unsigned>(count, static_cast<unsigned>(a.accept));
    for (unsigned m = 0; m < accept; ++m) k.take(msgs[m].msg_hdr);
    if (accept == count || a.error == 0) return static_cast<int>(accept);
    if (accept > 0) return static_cast<int>(accept);  // the error waits for the next call
    errno = a.error;
    return -1;
  }

  void take(const msghdr& h) {
    Bytes all;
    for (std::size_t i = 0; i < h.msg_iovlen; ++i) {
      const auto* p = static_cast<const std::uint8_t*>(h.msg_iov[i].iov_base);
      all.insert(all.end(), p, p + h.msg_iov[i].iov_len);
    }
    std::size_t segment = 0;
    for (const cmsghdr* cm = CMSG_FIRSTHDR(&h); cm;
         cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(cm))) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_SEGMENT) {
        std::uint16_t s = 0;
        std::memcpy(&s, CMSG_DATA(cm), sizeof s);
        segment = s;
      }
    }
    if (segment == 0) {
      EXPECT_EQ(h.msg_iovlen, 1u) << "an unsegmented message is one datagram";
      wire.push_back(std::move(all));
      return;
    }
    ++segmented_messages;
    EXPECT_LE(all.size(), UdpBatchSender::kMaxRunBytes);
    EXPECT_LE((all.size() + segment - 1) / segment, UdpBatchSender::kMaxSegments);
    // Every iovec but the last is exactly one segment: that is what makes
    // the kernel's cut the same as the datagrams handed in.
    for (std::size_t i = 0; i + 1 < h.msg_iovlen; ++i) EXPECT_EQ(h.msg_iov[i].iov_len, segment);
    EXPECT_LE(h.msg_iov[h.msg_iovlen - 1].iov_len, segment);
    for (std::size_t o = 0; o < all.size(); o += segment) {
      wire.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(o),
                        all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), o + segment)));
    }
  }
};

// Datagrams of the given sizes, each filled with its own index so that a
// swap or a repeat shows.
std::vector<Bytes> datagrams(const std::vector<std::size_t>& sizes) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Bytes d(sizes[i]);
    for (std::size_t b = 0; b < d.size(); ++b) d[b] = static_cast<std::uint8_t>(i * 31 + b);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<ByteView> views(const std::vector<Bytes>& ds) { return {ds.begin(), ds.end()}; }

std::vector<std::size_t> repeat(std::size_t n, std::size_t size) { return std::vector<std::size_t>(n, size); }

std::vector<std::size_t> concat(std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

BatchOutcome send_with(UdpBatchSender& s, const std::vector<Bytes>& ds) {
  const sockaddr_in to = loopback(9);
  const auto v = views(ds);
  return s.send(3, reinterpret_cast<const sockaddr*>(&to), sizeof to, v);
}

// Whatever the sizes, what leaves is what came in, datagram for datagram,
// in as few system calls and messages as the limits allow.
TEST(UdpBatchSender, SendsEveryDatagramOnceInOrderWithItsSize) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t calls;      // system calls
    std::size_t segmented;  // messages cut by the kernel
    std::size_t messages;   // messages in the first call
  };
  const std::vector<Case> cases = {
      {"one", {1200}, 1, 0, 1},
      {"equal sizes make one message", repeat(10, 1200), 1, 1, 1},
      {"a shorter last joins the run", concat(repeat(5, 1200), {300}), 1, 1, 1},
      {"a longer one starts a new run", concat(repeat(3, 800), repeat(3, 1200)), 1, 2, 2},
      {"varied sizes go one to a message", {100, 200, 300, 400}, 1, 0, 4},
      {"two shorter after a run: the second alone", concat(repeat(4, 1000), {500, 500}), 1, 1, 2},
      {"segments per message are capped", repeat(UdpBatchSender::kMaxSegments + 3, 100), 1, 2, 2},
      {"bytes per message are capped", repeat(60, 1400), 1, 2, 2},
      {"an empty datagram goes alone", {1200, 1200, 0, 1200, 1200}, 1, 2, 3},
      {"more messages than one call takes", concat(repeat(UdpBatchSender::kMaxBatchMessages, 0), {7, 8}), 2, 0,
       UdpBatchSender::kMaxBatchMessages},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKernel k;
    UdpBatchSender s(&FakeKernel::call, &k);
    const auto ds = datagrams(c.sizes);
    const BatchOutcome out = send_with(s, ds);
    EXPECT_EQ(out.handled, ds.size());
    EXPECT_EQ(out.dropped, 0u);
    EXPECT_EQ(out.error, 0);
    EXPECT_EQ(k.wire, ds);
    EXPECT_EQ(k.call_sizes.size(), c.calls);
    EXPECT_EQ(k.segmented_messages, c.segmented);
    ASSERT_FALSE(k.call_sizes.empty());
    EXPECT_EQ(k.call_sizes.front(), c.messages);
  }
}

// The kernel's answers a batching layer can get wrong: a call cut short, no
// room for a datagram or a whole run, a device that cannot segment, an
// interrupted call, a hard error in the middle.
TEST(UdpBatchSender, KernelAnswersLoseNothingAndRepeatNothing) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::vector<FakeKernel::Answer> script;
    std::vector<std::size_t> dropped;  // indexes of datagrams that must not leave
    std::size_t handled;
    int error;
    bool segmentation_after;
  };
  const std::vector<Case> cases = {
      {"a call cut short goes on from where it stopped", {100, 200, 300, 400, 500}, {{2, 0}, {1, 0}}, {}, 5, 0, true},
      {"no room for one datagram drops that one only", {100, 200, 300}, {{1, EAGAIN}, {0, EAGAIN}}, {1}, 3, 0, true},
      {"no room for a run: its datagrams tried one by one",
       concat(repeat(4, 1000), {100}),
       {{0, EAGAIN}, {2, EAGAIN}, {0, EAGAIN}},
       {2},
       5,
       0,
       true},
      {"segmentation refused: sent one by one from then on", repeat(6, 900), {{0, EIO}}, {}, 6, 0, false},
      {"segmentation invalid for the route: the same",
       concat({50}, repeat(3, 900)),
       {{1, EINVAL}, {0, EINVAL}},
       {},
       4,
       0,
       false},
      {"an interrupted call is made again", {100, 200}, {{0, EINTR}}, {}, 2, 0, true},
      {"a hard error stops at the datagram refused",
       {100, 200, 300, 400},
       {{2, ENETUNREACH}, {0, ENETUNREACH}},
       {},
       2,
       ENETUNREACH,
       true},
      {"a hard error on the first", {100, 200}, {{0, ENETUNREACH}}, {}, 0, ENETUNREACH, true},
      {"refused by this host's firewall: that datagram is lost, the rest go",
       {100, 200, 300},
       {{1, EPERM}, {0, EPERM}},
       {1},
       3,
       0,
       true},
      {"a refused run is tried one by one and loses only what is refused",
       concat(repeat(4, 1000), {100}),
       {{0, EPERM}, {1, ENOBUFS}, {0, ENOBUFS}},
       {1},
       5,
       0,
       true},
      {"EINVAL on a single datagram is not about segmentation", {100, 200}, {{0, EINVAL}}, {}, 0, EINVAL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKernel k;
    k.script.assign(c.script.begin(), c.script.end());
    UdpBatchSender s(&FakeKernel::call, &k);
    const auto ds = datagrams(c.sizes);
    const BatchOutcome out = send_with(s, ds);
    EXPECT_EQ(out.handled, c.handled);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.dropped, c.dropped.size());
    EXPECT_EQ(s.segmentation(), c.segmentation_after);
    std::vector<Bytes> expected;
    for (std::size_t i = 0; i < c.handled; ++i) {
      if (std::find(c.dropped.begin(), c.dropped.end(), i) == c.dropped.end()) expected.push_back(ds[i]);
    }
    EXPECT_EQ(k.wire, expected);
  }
}

// With segmentation off nothing is cut: one datagram per message.
TEST(UdpBatchSender, WithoutSegmentationEveryDatagramIsItsOwnMessage) {
  FakeKernel k;
  UdpBatchSender s(&FakeKernel::call, &k);
  s.set_segmentation(false);
  const auto ds = datagrams(repeat(10, 1200));
  EXPECT_EQ(send_with(s, ds).handled, ds.size());
  EXPECT_EQ(k.segmented_messages, 0u);
  ASSERT_EQ(k.call_sizes.size(), 1u);
  EXPECT_EQ(k.call_sizes[0], 10u);
  EXPECT_EQ(k.wire, ds);
}

// The real kernel on loopback: what the peer reads is what was sent, in
// order, whether the kernel segments or the sender falls back.
TEST(UdpBatchSender, LoopbackPeerReadsTheSameDatagrams) {
  const int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  int buf = 8 << 20;
  (void)::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  // Only so that a lost datagram fails the test instead of hanging it.
  const timeval wait{.tv_sec = 10, .tv_usec = 0};
  (void)::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in addr = loopback(0);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  std::vector<std::size_t> sizes;
  for (int round = 0; round < 8; ++round) {
    sizes = concat(sizes, repeat(12, 1180));
    sizes = concat(sizes, {640, 77, 1180, 1180, 9});
  }
  const auto ds = datagrams(sizes);
  UdpBatchSender s;
  const auto v = views(ds);
  const BatchOutcome out = s.send(tx, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, v);
  EXPECT_EQ(out.error, 0);
  EXPECT_EQ(out.handled, ds.size());
  EXPECT_EQ(out.dropped, 0u);

  std::vector<Bytes> got;
  Bytes b(2048);
  for (std::size_t i = 0; i < ds.size(); ++i) {
    const ssize_t n = ::recv(rx, b.data(), b.size(), 0);
    if (n < 0) break;
    got.emplace_back(b.begin(), b.begin() + n);
  }
  EXPECT_EQ(got, ds);
  ::close(rx);
  ::close(tx);
}

}  // namespace
}  // namespace platform::webrtc
