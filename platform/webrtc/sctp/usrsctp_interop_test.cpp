// Our association against usrsctp in the same process: usrsctp's one-to-one
// socket over AF_CONN (usrsctp_init_nothreads, its timers run by hand), our
// association through the codec, both in virtual time. Messages of 1 to
// 65,536 bytes go each way; every one arrives once and whole, the ordered
// ones in order; then either side ends the association.
#include <gtest/gtest.h>
#include <usrsctp.h>

#include <deque>
#include <optional>
#include <vector>

#include "platform/webrtc/sctp/association.h"

namespace platform::webrtc::sctp {
namespace {

// usrsctp has one stack a process: set up once, each test its own socket.
struct UsrsctpWire {
  std::deque<Bytes> to_ours;
};
UsrsctpWire* g_usrsctp_wire = nullptr;
int g_usrsctp_end = 0;  // the AF_CONN address naming the pipe to us

int usrsctp_out(void* /*addr*/, void* buffer, size_t length, uint8_t /*tos*/, uint8_t /*set_df*/) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  if (g_usrsctp_wire != nullptr) g_usrsctp_wire->to_ours.emplace_back(p, p + length);
  return 0;
}

void usrsctp_once() {
  static bool done = false;
  if (done) return;
  done = true;
  usrsctp_init_nothreads(0, usrsctp_out, nullptr);
  // What data-channel stacks switch off: no AUTH, no ASCONF, no ECN.
  usrsctp_sysctl_set_sctp_auth_enable(0);
  usrsctp_sysctl_set_sctp_asconf_enable(0);
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_register_address(&g_usrsctp_end);
}

sockaddr_conn conn_addr() {
  sockaddr_conn c{};
  c.sconn_family = AF_CONN;
  c.sconn_port = htons(5000);
  c.sconn_addr = &g_usrsctp_end;
  return c;
}

Bytes interop_message(std::size_t n, std::uint32_t i) {
  Bytes b(n);
  for (std::size_t j = 0; j < n; ++j) b[j] = static_cast<std::uint8_t>(std::size_t{i} * 131 + j);
  return b;
}

std::size_t interop_size(std::uint32_t i) {
  return i == 0 ? 1 : i == 1 ? 65536 : 1 + (std::size_t{i} * 7919 + 13) % 65536;
}

struct UsrsctpPeer {
  struct socket* sock = nullptr;
  UsrsctpWire wire;
  Association ours;
  std::uint64_t now = 0;
  std::vector<Message> ours_got;
  std::vector<Bytes> theirs_got;
  Bytes partial;

  explicit UsrsctpPeer(std::uint32_t tag, std::optional<std::uint32_t> initial_tsn = std::nullopt)
      : ours(config(tag, initial_tsn), CookieSigner(Bytes(32, 7))) {
    usrsctp_once();
    g_usrsctp_wire = &wire;
  }
  ~UsrsctpPeer() {
    if (sock != nullptr) usrsctp_close(sock);
    for (int i = 0; i < 50; ++i) {
      pump();
      usrsctp_handle_timers(100);
    }
    g_usrsctp_wire = nullptr;
  }
  UsrsctpPeer(const UsrsctpPeer&) = delete;
  UsrsctpPeer& operator=(const UsrsctpPeer&) = delete;

  static AssociationConfig config(std::uint32_t tag, std::optional<std::uint32_t> initial_tsn) {
    AssociationConfig c;
    c.handshake.local_tag = tag;
    c.handshake.local_initial_tsn = initial_tsn.value_or(tag * 3);
    return c;
  }

  struct socket* make_socket() {
    struct socket* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    usrsctp_set_non_blocking(s, 1);
    int on = 1;
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
    int buf = 1 << 20;
    usrsctp_setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    usrsctp_setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    sockaddr_conn a = conn_addr();
    usrsctp_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
  }

  // Carries packets both ways until neither side has any; answers whether
  // any moved.
  bool pump() {
    bool moved = false;
    for (int round = 0; round < 100000; ++round) {
      bool any = false;
      for (const auto& p : ours.take_outgoing()) {
        auto wire_bytes = encode_packet(p);
        EXPECT_TRUE(wire_bytes);
        if (!wire_bytes) continue;
        EXPECT_LE(wire_bytes->size(), kMaxPacketSize);
        usrsctp_conninput(&g_usrsctp_end, wire_bytes->data(), wire_bytes->size(), 0);
        any = true;
      }
      while (!wire.to_ours.empty()) {
        Bytes d = std::move(wire.to_ours.front());
        wire.to_ours.pop_front();
        auto packet = decode_packet(d);
        EXPECT_TRUE(packet) << (packet ? "" : packet.error().message);
        if (packet) ours.handle(*packet, now);
        any = true;
      }
      if (!any) break;
      moved = true;
    }
    for (auto& m : ours.take_messages()) ours_got.push_back(std::move(m));
    return moved;
  }

  void read_theirs(struct socket* s) {
    std::vector<std::uint8_t> in(1 << 17);
    for (;;) {
      sctp_rcvinfo rcv{};
      socklen_t len = sizeof rcv;
      unsigned int type = 0;
      int flags = 0;
      auto n = usrsctp_recvv(s, in.data(), in.size(), nullptr, nullptr, &rcv, &len, &type, &flags);
      if (n <= 0) break;
      if ((flags & MSG_NOTIFICATION) != 0) continue;
      partial.insert(partial.end(), in.begin(), in.begin() + n);
      if ((flags & MSG_EOR) != 0) theirs_got.push_back(std::exchange(partial, {}));
    }
  }

  // Lets virtual time run when nothing moves (a delayed SACK, a timer).
  void idle() {
    now += 10;
    ours.on_timer(now);
    usrsctp_handle_timers(10);
  }
};

// usrsctp connecting alone, or both sides at once (crossing INITs); then
// messages each way, and the end by either side.
TEST(SctpUsrsctpInteropTest, MessagesBothWaysThenEitherSideEnds) {
  struct Case {
    const char* name;
    bool ours_connects;
    bool ours_ends;
    bool abort;
    std::uint32_t count;
    std::optional<std::uint32_t> initial_tsn;  // ours; from the tag without
  };
  // The long run starts our TSNs 5,000 short of 2^32: usrsctp acknowledges
  // them across the wrap to 0 (some 28 TSNs a message, so about message 180).
  const Case cases[] = {
      {"usrsctp connects, we shut down", false, true, false, 1000, 0xFFFFFFFFU - 4999},
      {"both connect, usrsctp shuts down", true, false, false, 300, std::nullopt},
      {"usrsctp connects, we abort", false, true, true, 300, std::nullopt},
      {"both connect, usrsctp aborts", true, false, true, 300, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t kCount = c.count;
    UsrsctpPeer p(0x5C7B0000U + static_cast<std::uint32_t>(&c - cases), c.initial_tsn);
    struct socket* s = p.make_socket();
    p.sock = s;
    if (c.ours_connects) ASSERT_TRUE(p.ours.connect(p.now));
    sockaddr_conn to = conn_addr();
    usrsctp_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
    for (int i = 0; i < 200 && p.ours.state() != AssociationState::established; ++i) {
      if (!p.pump()) p.idle();
    }
    ASSERT_EQ(p.ours.state(), AssociationState::established) << p.ours.failure();
    ASSERT_TRUE(p.ours.established()->peer_forward_tsn);

    std::uint32_t sent_ours = 0;
    std::uint32_t sent_theirs = 0;
    for (int guard = 0; guard < 2000000; ++guard) {
      while (sent_ours < kCount && p.ours.data()->queued_bytes() < (1U << 20)) {
        std::uint32_t i = sent_ours;
        ASSERT_TRUE(
            p.ours.send(static_cast<std::uint16_t>(i % 3), 53, interop_message(interop_size(i), i), false, p.now));
        ++sent_ours;
      }
      while (sent_theirs < kCount) {
        std::uint32_t i = sent_theirs;
        Bytes m = interop_message(interop_size(i) / 2 + 1, i + 7);
        sctp_sndinfo info{};
        info.snd_sid = static_cast<std::uint16_t>(i % 3);
        info.snd_ppid = htonl(53);
        if (usrsctp_sendv(s, m.data(), m.size(), nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0) < 0) break;
        ++sent_theirs;
      }
      bool moved = p.pump();
      p.read_theirs(s);
      if (p.ours_got.size() == kCount && p.theirs_got.size() == kCount) break;
      if (!moved) p.idle();
    }
    ASSERT_EQ(p.theirs_got.size(), kCount);
    ASSERT_EQ(p.ours_got.size(), kCount);
    // Per stream, in the order sent.
    std::vector<std::vector<std::uint32_t>> want(3);
    for (std::uint32_t i = 0; i < kCount; ++i) want[i % 3].push_back(i);
    std::vector<std::size_t> at(3, 0);
    for (const auto& m : p.ours_got) {
      ASSERT_LT(m.stream_id, 3U);
      std::uint32_t i = want[m.stream_id][at[m.stream_id]++];
      EXPECT_EQ(m.data, interop_message(interop_size(i) / 2 + 1, i + 7)) << "from usrsctp, message " << i;
    }
    // usrsctp's one-to-one socket hands us one byte stream of messages; its
    // order across our three streams follows arrival, so match by content.
    std::vector<bool> seen(kCount, false);
    for (const auto& b : p.theirs_got) {
      bool found = false;
      for (std::uint32_t i = 0; i < kCount && !found; ++i) {
        if (!seen[i] && b.size() == interop_size(i) && b == interop_message(interop_size(i), i)) {
          seen[i] = found = true;
        }
      }
      EXPECT_TRUE(found) << "a message usrsctp received of " << b.size() << " bytes is not one we sent";
    }
    EXPECT_EQ(p.ours.data()->discarded(), 0U) << p.ours.data()->last_discard();
    if (c.initial_tsn) EXPECT_LT(p.ours.data()->next_tsn(), *c.initial_tsn) << "our TSNs never wrapped";

    if (c.ours_ends) {
      if (c.abort) {
        p.ours.abort("test");
      } else {
        p.ours.shutdown(p.now);
      }
    } else if (c.abort) {
      linger l{.l_onoff = 1, .l_linger = 0};  // close with ABORT
      usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      usrsctp_close(s);
      p.sock = nullptr;
    } else {
      usrsctp_shutdown(s, SHUT_WR);
    }
    for (int i = 0; i < 2000 && !p.ours.terminal(); ++i) {
      if (!p.pump()) p.idle();
    }
    EXPECT_TRUE(p.ours.terminal());
    EXPECT_EQ(p.ours.state(), c.abort ? AssociationState::failed : AssociationState::closed) << p.ours.failure();
  }
}

}  // namespace
}  // namespace platform::webrtc::sctp
