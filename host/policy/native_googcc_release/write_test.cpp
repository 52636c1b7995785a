// Physical writes of released emissions through the session's bracketed
// writer chain: the answers, the lines the controller hears, the class of
// each write and the packets that go back to waiting.
#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <variant>

#include "googcc/src/session_test_support.h"
#include "host/policy/native_googcc_release/testing/harness.h"
#include "platform/env/env.h"

namespace tavric_host::native_googcc_release {
namespace {

namespace gs = tavric_googcc::session;
using platform::runtime::Task;
using tavric_googcc::Emission;
using tavric_googcc::Response;
using testing::Chain;
using testing::run;

// A scripted controller: each "T" releases the next batch, each "S" is
// accepted unless the test said otherwise.
struct Controller {
  // Guards both queues below: the script callback pops from them while it answers a line, and
  // release() pushes from the test body.
  std::mutex mutex;
  std::deque<std::vector<Emission>> releases;
  std::deque<bool> starts;
  // The callback captures this, so the controller must stay where it was built; the mutex member
  // already makes it neither copyable nor movable.
  std::shared_ptr<gs::testing::Script> script = std::make_shared<gs::testing::Script>(
      [this](const std::string& line, std::uint64_t time) -> tavric_googcc::ffi::Result<Response> {
        Response r = gs::testing::Minimal(line, time);
        std::lock_guard lock(mutex);
        // One batch goes out per "T". With none queued the reply stays as Minimal built it, so
        // extra ticks do no harm to a test that queued a single batch.
        if (r.event == "T" && !releases.empty()) {
          r.emissions = std::move(releases.front());
          releases.pop_front();
        }
        if (r.event == "S") {
          // An empty queue means accepted, so a test lists only the answers up to its last
          // refusal: {false} refuses the first "S" and accepts those that follow.
          r.write_start_accepted = starts.empty() || starts.front();
          if (!starts.empty()) starts.pop_front();
        }
        // Set on each reply, whatever its event, so the script never asks the owner to wait for a
        // later send time.
        r.next_send_time_us = 0;
        return r;
      });

  void release(std::vector<Emission> batch) {
    std::lock_guard lock(mutex);
    releases.push_back(std::move(batch));
  }
  // Returns, in the script's order, the lines whose first word is exactly this letter: for 'S'
  // both "S" and "S 5 11" match, while "Sx" does not.
  std::vector<std::string> lines(char letter) {
    std::vector<std::string> out;
    for (const std::string& l : script->lines()) {
      if (!l.empty() && l[0] == letter && (l.size() == 1 || l[1] == ' ')) out.push_back(l);
    }
    return out;
  }
};

// Builds a release of one packet. The tests here use type 0 for a queued original, 1 for an RTX
// and 2 for padding; padding has no queued packet behind it, so those calls pass a negative packet
// id.
Emission emission_of(std::uint64_t id, std::int64_t packet, std::uint64_t type = 0) {
  Emission e;
  e.emission_id = id;
  e.packet_id = packet;
  e.type = type;
  e.size_ip_bytes = 1'100;
  return e;
}

// A hand-made reply to "C". ReleaseOwner takes one when it is built, and the padding and probe
// tests pass another to enable_probe_transactions.
Response first() {
  Response r;
  r.event = "C";
  r.next_send_time_us = 0;
  return r;
}

// Common set-up for the write tests. start() has to finish before queue() or any use of owner,
// because the owner can only be built once the scripted session exists. Members are destroyed in
// reverse order, so the owner goes before the controller that the script's callback points into.
struct WriteFixture {
  Controller controller;
  Chain chain;
  std::shared_ptr<testing::Rows> rows = std::make_shared<testing::Rows>();
  std::optional<ReleaseOwner> owner;

  Task<void> start() {
    gs::Session session = co_await gs::testing::Scripted(controller.script);
    owner.emplace(session, first(), nullptr);
    // The owner shares the chain's ActiveWrites rather than having its own, which is what lets a
    // test open a scope on chain.writes and have the owner's write run into it.
    owner->set_active_writes(chain.writes);
    owner->set_timeline(7, rows);
  }
  // Hands the packet to the owner along with the sending half of its answer channel and returns
  // the receiving half. Tests poll that with try_recv after a tick, so a packet still waiting
  // shows up as an empty channel instead of blocking the test.
  platform::runtime::oneshot::Receiver<Answer> queue(std::int64_t id, WirePacket wire, bool withdrawable = true) {
    auto [tx, rx] = platform::runtime::oneshot::channel<Answer>();
    owner->queue(id, Queued{std::move(wire), std::move(tx), withdrawable});
    return std::move(rx);
  }
  WirePacket video(std::uint16_t seq, std::size_t payload = 1'000) {
    return WirePacket{.packet = testing::media_packet(seq, payload), .downstream = chain.video};
  }
};

TEST(ReleaseWrite, AReleasedOriginalIsWrittenOnceAndAnswered) {
  run([]() -> Task<void> {
    WriteFixture f;
    co_await f.start();
    auto answer = f.queue(1, f.video(100));
    f.controller.release({emission_of(11, 1)});
    auto applied = co_await f.owner->tick();
    // The CO_ASSERT forms are needed because gtest's own ASSERT macros use a plain return, which a
    // coroutine may not contain.
    CO_ASSERT_TRUE(applied.has_value(), applied.error().message);
    auto got = answer.try_recv();
    CO_ASSERT_TRUE(got.has_value());
    // The answer counts the marshalled packet plus 10 bytes of SRTP tag, the same 10 the probe
    // test below adds in its ledger overhead.
    EXPECT_EQ(*got, Answer(Written{f.chain.physical->written.at(0).packet.marshal_size() + 10}));
    EXPECT_EQ(f.chain.physical->count(), 1U);
    EXPECT_EQ(f.controller.lines('S').size(), 1U);
    CO_ASSERT_EQ(f.controller.lines('W').size(), 1U);
    // The 1 after emission id 11 is the outcome and not the packet id: in
    // GuardsAnswerWithoutWriting the same emission and packet give a 0 in that place because
    // nothing was written.
    EXPECT_TRUE(f.controller.lines('W')[0].find(" 11 1 ") != std::string::npos) << f.controller.lines('W')[0];
    EXPECT_FALSE(f.owner->session().is_closed());
    EXPECT_EQ(f.owner->queued_count(), 0U);
  });
}

// Two limits end a tick, a count of eight writes and a budget of two milliseconds, and whichever
// is met first wins. What was released but not written stays pending for a later tick.
TEST(ReleaseWrite, ATickWritesAtMostEightWithinTwoMilliseconds) {
  struct Case {
    int delay_us;
    std::size_t writes;
  };
  // With no delay the count stops the tick at 8. At 300 us the writes begin at 0, 300 and so on up
  // to 1,800; the seventh ends at 2,100, past the budget, so no eighth begins. At 2,500 us the
  // first write alone overruns, yet it is completed, so a tick always makes some progress here.
  for (const Case c : {Case{0, 8}, Case{300, 7}, Case{2'500, 1}}) {
    run([c]() -> Task<void> {
      WriteFixture f;
      f.chain.physical->delay = std::chrono::microseconds(c.delay_us);
      co_await f.start();
      std::vector<platform::runtime::oneshot::Receiver<Answer>> answers;
      std::vector<Emission> batch;
      // Twenty packets exceed the cap in each case, leaving 12, 13 and 19 pending. The receivers
      // are kept in answers so that no packet's channel closes before the tick gets to it.
      for (int i = 0; i < 20; ++i) {
        answers.push_back(f.queue(i, f.video(static_cast<std::uint16_t>(i))));
        batch.push_back(emission_of(100 + i, i));
      }
      f.controller.release(batch);
      CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
      EXPECT_EQ(f.chain.physical->count(), c.writes) << c.delay_us;
      EXPECT_EQ(f.owner->pending_count(), 20 - c.writes);
      // Zero is the earliest possible deadline, so the leftover releases are due at once and do
      // not wait for a new one from the controller.
      EXPECT_EQ(f.owner->release_deadline(), 0U);
    });
  }
}

TEST(ReleaseWrite, ARefusedWriteStartPutsTheOriginalBackUntilItsNextRelease) {
  run([]() -> Task<void> {
    WriteFixture f;
    co_await f.start();
    // Refuses only the first "S"; by the second tick the queue is empty and the start is accepted.
    f.controller.starts = {false};
    auto answer = f.queue(1, f.video(100));
    f.controller.release({emission_of(11, 1)});
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    EXPECT_TRUE(f.owner->is_queued(1));
    // Empty, as opposed to closed, shows that the sender is still alive: the packet went back to
    // the queue together with its answer channel, and its writer has been told nothing yet.
    EXPECT_EQ(answer.try_recv().error(), platform::runtime::oneshot::TryRecvError::empty);
    EXPECT_EQ(f.controller.lines('Z').size(), 1U);  // the refused start closed without a completion
    // The second release has a new emission id, 12, but names the same packet 1, which is how the
    // packet put back is found again.
    f.controller.release({emission_of(12, 1)});
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    auto got = answer.try_recv();
    CO_ASSERT_TRUE(got.has_value());
    // Two layers are unwrapped: the first star opens the try_recv result, the second the Answer,
    // which could itself hold an error text.
    EXPECT_TRUE(std::holds_alternative<Written>(**got));
    // One write over both ticks, so the refused start never reached the physical writer.
    EXPECT_EQ(f.chain.physical->count(), 1U);
  });
}

TEST(ReleaseWrite, GuardsAnswerWithoutWriting) {
  run([]() -> Task<void> {
    WriteFixture f;
    co_await f.start();
    WirePacket retired = f.video(1);
    // The live counter reads 0 while the packet expects 1, and that mismatch is what retires it.
    auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    retired.generation = generation;
    retired.expected_generation = 1;
    WirePacket withdrawn = f.video(2);
    // A release_check that returns false withdraws the packet at the moment of writing, even
    // though the controller has already released it.
    withdrawn.release_check = std::make_shared<const std::function<bool()>>([] { return false; });
    auto a = f.queue(1, std::move(retired));
    auto b = f.queue(2, std::move(withdrawn));
    f.controller.release({emission_of(11, 1), emission_of(12, 2)});
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    EXPECT_EQ(*a.try_recv(), Answer(std::unexpected(std::string("binding generation retired"))));
    EXPECT_EQ(*b.try_recv(), Answer(Withdrawn{}));
    EXPECT_EQ(f.chain.physical->count(), 0U);
    // Both emissions are still closed with a "W" although no bytes left, so the controller gets an
    // outcome for each release it made.
    const auto w = f.controller.lines('W');
    CO_ASSERT_EQ(w.size(), 2U);
    EXPECT_TRUE(w[0].find(" 11 0 -1 0 ") != std::string::npos) << w[0];
    EXPECT_EQ(f.rows->of(25, 69).size(), 2U);
    // Rows come in release order. The last value separates the two causes: 2 for the retired
    // generation, 1 for the withdrawn packet.
    EXPECT_EQ(f.rows->of(25, 69)[0].values.back(), 2);
    EXPECT_EQ(f.rows->of(25, 69)[1].values.back(), 1);
  });
}

TEST(ReleaseWrite, AnRtxCarryingOnlyTheOriginalSequenceIsWrittenAsPadding) {
  run([]() -> Task<void> {
    // An RTX payload begins with the two-byte original sequence number. Two bytes therefore carry
    // no media and count as Filler, while a third byte makes the packet a real Rtx. The emission
    // type is 1 in both rounds, so the payload size alone decides the class.
    for (const auto& [payload, klass] : {std::pair{std::size_t{2}, native_rtp_feedback::PhysicalClass::Filler},
                                         {std::size_t{3}, native_rtp_feedback::PhysicalClass::Rtx}}) {
      WriteFixture f;
      co_await f.start();
      WirePacket wire{.packet = testing::media_packet(5, payload), .downstream = f.chain.rtx};
      wire.packet.header.ssrc = 0xB;
      auto answer = f.queue(1, std::move(wire));
      f.controller.release({emission_of(11, 1, 1)});
      CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
      CO_ASSERT_EQ(f.chain.physical->count(), 1U);
      EXPECT_EQ(f.chain.physical->written[0].klass, klass) << payload;
    }
  });
}

TEST(ReleaseWrite, AReleaseWithoutItsPacketFailsTheTickAndClosesTheSession) {
  run([]() -> Task<void> {
    WriteFixture f;
    co_await f.start();
    // Packet 42 was never queued, so the release refers to bytes the owner does not hold. Unlike a
    // guard or a socket error, this fails the tick itself.
    f.controller.release({emission_of(11, 42)});
    auto ticked = co_await f.owner->tick();
    CO_ASSERT_TRUE(!ticked.has_value());
    EXPECT_EQ(ticked.error().message, "released packet has no payload owner");
    EXPECT_TRUE(f.owner->session().is_closed());
    CO_ASSERT_EQ(f.rows->of(27, 81).size(), 1U);
    EXPECT_EQ(f.rows->of(27, 81)[0].values, std::vector<std::int64_t>{3});
    // The rows are frozen after the failure is recorded, so the row checked above is kept as part
    // of the timeline.
    EXPECT_TRUE(f.rows->frozen);
  });
}

TEST(ReleaseWrite, AWriteInsideAnotherWritesScopeFailsTheTick) {
  run([]() -> Task<void> {
    WriteFixture f;
    co_await f.start();
    auto answer = f.queue(1, f.video(100));
    f.controller.release({emission_of(11, 1)});
    auto other = std::make_shared<native_googcc_wire::Context>(f.owner->session(), 99, native_googcc_wire::Custody{});
    // The scope has to be a named variable that lives across the tick; a temporary would end at
    // this statement and leave nothing for the owner's write to nest in.
    const native_googcc_wire::ActiveWrites::Scope scope = f.chain.writes->activate(other);
    auto ticked = co_await f.owner->tick();
    CO_ASSERT_TRUE(!ticked.has_value());
    EXPECT_EQ(ticked.error().message, "nested GoogCC write scope");
    EXPECT_TRUE(f.owner->session().is_closed());
    EXPECT_EQ(f.rows->of(22, 68).size(), 1U);
    EXPECT_TRUE(f.rows->frozen);
    // The nesting is found before the packet reaches the physical writer, so nothing is sent under
    // another write's context.
    EXPECT_EQ(f.chain.physical->count(), 0U);
  });
}

// A socket error belongs to the one packet: its text reaches that packet's writer, while the tick
// succeeds and the session stays open for the next release.
TEST(ReleaseWrite, AFailedWriteIsTheWritersAnswer) {
  run([]() -> Task<void> {
    WriteFixture f;
    co_await f.start();
    f.chain.physical->fail = true;
    auto answer = f.queue(1, f.video(100));
    f.controller.release({emission_of(11, 1)});
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    auto got = answer.try_recv();
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, Answer(std::unexpected(std::string("socket refused"))));
    EXPECT_FALSE(f.owner->session().is_closed());
  });
}

TEST(ReleaseWrite, APaddingPermitThatNoLongerMatchesIsCancelled) {
  run([]() -> Task<void> {
    WriteFixture f;
    co_await f.start();
    auto stats = std::make_shared<SessionStatistics>(std::make_shared<adaptive::NativeTxStats>(),
                                                     std::make_shared<native_padding_policy::Slot>(), 1);
    CO_ASSERT_TRUE(f.owner->enable_probe_transactions(first(), stats, testing::kTwccId, 28, 1'500).has_value());
    // Admitted as padding 5, whose padding has since been dropped.
    Emission stale = emission_of(11, -1, 2);
    stale.optional_permit_id = 5;
    stale.frame_id = 9;
    ReleaseOwner::Responses replies;
    native_source_work::Work work;
    // The active padding carries the same permit id, 5, as the emission, and must be in place
    // before apply() so that the release is admitted.
    f.owner->probe_owner()->active_padding =
        ActivePadding{5, native_padding_policy::TemplateLease(nullptr),
                      native_source_work::OptionalReservation::reserve(
                          work, 1'100, [](const native_source_work::Snapshot&) { return 1'000'000; })};
    Response released;
    released.emissions = {stale};
    // The reply is applied directly instead of through a tick, because a tick could write the
    // padding straight away and leave no gap in which to drop it.
    CO_ASSERT_TRUE(f.owner->apply(released, replies).has_value());
    f.owner->probe_owner()->active_padding.reset();
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    // The unused permit is handed back by id in a "Q", so the controller learns that padding 5
    // will not be sent.
    CO_ASSERT_EQ(f.controller.lines('Q').size(), 1U);
    EXPECT_TRUE(f.controller.lines('Q')[0].ends_with(" 5"));
    // FNV-1a over the reason text, xor first and then multiply, in unsigned arithmetic that wraps.
    // Row values are 64-bit integers, so the reason is recorded as this hash; changing one
    // character of the text changes the expected row.
    std::uint64_t fnv = 14'695'981'039'346'656'037ULL;
    for (const char c : std::string_view("optional template retired")) {
      fnv = (fnv ^ static_cast<std::uint8_t>(c)) * 1'099'511'628'211ULL;
    }
    const auto refused = f.rows->of(25, 69);
    CO_ASSERT_EQ(refused.size(), 1U);
    // The 9 and the 5 are the frame id and permit id set on the emission above.
    EXPECT_EQ(refused[0].values, (std::vector<std::int64_t>{2, 9, 5, static_cast<std::int64_t>(fnv)}));
    EXPECT_EQ(f.chain.physical->count(), 0U);
  });
}

// A probe's packets are RTX resends of its template's original: on the RTX
// stream, numbered from the session's RTX counter, carrying the original's
// sequence number and payload, no padding, each stamped with its own
// transport-wide number and booked under that number as padding.
TEST(ReleaseWrite, AProbeTrainIsWrittenAsRtxCopiesOfItsTemplateEachBookedWithItsNumber) {
  run([]() -> Task<void> {
    WriteFixture f;
    co_await f.start();
    // The slot is shared by the statistics and the history, so a template published into it is
    // visible to the owner's probe side.
    auto slot = std::make_shared<native_padding_policy::Slot>();
    auto stats = std::make_shared<SessionStatistics>(std::make_shared<adaptive::NativeTxStats>(), slot, 1);
    CO_ASSERT_TRUE(f.owner->enable_probe_transactions(first(), stats, testing::kTwccId, 28, 1'500).has_value());
    // Probe packets are built from the template and were never queued with a downstream of their
    // own, so the owner needs to be given a writer for them.
    f.owner->set_template_writer(f.chain.rtx);
    native_padding_policy::History history;
    history.bind(slot);
    // 1,188 bytes of payload plus the two-byte original sequence number give the 1,190-byte RTX
    // payload checked below.
    const platform::webrtc::rtp::Packet original = testing::media_packet(41, 1'188);
    native_padding_policy::ParentDescriptor d;
    d.owner = 7;
    // Sequence number 41 and owner 7 match the descriptor's own fields, tying the template's
    // liveness to that parent.
    d.live = *history.parent(41, 7);
    d.packet = original;
    d.recorded_ssrc = 0xA;
    d.recorded_seq = 41;
    d.recorded_timestamp = original.header.timestamp;
    d.created_at = platform::runtime::now();
    d.expires_at = platform::runtime::now() + std::chrono::seconds(30);
    d.media_ssrc = 0xA;
    d.rtx_ssrc = 0xB;
    d.rtx_payload_type = 97;
    CO_ASSERT_TRUE(slot->publish_kind(d, false).has_value());
    std::optional<native_padding_policy::TemplateLease> lease = slot->current(platform::runtime::now());
    CO_ASSERT_TRUE(lease.has_value());
    native_source_work::Work work;
    // The last value, 3, is the cluster id that each emission of the train repeats in its pacing
    // info.
    f.owner->probe_owner()->active_probe =
        ActiveProbe{*lease,
                    native_source_work::OptionalReservation::reserve(
                        work, 10'000, [](const native_source_work::Snapshot&) { return 1'000'000; }),
                    3};

    // What the ledger adds to a packet's RTP bytes: the wire's SRTP tag 10, UDP/IPv4 28.
    constexpr std::int64_t kLedgerOverhead = 38;
    f.chain.book->lock().book.srtp_bytes = 10;
    // The controller's train of 5 copies of the 1,190-byte RTX payload.
    const std::size_t payload = lease->entry().rtx_payload_bytes;
    CO_ASSERT_EQ(payload, 1'190U);
    // The 20 bytes are the 12-byte fixed RTP header and 8 bytes of extension: a 4-byte extension
    // header, then the transport-wide number padded to 4.
    CO_ASSERT_EQ(lease->entry().rtx_header_bytes, 20U);
    std::vector<Emission> train;
    for (std::uint64_t i = 0; i < 5; ++i) {
      // Emission ids run from 20 to 24 and packet ids from -1 to -5, so each copy is distinct and
      // none names a queued packet.
      Emission e = emission_of(20 + i, -1 - static_cast<std::int64_t>(i), 2);
      e.template_id = static_cast<std::int64_t>(lease->entry().template_id);
      e.rtp_header_bytes = 20;
      e.rtp_payload_bytes = static_cast<std::int64_t>(payload);
      e.stamped_rtp_bytes = e.rtp_header_bytes + e.rtp_payload_bytes;
      // 20 + 1,190 + 38 = 1,248 bytes each, below the 1,500 limit; the five together take 6,240 of
      // the 10,000 reserved.
      e.size_ip_bytes = e.stamped_rtp_bytes + kLedgerOverhead;
      e.pacing_info.probe_cluster_id = 3;
      train.push_back(e);
    }
    f.controller.release(train);
    auto ticked = co_await f.owner->tick();
    CO_ASSERT_TRUE(ticked.has_value(), ticked.error().message);

    CO_ASSERT_EQ(f.chain.physical->count(), 5U);
    std::vector<std::uint16_t> numbers;
    std::size_t probe_bytes = 0;
    for (const testing::Physical::Write& w : f.chain.physical->written) {
      // What the wire got parses back as the same RTP packet.
      auto marshalled = w.packet.marshal();
      CO_ASSERT_TRUE(marshalled.has_value());
      const platform::webrtc::rtp::Bytes& bytes = *marshalled;
      auto parsed = platform::webrtc::rtp::Packet::unmarshal(bytes);
      CO_ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->header.ssrc, 0xBU);
      EXPECT_EQ(parsed->header.payload_type, 97U);
      EXPECT_EQ(parsed->header.timestamp, original.header.timestamp);
      EXPECT_EQ(parsed->padding_size, 0U);
      const platform::webrtc::rtp::ByteView body = parsed->payload_view();
      CO_ASSERT_EQ(body.size(), payload);
      EXPECT_EQ((body[0] << 8U) | body[1], 41);  // the original's sequence number
      EXPECT_TRUE(std::ranges::equal(original.payload_view(), body.subspan(2)));
      const auto twcc = parsed->header.get_extension(testing::kTwccId);
      CO_ASSERT_TRUE(twcc.has_value());
      CO_ASSERT_EQ(twcc->size(), 2U);
      numbers.push_back(static_cast<std::uint16_t>(((*twcc)[0] << 8U) | (*twcc)[1]));
      // Filler although the payload is far longer than two bytes: the repeated media is sent only
      // as probe padding, so it is not classed as an Rtx.
      EXPECT_EQ(w.klass, std::optional(native_rtp_feedback::PhysicalClass::Filler));
      EXPECT_LE(bytes.size() + kLedgerOverhead, 1'500U);
      probe_bytes += bytes.size() + kLedgerOverhead;
    }
    EXPECT_EQ(probe_bytes, 5 * (20 + payload + kLedgerOverhead));
    // RTX sequence numbers and transport-wide numbers one after another.
    for (std::size_t i = 1; i < numbers.size(); ++i) {
      // Compared with the first number, as the starting value is not fixed, and cast to 16 bits so
      // that a run passing from 65,535 to 0 still counts as consecutive.
      EXPECT_EQ(numbers[i], static_cast<std::uint16_t>(numbers[0] + i));
      EXPECT_EQ(f.chain.physical->written[i].packet.header.sequence_number,
                static_cast<std::uint16_t>(f.chain.physical->written[0].packet.header.sequence_number + i));
    }
    auto book = f.chain.book->lock();
    EXPECT_EQ(book.book.filler_written().packets, 5U);
    for (const std::uint16_t n : numbers) {
      // The record is looked up by the number read from the packet itself, which proves that the
      // stamp on the wire and the booking agree. The pointer is used while the book's lock is
      // held.
      const native_rtp_feedback::Sent* sent = book.book.record(n);
      CO_ASSERT_TRUE(sent != nullptr);
      EXPECT_TRUE(sent->filler);
      EXPECT_EQ(sent->klass, native_rtp_feedback::PhysicalClass::Filler);
    }
    EXPECT_EQ(f.controller.lines('S').size(), 5U);
    EXPECT_EQ(f.controller.lines('W').size(), 5U);
  });
}

// With timing on, the flight recorder holds each physical write of a tick
// between the two rows of its batch, with the write's own times and the
// transport-wide number its "S" named.
TEST(ReleaseWrite, TheServiceTraceHoldsEachWriteBetweenItsBatchRows) {
  // Set before the fixture builds its owner and kept until the whole run is over, so timing is on
  // for the owner's entire life.
  platform::env::ScopedVar timing("TAVRIC_NATIVE_GOOGCC_TIMING", std::string("1"));
  run([]() -> Task<void> {
    WriteFixture f;
    co_await f.start();
    auto first_answer = f.queue(1, f.video(100));
    auto second_answer = f.queue(2, f.video(101));
    f.controller.release({emission_of(11, 1), emission_of(12, 2)});
    CO_ASSERT_TRUE((co_await f.owner->tick()).has_value());
    const service_trace::Trace* trace = f.owner->service_trace();
    CO_ASSERT_TRUE(trace != nullptr);

    std::vector<service_trace::BatchRow> batches;
    std::vector<service_trace::WriteRow> writes;
    std::vector<char> order;  // 'B' or 'W', as recorded
    for (const service_trace::Row& row : trace->rows()) {
      if (const auto* b = std::get_if<service_trace::BatchRow>(&row)) {
        batches.push_back(*b);
        order.push_back('B');
      } else if (const auto* w = std::get_if<service_trace::WriteRow>(&row)) {
        writes.push_back(*w);
        order.push_back('W');
      }
    }
    // One batch row opens the tick and one closes it, with both writes in between; the ready count
    // falls from 2 to 0 across them.
    EXPECT_EQ(order, (std::vector<char>{'B', 'W', 'W', 'B'}));
    CO_ASSERT_EQ(batches.size(), 2U);
    EXPECT_TRUE(batches[0].begin);
    EXPECT_EQ(batches[0].ready, 2U);
    EXPECT_FALSE(batches[1].begin);
    EXPECT_EQ(batches[1].ready, 0U);

    const std::vector<std::string> starts = f.controller.lines('S');
    CO_ASSERT_EQ(writes.size(), 2U);
    CO_ASSERT_EQ(starts.size(), 2U);
    // Writes and "S" lines are both in release order, so index i refers to the same packet in
    // each: emissions 11 and 12 for packets 1 and 2.
    for (std::size_t i = 0; i < writes.size(); ++i) {
      const service_trace::WriteRow& w = writes[i];
      EXPECT_EQ(w.emission, 11U + i);
      EXPECT_EQ(w.packet, static_cast<std::int64_t>(1 + i));
      std::istringstream fields(starts[i]);  // "S <time> <emission> <sequence>"
      std::string letter;
      std::uint64_t at = 0, emission = 0, sequence = 0;
      fields >> letter >> at >> emission >> sequence;
      EXPECT_EQ(w.sequence, std::optional<std::uint64_t>(sequence)) << starts[i];
      // These four times are optional, so their presence is checked before the comparisons below
      // dereference them.
      CO_ASSERT_TRUE(w.wire_turn_begin.has_value() && w.wire_turn_acquired.has_value() && w.physical.has_value() &&
                     w.writer_returned.has_value());
      // The times follow the write inwards and back out: waiting for the wire turn, getting it,
      // the physical write, the writer's return. Neighbours may be equal when the clock does not
      // advance between them.
      EXPECT_LE(w.begin, *w.wire_turn_begin);
      EXPECT_LE(*w.wire_turn_begin, *w.wire_turn_acquired);
      EXPECT_LE(*w.wire_turn_acquired, *w.physical);
      EXPECT_LE(*w.physical, w.physical_complete);
      EXPECT_LE(w.physical_complete, *w.writer_returned);
      EXPECT_LE(*w.writer_returned, w.end);
      EXPECT_EQ(w.cluster, std::nullopt) << "an original is no probe";
    }
  });
}

}  // namespace
}  // namespace tavric_host::native_googcc_release
