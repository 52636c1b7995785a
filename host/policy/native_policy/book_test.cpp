/*
 * Runs a real Book against a scripted capture and a real game mode, and checks which codec, rate
 * split, pump state and source work come out. A test reserves a session, attaches pumps to its
 * policy, and then reads the result back through the book. Sessions and pumps are scoped handles,
 * so letting one go is itself a test step: the policy ends with its session, yet stays in the book
 * while a pump holds it. Rates and evidence travel through shared atomic cells, which tests change
 * after the reservation to imitate a running stream. Switch overrides and the replaced log
 * receiver are global state that a test sets up before the calls depending on it.
 */
#include "host/policy/native_policy/book.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "host/media/game_mode/game_mode.h"
#include "host/policy/native_policy/adaptive_book.h"
#include "host/policy/native_policy/switches.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::native_policy {
namespace {

using platform::env::Switch;

// The book holds this object through a shared pointer, so a test can change the fields after the
// book is built and the next query sees the new values. The refresh only counts calls, which lets
// tests check that targets were republished without any encoder.
class ScriptedCapture final : public CaptureView {
 public:
  std::optional<std::uint32_t> ceiling;
  bool hevc = true;
  std::uint8_t active = 0;
  int refreshes = 0;
  std::optional<std::uint32_t> native_primary_ceiling() override { return ceiling; }
  // The bit rate is ignored: the scripted answer holds for any rate, so a test's ceiling matters
  // only by being present or absent.
  bool hevc_ok(std::uint32_t) override { return hevc; }
  void refresh_primary_native_targets() override { ++refreshes; }
  std::uint8_t active_codec() override { return active; }
};

// Cells start at a target of 1,000,000 bit/s, a payload share of 1,000,000 ppm (the whole rate)
// and no evidence. Each Session allocates its own atomics, so two sessions never share a rate
// unless a test passes the same one twice.
struct Session {
  Cells cells{std::make_shared<std::atomic<std::uint32_t>>(1'000'000),
              std::make_shared<std::atomic<std::uint32_t>>(1'000'000), std::make_shared<std::atomic<bool>>(false)};
};

class BookTest : public ::testing::Test {
 protected:
  // Declaration order matters: book's initializer reads capture and game, and members are
  // initialized from top to bottom.
  std::shared_ptr<ScriptedCapture> capture = std::make_shared<ScriptedCapture>();
  std::shared_ptr<game_mode::GameMode> game = std::make_shared<game_mode::GameMode>();
  std::shared_ptr<Book> book = Book::make({.capture = capture, .game = game});

  // The default argument is built anew on each call, so sessions reserved without an explicit
  // Session have independent cells. Pass a named one to change the rate later.
  SessionPolicy reserve(bool hevc, bool h264, const Session& s = {}) {
    auto r = book->reserve(hevc, h264, s.cells);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
};

// A pump's hold that a test can let go of.
std::optional<PumpPolicy> attach(const std::shared_ptr<ReservedPolicy>& policy) {
  // The error text is dropped here. Tests that check why an attach was refused call the policy's
  // attach directly.
  auto pump = policy->attach();
  if (!pump) return std::nullopt;
  return std::move(*pump);
}

TEST_F(BookTest, FirstReservationChoosesFromTheLadder) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> ceiling;
    bool hevc_ok;
    bool accept_hevc, accept_h264;
    std::optional<NativeCodec> codec;  // none: a conflict
  };
  // The first row sets hevc_ok to false and still expects HEVC: without a ceiling the ladder is
  // not asked. With a ceiling, a refusal falls back to H.264 only if the viewer accepts it,
  // otherwise the reservation is a conflict.
  for (const Case& c : {
           Case{"no ceiling", std::nullopt, false, true, true, NativeCodec::Hevc},
           Case{"ladder accepts hevc", 5'000'000, true, true, true, NativeCodec::Hevc},
           Case{"ladder refuses hevc", 5'000'000, false, true, true, NativeCodec::H264},
           Case{"h264 only", std::nullopt, true, false, true, NativeCodec::H264},
           Case{"hevc only, refused", 5'000'000, false, true, false, std::nullopt},
           Case{"neither", std::nullopt, true, false, false, std::nullopt},
       }) {
    // A new book per row, because a live session in a shared one would decide the codec for the
    // rows after it.
    auto fresh = Book::make({.capture = capture});
    capture->ceiling = c.ceiling;
    capture->hevc = c.hevc_ok;
    const auto r = fresh->reserve(c.accept_hevc, c.accept_h264, Session{}.cells);
    if (c.codec) {
      ASSERT_TRUE(r.has_value()) << c.what;
      EXPECT_EQ(r->policy()->codec(), *c.codec) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().kind, ReserveError::Kind::CodecConflict) << c.what;
    }
  }
}

TEST_F(BookTest, TheFirstLiveSessionDecidesTheCodec) {
  capture->hevc = false;
  capture->ceiling = 1;
  // The named handle keeps this H.264 session alive to the end of the test; were it a temporary,
  // the later reservations would be first ones again.
  const auto h264 = reserve(true, true);
  ASSERT_EQ(h264.policy()->codec(), NativeCodec::H264);
  capture->hevc = true;  // the ladder no longer matters
  const auto hevc_only = book->reserve(true, false, Session{}.cells);
  ASSERT_FALSE(hevc_only.has_value());
  EXPECT_EQ(hevc_only.error().message(),
            "native_codec_conflict: another viewer requires a different video codec; close that session or use "
            "WebTransport");
  EXPECT_EQ(hevc_only.error().debug_name(), "NativeCodecConflict");
  // A viewer that accepts both codecs joins the H.264 session, although the ladder would now allow
  // HEVC.
  const auto both = reserve(true, true);
  EXPECT_EQ(both.policy()->codec(), NativeCodec::H264);
  EXPECT_FALSE(book->reserve_av1(Session{}.cells).has_value()) << "AV1 is exclusive";
}

TEST_F(BookTest, AnyLivePolicyEvenEndedBlocksAv1) {
  auto session = reserve(true, true);
  // The pump outlives its session: the block below ends the policy by destroying the moved
  // session, while the pump keeps that policy in the book.
  auto pump = attach(session.policy());
  ASSERT_TRUE(pump.has_value());
  { SessionPolicy ended = std::move(session); }
  EXPECT_TRUE(pump->policy()->ended());
  EXPECT_FALSE(book->reserve_av1(Session{}.cells).has_value()) << "ended but still held by its pump";
  // The ended policy does not decide the codec of the next session.
  capture->ceiling = 1;
  capture->hevc = false;
  // The ended policy was HEVC, so an H.264-only viewer would meet a conflict here if it still
  // counted.
  EXPECT_EQ(reserve(false, true).policy()->codec(), NativeCodec::H264);
  pump.reset();
}

TEST_F(BookTest, Av1FreeOnceTheBookIsEmptyUnlessTheCaptureStillRunsIt) {
  {
    // The block limits the AV1 session's life. While it lives, an ordinary reservation is refused
    // even for a viewer that accepts both codecs.
    auto av1 = book->reserve_av1(Session{}.cells);
    ASSERT_TRUE(av1.has_value());
    EXPECT_TRUE(book->mark_av1_audience_claimed(av1->policy()->reservation()));
    EXPECT_FALSE(book->reserve(true, true, Session{}.cells).has_value());
  }
  // The book is empty by now, so the refusal below comes from the capture's active codec alone.
  // Setting it back to 0 lifts the exclusion without any call to the book.
  capture->active = kActiveCodecAv1;
  EXPECT_FALSE(book->reserve_av1(Session{}.cells).has_value()) << "the capture still runs the last AV1 audience";
  EXPECT_TRUE(book->av1_exclusion_active());
  capture->active = 0;
  EXPECT_FALSE(book->av1_exclusion_active());
  EXPECT_FALSE(book->av1_residue());
  EXPECT_TRUE(book->reserve_av1(Session{}.cells).has_value());
}

TEST_F(BookTest, ProtectionSplitsTheRate) {
  Switch<bool>::ScopedOverride h264(kH264FlexfecSwitch, true);
  Switch<bool>::ScopedOverride hevc(kHevcFlexfecSwitch, true);
  struct Case {
    bool hevc;
    std::uint32_t share;
    std::uint32_t protection, payload;
  };
  // Protection comes off the whole rate first, and the payload is the share of what remains. For
  // H.264 at 1,000,000 bit/s, 125,000 is protection and 80 % of the other 875,000 is 700,000. HEVC
  // gives up 210,526, leaving 789,474 and a payload of 631,579. The last two rows show the share
  // held between 500,000 and 1,000,000 ppm: 300,000 counts as half (437,500) and 2,000,000 as the
  // whole (875,000).
  for (const Case& c : {Case{false, 800'000, 125'000, 700'000}, Case{true, 800'000, 210'526, 631'579},
                        Case{false, 300'000, 125'000, 437'500}, Case{false, 2'000'000, 125'000, 875'000}}) {
    auto fresh = Book::make({});
    Session s;
    s.cells.payload_share_ppm->store(c.share);
    auto session = fresh->reserve(c.hevc, !c.hevc, s.cells);
    ASSERT_TRUE(session.has_value());
    EXPECT_FALSE(session->policy()->allocation()) << "no allocation before protection is enabled";
    ASSERT_TRUE(session->policy()->enable_protection());
    const auto a = session->policy()->allocation();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->amount, c.protection) << c.hevc << " " << c.share;
    EXPECT_EQ(a->bps, c.payload) << c.hevc << " " << c.share;
    EXPECT_EQ(a->ceiling_bps, 1'000'000u);
    EXPECT_EQ(a->word, session->policy()->reservation());
  }
}

TEST_F(BookTest, ALowerRateIssuesANewAllocation) {
  Switch<bool>::ScopedOverride h264(kH264FlexfecSwitch, true);
  Session s;
  auto session = reserve(false, true, s);
  ASSERT_TRUE(session.policy()->enable_protection());
  const auto first = session.policy()->allocation();
  // A raise keeps the key, so work tagged with the first allocation still matches. Dropping to
  // 900,000 below issues a new key, because the old one promised more than the rate now carries.
  s.cells.target_bps->store(1'500'000);
  const auto raised = session.policy()->allocation();
  EXPECT_EQ(raised->key, first->key);
  s.cells.target_bps->store(900'000);
  const auto lowered = session.policy()->allocation();
  EXPECT_NE(lowered->key, first->key);
  auto pump = attach(session.policy());
  EXPECT_FALSE(book->allocation_accepts_applied(*raised, 100'000)) << "the raised promise is gone";
  EXPECT_TRUE(book->allocation_accepts_applied(*lowered, 100'000));
  // An applied rate of zero never matches, not even for the current allocation, and the list for
  // zero is empty too.
  EXPECT_FALSE(book->allocation_accepts_applied(*lowered, 0));
  EXPECT_TRUE(book->applied_protection_allocations(0).empty());
  EXPECT_EQ(book->applied_protection_allocations(100'000).size(), 1u);
  // Game mode overrides protection that is already enabled: the allocation disappears and enabling
  // it again is refused.
  game->set(true);
  EXPECT_FALSE(session.policy()->allocation()) << "game mode takes nothing off the payload";
  EXPECT_FALSE(session.policy()->enable_protection());
}

TEST_F(BookTest, AllocationIdsRunOutSilently) {
  Switch<bool>::ScopedOverride h264(kH264FlexfecSwitch, true);
  // The first counter is for reservations, the second for allocations. With only the second at its
  // maximum, reserving and enabling protection still succeed and the allocation is simply absent;
  // with the first at its maximum, the reservation itself fails with a message.
  book->set_next_ids_for_test(1, std::numeric_limits<std::uint64_t>::max());
  auto session = reserve(false, true);
  ASSERT_TRUE(session.policy()->enable_protection());
  EXPECT_FALSE(session.policy()->allocation());
  book->set_next_ids_for_test(std::numeric_limits<std::uint64_t>::max(), 1);
  const auto exhausted = book->reserve(false, true, Session{}.cells);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().message(), "native reservation id exhausted");
}

TEST_F(BookTest, PrimaryCodecChangesBumpTheRevision) {
  const auto session = reserve(true, true);
  // Read after the reservation, so the differences below count pump changes only. The revision
  // moves when the first pump attaches and when the last one leaves, not for those in between.
  const std::uint32_t start = book->revision();
  EXPECT_FALSE(book->primary_codec()) << "no pump attached yet";
  auto first = attach(session.policy());
  EXPECT_EQ(book->revision(), start + 1);
  auto second = attach(session.policy());
  EXPECT_EQ(book->revision(), start + 1);
  EXPECT_EQ(book->primary_codec(), NativeCodec::Hevc);
  first.reset();
  EXPECT_EQ(book->revision(), start + 1);
  second.reset();
  EXPECT_EQ(book->revision(), start + 2);
  EXPECT_FALSE(book->primary_codec());
  // Two attaches and two releases refresh the capture at least four times, though only two of them
  // moved the revision.
  EXPECT_GE(capture->refreshes, 4);

  // The revision does not follow every difference: H.264 to AV1 leaves it alone, while none to AV1
  // changes it.
  EXPECT_FALSE(revision_changes(NativeCodec::H264, NativeCodec::Av1));
  EXPECT_TRUE(revision_changes(NativeCodec::H264, NativeCodec::Hevc));
  EXPECT_TRUE(revision_changes(std::nullopt, NativeCodec::Av1));
  EXPECT_FALSE(revision_changes(std::nullopt, std::nullopt));
}

TEST_F(BookTest, PrimaryTakesTheSmallestPayloadOfAttachedLivePolicies) {
  Session a, b;
  b.cells.target_bps->store(600'000);
  auto first = reserve(true, true, a);
  auto second = reserve(true, true, b);
  auto pa = first.policy()->attach();
  auto pb = second.policy()->attach();
  // The primary rate is the smaller of 1,000,000 and 600,000, so the slowest viewer sets what the
  // shared encoder may spend.
  EXPECT_EQ(book->primary(), (PrimaryCodec{NativeCodec::Hevc, 600'000}));
  { SessionPolicy ended = std::move(second); }
  EXPECT_EQ(book->primary(), (PrimaryCodec{NativeCodec::Hevc, 1'000'000})) << "an ended policy is not counted";
  // Diagnostics count differently from the primary rate: the ended policy's pump is still one of
  // the two, and its ended state shows as closed.
  const PrimaryDiag diag = book->primary_diag();
  EXPECT_TRUE(diag.present);
  EXPECT_TRUE(diag.closed);
  EXPECT_EQ(diag.pump_count, 2u);
  EXPECT_FALSE(pb->policy()->attach().has_value()) << "an ended session takes no more pumps";
}

TEST_F(BookTest, StartupQueries) {
  Session s;
  auto session = reserve(true, true, s);
  const std::uint64_t id = session.policy()->reservation();
  EXPECT_EQ(book->startup_reservation(id), (StartupReservation{1'000'000, false}));
  EXPECT_FALSE(book->primary_has_evidence());
  auto pump = attach(session.policy());
  EXPECT_TRUE(book->startup_reservation(id)->attached);
  EXPECT_EQ(book->primary_has_evidence(), false);
  s.cells.evidence->store(true);
  EXPECT_EQ(book->primary_has_evidence(), true);
  // The hold needs two events to clear, the delivered start-up key and the resolved probe.
  // Evidence alone does not lift it.
  EXPECT_TRUE(book->primary_native_startup_hold());
  session.policy()->mark_startup_key_delivered();
  EXPECT_TRUE(book->primary_native_startup_hold()) << "the start-up probe is still open";
  session.policy()->mark_probe_resolved();
  EXPECT_FALSE(book->primary_native_startup_hold());
  EXPECT_EQ(session.policy()->startup_hint(), (std::pair<std::uint64_t, std::uint32_t>{id, 1'000'000}));
  EXPECT_FALSE(book->primary_backlogged());
  // 250 ms is above the latch's 199 ms threshold, and one observation is enough to report the
  // primary as backlogged.
  pump->pressure().observe(250);
  EXPECT_TRUE(book->primary_backlogged());
}

TEST_F(BookTest, PrimarySourceCapsTurnAPayloadBackIntoAWireRate) {
  Session s;
  s.cells.payload_share_ppm->store(800'000);
  auto session = reserve(true, true, s);
  auto pump = attach(session.policy());
  EXPECT_TRUE(book->primary_source_caps(100'000).empty()) << "no work registered";
  // With single-session mode off, a work registers without an election; with it on, this call
  // would be answered Superseded.
  Switch<bool>::ScopedOverride single(kSingleSessionSwitch, false);
  ASSERT_EQ(book->register_native_owner(session.policy(), native_source_work::Work(3)), OwnerRegistration::Registered);
  // At a share of 800,000 ppm, 100,001 bit/s of payload needs 100,001 / 0.8 = 125,001.25 bit/s on
  // the wire, so the cap is 125,002. A payload of 2,000,000 would need 2,500,000 and is cut to the
  // session's target.
  const auto caps = book->primary_source_caps(100'001);
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].second, 125'002u) << "rounded up";
  EXPECT_EQ(book->primary_source_caps(2'000'000)[0].second, 1'000'000u) << "never above the target";
  EXPECT_EQ(book->primary_source_work().size(), 1u);
}

TEST_F(BookTest, ExclusiveAv1PublicationNeedsAPumpAClaimAndABinding) {
  // The order is reserve, claim, attach, bind, publish. Each step is tried too early first, to
  // show that it is refused until the one before it is done. Game mode blocks both the claim and
  // the attach.
  auto av1 = book->reserve_av1(Session{}.cells);
  ASSERT_TRUE(av1.has_value());
  const std::uint64_t id = av1->policy()->reservation();
  EXPECT_TRUE(book->startup_is_av1(id));
  EXPECT_EQ(av1->policy()->attach().error(), "native AV1 has no sole Actor producer claim");
  game->set(true);
  EXPECT_FALSE(book->mark_av1_audience_claimed(id));
  EXPECT_FALSE(book->av1_residue()) << "game mode leaves the residue as it was";
  game->set(false);
  ASSERT_TRUE(book->mark_av1_audience_claimed(id));
  int published = 0;
  const auto publish = [&] { ++published; };
  EXPECT_FALSE(book->run_with_exclusive_av1_publication(id, publish)) << "no pump";
  game->set(true);
  EXPECT_EQ(av1->policy()->attach().error(), "fixed native AV1 is Desktop-only");
  game->set(false);
  auto pump = attach(av1->policy());
  ASSERT_TRUE(pump.has_value());
  EXPECT_FALSE(book->run_with_exclusive_av1_publication(id, publish)) << "claimed but not bound";
  EXPECT_FALSE(book->attached_claimed_av1_reservation());
  ASSERT_TRUE(book->bind_av1_exclusive_audience(id));
  EXPECT_EQ(book->attached_claimed_av1_reservation(), id);
  EXPECT_TRUE(book->run_with_exclusive_av1_publication(id, publish));
  const Policy readers(book);
  // The counter stands at 1 after the direct call, so the step returns 2 through the optional. The
  // count is still 2 after the unbind, which proves that the refused calls never ran the step.
  EXPECT_EQ(readers.with_exclusive_av1_publication(id, [&] { return ++published; }), 2);
  book->unbind_av1_exclusive_audience(id);
  EXPECT_FALSE(book->run_with_exclusive_av1_publication(id, publish));
  EXPECT_EQ(published, 2);
}

// The pump's capture-queue latch turns on above 199 ms and off at 60 ms.
TEST(QueuePressure, LatchesWithHysteresisAndLogsEachChange) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  QueuePressure pressure;
  std::vector<bool> states;
  // 150 stays off, 250 turns the latch on, 100 and 61 lie between the thresholds and keep it on,
  // and 60 turns it off. Five observations give two log lines, because only changes are logged.
  for (const std::uint64_t age : {150, 250, 100, 61, 60}) {
    pressure.observe(age);
    states.push_back(pressure.active());
  }
  EXPECT_EQ(states, (std::vector<bool>{false, true, true, true, false}));
  EXPECT_EQ(log->count("native capture queue pressure"), 2u);
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"native capture queue pressure active=true oldest_ms=250",
                                                    "native capture queue pressure active=false oldest_ms=60"}));
  platform::log::testing::reset_global();
}

// Adds sessions paired with a source work. Neither is elected or registered by the helper, so each
// test chooses that order itself.
class ElectionTest : public BookTest {
 protected:
  struct Owner {
    SessionPolicy session;
    native_source_work::Work work;
    std::uint64_t id() const { return session.policy()->reservation(); }
  };
  Owner owner() {
    auto session = reserve(true, true);
    return Owner{std::move(session), native_source_work::Work(book->primary_diag().pump_count)};
  }
};

TEST_F(ElectionTest, ANewcomerSupersedesTheRegisteredOwnerOnce) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  Switch<bool>::ScopedOverride single(kSingleSessionSwitch, true);
  Owner a = owner();
  Owner b = owner();
  // The election returns how many works it closed. Nothing is registered yet, so the first gives
  // 0, b's gives 1 for a's work, and repeating b's gives 0.
  EXPECT_EQ(book->elect_native_owner(a.id()), 0u);
  ASSERT_EQ(book->register_native_owner(a.session.policy(), a.work), OwnerRegistration::Registered);
  EXPECT_EQ(book->register_native_owner(a.session.policy(), a.work), OwnerRegistration::WorkInstalled);
  EXPECT_EQ(book->other_native_owner_count(b.id()), 1u);
  EXPECT_EQ(book->elect_native_owner(b.id()), 1u);
  // The close made by the book is visible through the test's own handle, so the owner of a work
  // can learn why it was retired.
  EXPECT_EQ(a.work.close_reason(), "superseded");
  EXPECT_EQ(book->elect_native_owner(b.id()), 0u) << "already closed works are not closed again";
  // Owners are kept in election order, and electing b twice leaves one entry. The newest decides:
  // a can no longer register, not even with a new work.
  EXPECT_EQ(book->owners(), (std::vector<std::uint64_t>{a.id(), b.id()}));
  EXPECT_EQ(book->register_native_owner(a.session.policy(), native_source_work::Work(9)),
            OwnerRegistration::Superseded);
  ASSERT_EQ(book->register_native_owner(b.session.policy(), b.work), OwnerRegistration::Registered);
  EXPECT_FALSE(b.work.close_reason());
  const std::string line = "retiring selected native source work newcomer=" + std::to_string(b.id()) +
                           " superseded=" + std::to_string(a.id()) + " reason=\"superseded\"";
  ASSERT_EQ(log->count("retiring selected native source work"), 1u);
  const auto events = log->events();
  const auto retired = std::ranges::find_if(events, [](const auto& e) { return e.payload.starts_with("retiring"); });
  EXPECT_EQ(retired->payload, line);
  EXPECT_EQ(retired->level, platform::log::Level::warn) << "the older viewer loses its picture";
  platform::log::testing::reset_global();

  book->withdraw_native_candidate(a.id());
  { SessionPolicy gone = std::move(a.session); }
  EXPECT_EQ(book->other_native_owner_count(b.id()), 0u) << "ended policies do not count";
}

TEST_F(ElectionTest, ALoserOfTheElectionDoesNotRegister) {
  Switch<bool>::ScopedOverride single(kSingleSessionSwitch, true);
  Owner a = owner();
  Owner b = owner();
  // In single-session mode registering needs an election first, even when no other owner is
  // registered.
  EXPECT_EQ(book->register_native_owner(a.session.policy(), a.work), OwnerRegistration::Superseded) << "no election";
  book->elect_native_owner(a.id());
  book->elect_native_owner(b.id());
  book->elect_native_owner(b.id());
  EXPECT_EQ(book->owners(), (std::vector<std::uint64_t>{a.id(), b.id()}));
  EXPECT_EQ(book->register_native_owner(a.session.policy(), a.work), OwnerRegistration::Superseded);
  EXPECT_EQ(book->register_native_owner(b.session.policy(), b.work), OwnerRegistration::Registered);
  // A refused registration leaves no work on the policy.
  EXPECT_FALSE(a.session.policy()->work());
}

TEST_F(ElectionTest, WithSingleSessionOffEverySessionRegisters) {
  Switch<bool>::ScopedOverride single(kSingleSessionSwitch, false);
  Owner a = owner();
  Owner b = owner();
  // Without single-session mode both works stay registered and open, and no election is needed.
  EXPECT_EQ(book->register_native_owner(a.session.policy(), a.work), OwnerRegistration::Registered);
  EXPECT_EQ(book->register_native_owner(b.session.policy(), b.work), OwnerRegistration::Registered);
  EXPECT_EQ(book->other_native_owner_count(a.id()), 1u);
  EXPECT_FALSE(a.work.close_reason());
}

// What the session's transmit statistics see of the book.
TEST_F(BookTest, TransmitStatisticsHoldTheSessionPolicy) {
  // Held by pointer so that the test can destroy the statistics before the book and pump, which is
  // what ends the session.
  auto stats = std::make_unique<adaptive::NativeTxStats>(adaptive_book(book));
  // The arguments say whether HEVC and H.264 are accepted; the result is 1 for HEVC and 0 for
  // H.264. A second reservation on the same statistics is refused.
  EXPECT_EQ(stats->reserve_codec(1, 1), 1) << "HEVC chosen";
  EXPECT_EQ(stats->reserve_codec(1, 1).error(), "native codec already reserved");
  auto* bound = dynamic_cast<BoundSessionPolicy*>(stats->policy().get());
  ASSERT_NE(bound, nullptr);
  auto pump = attach(bound->policy());
  // Taken after the attach, which refreshes the capture too, so that each target change below
  // accounts for exactly one more refresh.
  const int refreshes = capture->refreshes;
  stats->set_target_bps(3'000'000);
  EXPECT_EQ(book->startup_reservation(bound->policy()->reservation())->budget_bps, 3'000'000u)
      << "the policy reads the statistics' target cell";
  // The congestion controller's target reaches the primary: the moved rate is
  // the book's primary target and the primary's targets are republished.
  EXPECT_EQ(book->primary_target(), (std::pair{NativeCodec::Hevc, std::uint32_t{3'000'000}}));
  EXPECT_EQ(capture->refreshes, refreshes + 1);
  stats->set_target_bps(1'200'000);
  EXPECT_EQ(book->primary_target(), (std::pair{NativeCodec::Hevc, std::uint32_t{1'200'000}}));
  EXPECT_EQ(capture->refreshes, refreshes + 2);
  adaptive::NativeTxStats other(adaptive_book(book));
  EXPECT_EQ(other.reserve_codec(0, 1).error(), std::string(kCodecConflictText));
  stats.reset();
  EXPECT_TRUE(pump->policy()->ended()) << "letting the statistics go ends the policy";
  // The pump still holds the ended HEVC policy here, yet the other session gets H.264: only live
  // policies fix the codec.
  EXPECT_EQ(other.reserve_codec(0, 1), 0) << "H.264 once the HEVC session has ended";
}

}  // namespace
}  // namespace tavric_host::native_policy
