/*
 * Runs two data-channel endpoints against each other through the DTLS and SCTP transports, with
 * in-memory queues in place of a network. start_ends builds the layers from the bottom up, record
 * files each message and close in an Inbox, and wait_for suspends a test until a condition on the
 * inboxes holds. Handlers capture the inboxes by reference, so an Inbox must live as long as its
 * channels can still call them.
 */
#include "platform/webrtc/datachannel/sctp_channels.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <set>

#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/certificate.h"

namespace platform::webrtc::datachannel {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Delivers datagrams by queueing a copy for the other end, whose DtlsTransport reads that queue as
// its input.
class MemoryLink : public DatagramLink {
 public:
  explicit MemoryLink(rt::mpsc::UnboundedSender<Bytes> peer) : peer_(std::move(peer)) {}
  // Answers success even when the queue no longer takes anything, as a datagram sender is not told
  // of a loss.
  Result<void> send(ByteView d) override {
    (void)peer_.send(Bytes(d.begin(), d.end()));
    return {};
  }

 private:
  rt::mpsc::UnboundedSender<Bytes> peer_;
};

// Two associations over DTLS in memory, the channels of each over it: `a`
// the DTLS client (even ids), `b` the server (odd ids).
struct Ends {
  // Declared from the lowest layer up, because members are destroyed in reverse: the channels go
  // before the SctpTransport they read, and that goes before the DtlsTransport under it.
  std::unique_ptr<DtlsTransport> dtls_a, dtls_b;
  std::unique_ptr<sctp::SctpTransport> sctp_a, sctp_b;
  std::unique_ptr<SctpChannels> a, b;
};

// `b_max_message`: the longest message b reassembles (its a=max-message-size).
Ends start_ends(std::size_t b_max_message = sctp::DataPathConfig{}.max_message_size) {
  Ends e;
  // Both certificates are made first, since each side's configuration needs the fingerprint of the
  // other's.
  auto ca = *DtlsCertificate::generate();
  auto cb = *DtlsCertificate::generate();
  // Each link sends into the queue the other end reads: the link of a holds to_b, and the link of
  // b holds to_a.
  auto [to_a, a_in] = rt::mpsc::unbounded_channel<Bytes>();
  auto [to_b, b_in] = rt::mpsc::unbounded_channel<Bytes>();
  e.dtls_a = std::move(*DtlsTransport::start(
      {.dtls = {.role = DtlsRole::client, .certificate = ca, .remote_fingerprint = cb->fingerprint()}},
      std::make_shared<MemoryLink>(to_b), std::move(a_in)));
  e.dtls_b = std::move(*DtlsTransport::start(
      {.dtls = {.role = DtlsRole::server, .certificate = cb, .remote_fingerprint = ca->fingerprint()}},
      std::make_shared<MemoryLink>(to_a), std::move(b_in)));
  e.sctp_a = std::move(*sctp::SctpTransport::start({.active = true}, *e.dtls_a));
  sctp::SctpTransportConfig b_config{.active = false};
  // Only b gets the limit. The configuration of a is left as it was, so a can send a message that
  // b will not take.
  b_config.association.data.max_message_size = b_max_message;
  e.sctp_b = std::move(*sctp::SctpTransport::start(b_config, *e.dtls_b));
  e.a = SctpChannels::start(*e.sctp_a, {.dtls_role = DtlsRole::client});
  e.b = SctpChannels::start(*e.sctp_b, {.dtls_role = DtlsRole::server});
  return e;
}

// Bytes counting up from seed * 31, modulo 256, so that content out of place usually shows in a
// comparison. pattern(3, 2) is 62, 63, 64.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(std::size_t{seed} * 31 + i);
  return b;
}

// Everything a side received, by channel label.
struct Inbox {
  std::map<std::string, std::vector<DataChannelMessage>> by_label;
  // Counted rather than flagged, so a second on_close for the same label would show as 2.
  std::map<std::string, int> closes;
  rt::Notify changed;
};

// Installs the handlers that file what ch receives. The message handler holds the channel weakly,
// because a shared_ptr kept in the channel's own handler would be a cycle and the channel would
// never be freed.
void record(const std::shared_ptr<DataChannel>& ch, Inbox& inbox, bool echo) {
  std::weak_ptr<DataChannel> weak = ch;
  std::string label = ch->label();
  ch->on_message([&inbox, weak, label, echo](DataChannelMessage m) {
    if (auto c = weak.lock(); c && echo) {
      // The handler is no coroutine and cannot await the send, so the echo runs as a detached
      // task. Text goes back as text and binary as binary. It has to read m before the move below
      // empties it.
      rt::spawn(m.is_string ? c->send_text(std::string(m.bytes.begin(), m.bytes.end())) : c->send(m.bytes)).detach();
    }
    inbox.by_label[label].push_back(std::move(m));
    inbox.changed.notify_waiters();
  });
  ch->on_close([&inbox, label] {
    ++inbox.closes[label];
    inbox.changed.notify_waiters();
  });
}

// Returns true once done() holds, or false after 60 seconds on the runtime's clock. done() is
// called many times, so it must be cheap and repeatable.
rt::Task<bool> wait_for(Inbox& inbox, const std::function<bool()>& done) {
  auto deadline = rt::now() + 60s;
  while (!done()) {
    auto n = inbox.changed.notified();
    // Registers for the notification before testing once more. A change that came between the test
    // and the wait would otherwise wake nobody.
    n.enable();
    if (done()) break;
    // The tick retests every 100 ms without a notification. It lets the deadline be noticed when
    // nothing arrives, and it covers a condition that also reads another inbox, as the first
    // test's does: it waits on at_a but looks at at_b too.
    rt::Sleep tick(rt::now() + 100ms);
    co_await rt::select_biased(n, tick);
    if (rt::now() > deadline) co_return false;
  }
  co_return true;
}

// What the far end announced is what this end asked for.
void expect_same(const DataChannel& seen, const DataChannel& mine, const std::string& label,
                 const DataChannelInit& init) {
  SCOPED_TRACE(label);
  EXPECT_EQ(seen.label(), label);
  EXPECT_EQ(seen.protocol(), init.protocol);
  EXPECT_EQ(seen.id(), mine.id());
  EXPECT_EQ(seen.ordered(), init.ordered);
  EXPECT_EQ(seen.max_retransmits(), init.max_retransmits);
  EXPECT_EQ(seen.max_packet_lifetime(), init.max_packet_lifetime);
}

// 0 is the empty message, which has payload identifiers of its own. 65540 is past the largest
// 16-bit value, so a length kept in 16 bits would come out as 4.
constexpr std::array<std::size_t, 4> kSizes = {0, 1, 16384, 65540};

// The kinds of channel the viewer and the host open, each opened by either
// end, carry text and binary messages of 0, 1, 16,384 and 65,540 bytes both
// ways; the pre-negotiated one without DCEP. Then each end closes one: both
// ends reach closed, on_close fires once each side, and the id is free
// again afterwards.
TEST(SctpChannelsTest, ChannelsOfEveryKindOpenBothWaysCarryMessagesAndClose) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  // The body is a coroutine, so gtest's ASSERT macros, which use a plain return, would not compile
  // here. Checks use EXPECT and ADD_FAILURE, and the code after a failed one still runs.
  runtime.block_on([]() -> rt::Task<void> {
    Ends e = start_ends();
    Inbox at_a, at_b;
    std::vector<std::shared_ptr<DataChannel>> seen_by_a, seen_by_b;
    e.a->registry().on_data_channel([&](const std::shared_ptr<DataChannel>& ch) {
      seen_by_a.push_back(ch);
      record(ch, at_a, /*echo=*/true);
    });
    e.b->registry().on_data_channel([&](const std::shared_ptr<DataChannel>& ch) {
      seen_by_b.push_back(ch);
      record(ch, at_b, /*echo=*/true);
    });
    // Both ends create this channel themselves with the same id. Nothing announces it, so it must
    // not appear in seen_by_a or seen_by_b, whose sizes are checked below.
    DataChannelInit sources{.negotiated_id = 0};
    auto src_a = *e.a->registry().create_data_channel("sources", sources);
    auto src_b = *e.b->registry().create_data_channel("sources", sources);
    // Only the far end of a channel echoes. If both ends did, a message would bounce between them
    // without end.
    record(src_a, at_a, false);
    record(src_b, at_b, true);
    // The order matters further down: index 0 is the channel that a closes and index 1 the one
    // that b closes.
    std::vector<std::pair<std::string, DataChannelInit>> kinds = {
        {"control", {}},
        {"unordered", {.ordered = false}},
        {"rexmit-0", {.ordered = false, .max_retransmits = 0}},
        {"video-0", {.ordered = false, .max_packet_lifetime = 1000, .protocol = "tavric-dc-chunks-v2"}},
    };
    std::vector<std::shared_ptr<DataChannel>> from_a, from_b;
    for (const auto& [label, init] : kinds) {
      // The prefix tells which end opened the channel, and the checks below choose the inbox by
      // it. A label without "b:", such as "sources", counts as a's.
      from_a.push_back(*e.a->registry().create_data_channel("a:" + label, init));
      from_b.push_back(*e.b->registry().create_data_channel("b:" + label, init));
    }
    for (auto& ch : from_a) {
      record(ch, at_a, false);
      if (!(co_await ch->opened())) ADD_FAILURE() << ch->label() << " did not open";
    }
    for (auto& ch : from_b) {
      record(ch, at_b, false);
      if (!(co_await ch->opened())) ADD_FAILURE() << ch->label() << " did not open";
    }
    if (!(co_await src_a->opened())) ADD_FAILURE() << "sources did not open";
    EXPECT_EQ(seen_by_a.size(), kinds.size());
    EXPECT_EQ(seen_by_b.size(), kinds.size());
    // A failed EXPECT above does not stop the test, so the extra bounds keep a short list from
    // being read past its end. Pairing by index relies on channels being announced in the order
    // they were created.
    for (std::size_t i = 0; i < kinds.size() && i < seen_by_b.size() && i < seen_by_a.size(); ++i) {
      const auto& init = kinds[i].second;
      expect_same(*seen_by_b[i], *from_a[i], "a:" + kinds[i].first, init);
      expect_same(*seen_by_a[i], *from_b[i], "b:" + kinds[i].first, init);
      EXPECT_EQ(from_a[i]->id() % 2, 0);
      EXPECT_EQ(from_b[i]->id() % 2, 1);
    }
    // Every channel of ours sends each size as text and as binary; the far
    // end echoes it back.
    std::vector<std::shared_ptr<DataChannel>> senders = from_a;
    senders.insert(senders.end(), from_b.begin(), from_b.end());
    senders.push_back(src_a);
    for (auto& ch : senders) {
      for (std::size_t n : kSizes) {
        // The seed is the size cut to one byte: 16384 gives 0 and 65540 gives 4.
        Bytes body = pattern(n, static_cast<std::uint8_t>(n));
        auto bin = co_await ch->send(body);
        auto txt = co_await ch->send_text(std::string(n, 't'));
        if (!bin || !txt) ADD_FAILURE() << ch->label() << " refused a send of " << n;
      }
    }
    // Four sizes, each sent as text and as binary, make 8 echoes per channel.
    std::size_t expected = 2 * kSizes.size();
    bool all = co_await wait_for(at_a, [&] {
      for (auto& ch : senders) {
        Inbox& mine = ch->label().starts_with("b:") ? at_b : at_a;
        // The map's operator[] adds an empty list for a label that has received nothing yet, so it
        // simply counts as 0.
        if (mine.by_label[ch->label()].size() < expected) return false;
      }
      return true;
    });
    EXPECT_TRUE(all);
    for (auto& ch : senders) {
      SCOPED_TRACE(ch->label());
      Inbox& mine = ch->label().starts_with("b:") ? at_b : at_a;
      auto echoed = mine.by_label[ch->label()];
      EXPECT_EQ(echoed.size(), expected);
      // Unordered ones may cross; every message comes back whole, once.
      std::multiset<std::pair<bool, Bytes>> want, got;
      // The text flag is part of each entry; without it the empty text and the empty binary
      // message would be equal.
      for (std::size_t n : kSizes) {
        want.insert({false, pattern(n, static_cast<std::uint8_t>(n))});
        std::string t(n, 't');
        want.insert({true, Bytes(t.begin(), t.end())});
      }
      for (auto& m : echoed) got.insert({m.is_string, m.bytes});
      EXPECT_TRUE(want == got);
    }

    // a closes its "control"; b closes its "unordered" (seen by a).
    auto control = from_a[0];
    // Kept to compare with the id of "again", which is created once both ends have closed this
    // channel.
    std::uint16_t freed = control->id();
    EXPECT_TRUE(control->close());
    // close() only begins the closing. The channel is expected to stay in this state until the
    // other end has played its part.
    EXPECT_EQ(control->ready_state(), ReadyState::closing);
    EXPECT_TRUE(from_b[1]->close());
    // The two ends of a channel may finish at different moments, so all four are awaited before
    // the close counts are read.
    co_await control->closed();
    co_await seen_by_b[0]->closed();
    co_await from_b[1]->closed();
    co_await seen_by_a[1]->closed();
    EXPECT_EQ(at_a.closes["a:control"], 1);
    EXPECT_EQ(at_b.closes["a:control"], 1);
    EXPECT_EQ(at_b.closes["b:unordered"], 1);
    EXPECT_EQ(at_a.closes["b:unordered"], 1);
    EXPECT_EQ(from_a[1]->ready_state(), ReadyState::open);  // the others live on
    auto reopened = *e.a->registry().create_data_channel("again", {});
    EXPECT_EQ(reopened->id(), freed);
    record(reopened, at_a, false);
    auto opened = co_await reopened->opened();
    EXPECT_TRUE(opened.has_value());
    auto hello = co_await reopened->send_text(std::string("hello"));
    EXPECT_TRUE(hello.has_value());
    bool back = co_await wait_for(at_a, [&] { return at_a.by_label["again"].size() == 1; });
    EXPECT_TRUE(back);

    // The association ends: every channel closes.
    e.sctp_a->abort("test over");
    // Waiting for both sides also lets the remaining on_close handlers run while the inboxes they
    // write to still exist.
    co_await e.a->ended();
    co_await e.b->ended();
    EXPECT_EQ(from_a[1]->ready_state(), ReadyState::closed);
    EXPECT_EQ(seen_by_b[1]->ready_state(), ReadyState::closed);
    EXPECT_EQ(src_b->ready_state(), ReadyState::closed);
  }());
}

// A message longer than the receiver takes never reaches its channel's
// message handler: the association drops it, and the channel's oversized
// handler hears of it, with more than the limit, once for the message. The
// channel carries on, and a channel without the handler only drops it.
TEST(SctpChannelsTest, AMessagePastTheReceiversLimitReachesTheOversizedHandler) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    constexpr std::size_t kLimit = 100000;
    Ends e = start_ends(kLimit);
    Inbox at_b;
    std::vector<std::size_t> oversized;
    std::vector<std::shared_ptr<DataChannel>> seen;
    e.b->registry().on_data_channel([&](const std::shared_ptr<DataChannel>& ch) {
      seen.push_back(ch);
      record(ch, at_b, false);
      if (ch->label() == "told") {
        // Installed while the channel is being announced. The far end sends only after opened()
        // has completed, so the handler is in place before the long message.
        ch->on_oversized([&](std::size_t bytes) {
          oversized.push_back(bytes);
          at_b.changed.notify_waiters();
        });
      }
    });
    auto told = *e.a->registry().create_data_channel("told", {});
    auto untold = *e.a->registry().create_data_channel("untold", {});
    if (!(co_await told->opened()) || !(co_await untold->opened())) {
      ADD_FAILURE() << "the channels did not open";
      co_return;
    }
    // The dropped message leaves no entry in the Inbox, so the short one sent after it is what the
    // wait below can look for. Its arrival also shows that the channel still works.
    for (const auto& ch : {told, untold}) {
      if (!(co_await ch->send(pattern(kLimit + 1, 1)))) ADD_FAILURE() << ch->label() << " refused the long send";
      if (!(co_await ch->send(pattern(3, 2)))) ADD_FAILURE() << ch->label() << " refused the short send";
    }
    const bool arrived = co_await wait_for(
        at_b, [&] { return at_b.by_label["told"].size() == 1 && at_b.by_label["untold"].size() == 1; });
    EXPECT_TRUE(arrived);
    // Had the long message been delivered, it would stand first in the list instead of these three
    // bytes.
    EXPECT_EQ(at_b.by_label["told"].front().bytes, pattern(3, 2));
    EXPECT_EQ(at_b.by_label["untold"].front().bytes, pattern(3, 2));
    EXPECT_EQ(oversized.size(), 1U);
    if (!oversized.empty()) EXPECT_GT(oversized.front(), kLimit);
    // Refusing the message must not end the association either.
    EXPECT_EQ(e.sctp_b->stats().state, sctp::AssociationState::established);
    for (const auto& ch : seen) EXPECT_EQ(ch->ready_state(), ReadyState::open) << ch->label();
    e.sctp_a->abort("test over");
    co_await e.a->ended();
    co_await e.b->ended();
  }());
}

}  // namespace
}  // namespace platform::webrtc::datachannel
