/*
 * Feeds hand-made encoded units straight into the callable from `make_base_au_sink_leased` and
 * checks what comes out on the broadcast and what changes in the shared state. The fixture keeps
 * the `SinkItems` it passed in, whose shared pointers let a test prepare or read the same
 * counters, tokens, masks and start-up state as the sink. The chain, proof and tables are taken
 * when the sink is built, so a test that replaces one does it before calling `make`, while
 * per-sink state is set up after it. The last test puts a real encoder in front of the sink and
 * checks the resulting stream with ffprobe when that tool is installed.
 */
#include "host/capture/capture_mac/base_au_sink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/capture/capture_mac/chain_tables.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/encode/encode_vt_mac/encoder.h"
#include "host/encode/encode_vt_mac/loss_book.h"
#include "host/encode/encode_vt_mac/testing/fixtures.h"
#include "host/encode/encode_vt_mac/vt_au.h"
#include "host/media/native_source_work/publication.h"
#include "host/media/native_source_work/testing/reserve.h"
#include "host/media/wire/wire.h"
#include "host/policy/base_au_diag/base_au_diag.h"
#include "host/policy/key_budget/frame_identity.h"
#include "host/policy/key_budget/testing/fake_submissions.h"
#include "host/policy/recovery_publication/ledger_receipt.h"
#include "host/policy/recovery_publication/receipts.h"
#include "platform/log/formatted_receiver.h"
#include "platform/log/receiver.h"
#include "tests/support/command.h"

namespace tavric_host::capture_mac::base_au_sink {
namespace {

namespace broadcast = platform::runtime::broadcast;
using encoder_lifecycle::BaseOutputProof;
using encoder_lifecycle::EncoderOutputLease;
// A chain's base broadcast holds this many units.
constexpr std::size_t kBaseCapacity = 4;

// Keeps the rendered payload of the sink's own log events so tests can count them. The mutex
// guards `lines` because events may arrive on an encoder output thread while a test reads.
class RecordingReceiver final : public platform::log::Receiver {
 public:
  void on_event(const platform::log::Event& event) noexcept override {
    // Events of other modules are dropped here, so an exact count such as `1u` depends on the
    // sink's lines alone.
    if (event.target != "tavric_host::capture_mac::base_au_sink") return;
    std::string payload;
    platform::log::append_payload(payload, event.message, event.fields);
    std::lock_guard lock(mu);
    lines.push_back(payload);
  }
  // Counts lines that contain the text, not occurrences, and matches substrings: "fid=1" would
  // also match a line with "fid=10".
  std::size_t count(std::string_view text) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; }));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Builds a small Annex B unit: a four-byte start code, an H.264 NAL header (0x65 for an IDR slice,
// 0x41 for a non-IDR one) and the low byte of the fid. The payload is not decodable; it only tells
// units apart. The timestamp follows the fid, so fid 60 gets 1'000'060 µs.
encode_vt_mac::VtAu unit(std::uint32_t fid, bool key, std::optional<std::int64_t> token = std::nullopt) {
  encode_vt_mac::VtAu au;
  au.fid = fid;
  au.keyframe = key;
  au.pts_us = 1'000'000 + fid;
  au.data = {0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41), static_cast<std::uint8_t>(fid)};
  au.codec = "avc1.640028";
  au.width = 64;
  au.height = 48;
  au.ltr_token = token;
  return au;
}

// One producer with one build, its broadcast and a subscribed viewer.
class SinkFixture : public ::testing::Test {
 protected:
  // The recorder is installed process-wide, which is why `TearDown` has to reset it before another
  // test runs. The filter admits info and above, the level the counted lines need.
  void SetUp() override {
    log_ = std::make_shared<RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
    auto [tx, rx] = broadcast::channel<video_au::BaseAu>(kBaseCapacity);
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  void TearDown() override { platform::log::testing::reset_global(); }

  // Each call makes fresh counters, books and start-up state and replaces `items_`, so a test
  // looping over cases starts each one clean. The chain's generation is read here: bumping it
  // afterwards makes this sink stale, while the next `make` picks up the new value.
  encode_vt_mac::OnAu make(std::shared_ptr<EncoderOutputLease> lease, std::uint64_t vt_epoch = 0) {
    items_.emplace(shared_items(chain_, proof_, chain_->generation(), *tx_, std::move(lease), vt_epoch));
    items_->tables = tables_;
    return make_base_au_sink_leased(*items_);
  }
  // Takes everything queued without waiting. Tests that need every unit must call it before more
  // than `kBaseCapacity` units are outstanding.
  std::vector<video_au::BaseAu> drain() {
    std::vector<video_au::BaseAu> out;
    while (auto u = rx_->try_recv()) out.push_back(std::move(*u));
    return out;
  }

  // Generation 0 is what the sink stamps as `src_gen` unless a test bumps or replaces the chain.
  std::shared_ptr<chain::CaptureChain> chain_ = std::make_shared<chain::CaptureChain>(0);
  std::shared_ptr<BaseOutputProof> proof_ = std::make_shared<BaseOutputProof>();
  // The chain's tables, as a run hands them to the sinks it builds; none
  // unless a test hands some.
  std::shared_ptr<chain_api::ChainTables> tables_;
  std::optional<broadcast::Sender<video_au::BaseAu>> tx_;
  // Resetting this leaves the sender with no viewer at all.
  std::optional<broadcast::Receiver<video_au::BaseAu>> rx_;
  std::optional<SinkItems> items_;
  std::shared_ptr<RecordingReceiver> log_;
};

// Each case breaks one admission condition after the sink was built. Three cases use fid 60, above
// the minimum of 50, so only the named change can refuse them; the last changes nothing and fails
// on 49 < 50.
TEST_F(SinkFixture, AdmissionRefusesRetiredStaleAndEarlyOutputs) {
  base_au_diag::testing::ScopedEnabled diag(true);
  struct Case {
    const char* name;
    std::function<void()> change;
    std::uint32_t fid;
  };
  // The lambdas capture `this` and look up `items_` when run, so they act on the lease of the
  // current iteration. Changes to the proof and chain persist across cases, but the next `make`
  // reads them anew and starts out current.
  for (const auto& c : std::vector<Case>{
           {"lease deactivated", [this] { items_->lease->active.store(false); }, 60},
           {"stream rebuilt", [this] { proof_->callback_incarnation.fetch_add(1); }, 60},
           {"source moved", [this] { chain_->bump_generation(); }, 60},
           {"below min_fid", [] {}, 49},
       }) {
    SCOPED_TRACE(c.name);
    auto lease = std::make_shared<EncoderOutputLease>();
    lease->min_fid.store(50);
    auto sink = make(lease);
    c.change();
    // Without clearing, the rejection from the previous case would still be counted and the
    // expected 1 would become 2.
    log_->lines.clear();
    sink(unit(c.fid, true));
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(log_->count("BASE recovery output lease rejected"), 1u);
    EXPECT_EQ(items_->produced->load(), 0u);
  }
}

// Walks a lease from pending to paid. Fid 49 is below the activation fid even though it is a key,
// 52 is a delta while a key is owed, 53 pays the debt, and only then does the delta 54 pass.
TEST_F(SinkFixture, PendingLeaseNeedsAKeyFirst) {
  const auto losses = std::make_shared<encode_vt_mac::LossBook>();
  auto lease = EncoderOutputLease::pending(losses);
  lease->activate(50);
  // Claims the one forced key for session tag 0x77; the loss book is later queried under the same
  // tag.
  ASSERT_TRUE(lease->force_once(50, 0x77));
  auto sink = make(lease);
  sink(unit(49, true));   // submitted before activation
  sink(unit(52, false));  // the lease still owes a key
  sink(unit(53, true));
  sink(unit(54, false));
  const auto units = drain();
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].fid, 53u);
  EXPECT_EQ(units[0].kind, wire::KIND_KEY);
  EXPECT_EQ(units[1].fid, 54u);
  EXPECT_EQ(units[1].kind, wire::KIND_DELTA);
  EXPECT_EQ(units[0].src_gen, 0u);
  EXPECT_EQ(units[0].codec, "avc1.640028");
  // The refused delta 52 is entered as lost, since later frames may refer to a picture no viewer
  // received.
  EXPECT_TRUE(losses->lost(0x77, 52));
  // The proof follows published units only: 54 is the last output and 53 the last key, so neither
  // 49 nor 52 shows here.
  EXPECT_EQ(proof_->out_fid(), 54u);
  EXPECT_EQ(proof_->key_fid(), 53u);
}

// Follows 5'000 reserved bytes from the encoder unit to the viewer's claim. Publishing moves them
// out of `pending` but keeps them in `total`, so the viewer's budget stays charged until the unit
// is done.
TEST_F(SinkFixture, AUnitsReservationsBecomeItsPublicationOfPricedUnits) {
  auto sink = make(std::make_shared<EncoderOutputLease>());
  native_source_work::Work viewer;
  auto au = unit(60, true);
  au.source_work.push_back(native_source_work::testing::reserve(viewer, 5'000));
  sink(std::move(au));
  const auto units = drain();
  ASSERT_EQ(units.size(), 1u);
  ASSERT_TRUE(units[0].source_work);
  EXPECT_EQ(units[0].source_work->size(), 1u);
  EXPECT_EQ(viewer.snapshot().pending, 0u) << "the reservation became a priced unit";
  EXPECT_EQ(viewer.snapshot().total, 5'000u);
  // The viewer finds its own share by its `Work`, and the claim carries the full reserved cost.
  auto mine = units[0].source_work->claim(viewer);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->cost(), 5'000u);

  // A sink without a ledger passes its labels on.
  auto labelled = unit(61, false);
  labelled.source_work.emplace_back(std::uint64_t{7});
  sink(std::move(labelled));
  const auto more = drain();
  ASSERT_EQ(more.size(), 1u);
  ASSERT_TRUE(more[0].source_work);
  ASSERT_EQ(more[0].source_work->items().size(), 1u);
  EXPECT_EQ(more[0].source_work->items()[0].work_id, 7u);
}

// Reservations that cannot become one publication (the same viewer twice)
// drop the unit rather than send it as if no viewer had a claim on it, and
// the chain's next frame is a key.
TEST_F(SinkFixture, AUnitWhosePublicationFailsIsDroppedForAKey) {
  auto sink = make(std::make_shared<EncoderOutputLease>());
  native_source_work::Work viewer;
  auto au = unit(60, true);
  au.source_work.push_back(native_source_work::testing::reserve(viewer, 5'000));
  au.source_work.push_back(native_source_work::testing::reserve(viewer, 5'000));
  (void)chain_->take_force_kf();  // a new chain starts owing one
  // The flag has to be down beforehand, otherwise the check after the drop would pass on the key a
  // new chain already owes.
  ASSERT_FALSE(chain_->force_kf());
  sink(std::move(au));
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(log_->count("source work publication rejected"), 1u);
  // The drop happens before the unit counts as produced, and the raised flag is what lets viewers
  // recover from the gap.
  EXPECT_TRUE(chain_->force_kf());
  EXPECT_EQ(items_->produced->load(), 0u);
}

// The unit's recovery submission names the receipt the viewers' outputs are
// priced against: a refused output tells its frame's receipt which encoder
// output it was.
TEST_F(SinkFixture, AUnitsRecoverySubmissionIsTheExpectedReceiptOfItsOutputs) {
  namespace rp = recovery_publication;
  auto sink = make(std::make_shared<EncoderOutputLease>());
  // The receipt is claimed first, then submission 21 is booked for fid 60 and taken back out by
  // the same number. This gives the unit a recovery submission with a native receipt, as the
  // encoder path would.
  const rp::Owner owner = rp::Owner::make();
  const auto receipt = owner.claim_native_with_source(1, 0, 15'000'000, {});
  ASSERT_TRUE(receipt);
  rp::Receipts book;
  book.submit_source(21, 60, owner.take_key_request(1).second);
  auto submission = book.take_output(21);
  ASSERT_TRUE(submission && submission->native_receipt());

  native_source_work::Work viewer;
  auto au = unit(60, true);
  au.source_work.push_back(
      native_source_work::testing::reserve(viewer, 5'000, std::nullopt, rp::ledger_link(*receipt)));
  // The viewer closes after its reservation was made but before the output arrives, so publication
  // finds a valid reservation on a closed `Work` and must refuse it.
  viewer.close_because("explicit-or-lifecycle");
  au.recovery = std::move(submission);
  sink(std::move(au));
  EXPECT_EQ(viewer.snapshot().total, 0u) << "the closed viewer's bytes are back";
  // The refusal is read from the receipt, not the unit: it names the reason and the output by
  // encoder identity, submission 21 and fid 60.
  const auto refused = receipt->snapshot().source_diagnostic.last_output_refusal;
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->branch.kind, rp::NativeOutputRefusalBranch::Kind::WorkClosed);
  EXPECT_EQ(refused->identity, (rp::NativeOutputIdentity{book.encoder_identity(), 21, 60}));
}

// Tokens are ten times the fid, so each pair can be checked by eye. The key at fid 4 leaves one
// entry, {40, 4}; the 64 deltas 5 to 68 then make 65, one over `MAX_LTR_TOKENS`, and the oldest
// entry goes. The units are never drained, as token bookkeeping does not depend on a viewer
// reading.
TEST_F(SinkFixture, LtrTokens) {
  auto sink = make(std::make_shared<EncoderOutputLease>());
  for (std::uint32_t fid = 1; fid <= 3; ++fid) sink(unit(fid, false, fid * 10));
  sink(unit(4, true, 40));  // a key clears the earlier tokens but keeps its own
  EXPECT_EQ(*items_->tokens, (std::vector<std::pair<std::int64_t, std::uint32_t>>{{40, 4}}));
  for (std::uint32_t fid = 5; fid < 5 + 64; ++fid) sink(unit(fid, false, fid * 10));
  ASSERT_EQ(items_->tokens->size(), MAX_LTR_TOKENS);
  EXPECT_EQ(items_->tokens->front(), (std::pair<std::int64_t, std::uint32_t>{50, 5}));  // the oldest was dropped
  EXPECT_EQ(items_->tokens->back(), (std::pair<std::int64_t, std::uint32_t>{680, 68}));
}

// With fid 100 pending as the refresh, the matching delta ships as `KIND_RKEY` and a key keeps its
// own kind. Fid 101 shows that the refresh was dropped, so it ships as a plain delta. The mark is
// cleared in all three cases, or a later unit could be tagged wrongly.
TEST_F(SinkFixture, PendingRefreshTagging) {
  struct Case {
    const char* name;
    std::uint32_t fid;
    bool key;
    std::uint8_t kind;
  };
  for (const auto& c : std::vector<Case>{
           {"the refresh itself", 100, false, wire::KIND_RKEY},
           {"an IDR meant as refresh ships as key", 100, true, wire::KIND_KEY},
           {"a later fid clears a dropped refresh", 101, false, wire::KIND_DELTA},
       }) {
    SCOPED_TRACE(c.name);
    auto sink = make(std::make_shared<EncoderOutputLease>());
    // Has to follow `make`, which creates a new `rkey` for each sink.
    items_->rkey->store(100);
    sink(unit(c.fid, c.key));
    const auto units = drain();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].kind, c.kind);
    EXPECT_EQ(items_->rkey->load(), NO_RKEY);
  }
}

// Without a receiver the broadcast reaches nobody, yet key 7 must be cached and both units
// counted. The delta 8 does not replace the cached key.
TEST_F(SinkFixture, KeyWithoutViewersStillBecomesTheLastKeyFrame) {
  rx_.reset();
  auto sink = make(std::make_shared<EncoderOutputLease>());
  sink(unit(7, true));
  sink(unit(8, false));
  ASSERT_TRUE(chain_->keyframes().last_keyframe());
  EXPECT_EQ(chain_->keyframes().last_keyframe()->fid, 7u);
  EXPECT_EQ(items_->produced->load(), 2u);
}

// One sink serves both scopes, so the switch is consulted on each output and not fixed when the
// sink is built.
TEST_F(SinkFixture, TraceFollowsTheCaptureTraceSwitch) {
  auto sink = make(std::make_shared<EncoderOutputLease>());
  {
    zc_sink::testing::ScopedSwitches trace(true, std::nullopt);
    sink(unit(1, true));
  }
  {
    zc_sink::testing::ScopedSwitches quiet(false, std::nullopt);
    sink(unit(2, false));
  }
  EXPECT_EQ(log_->count("VT encode fid=1 key=true"), 1u);
  EXPECT_EQ(log_->count("VT encode fid=2"), 0u);
}

TEST_F(SinkFixture, MasksAndLatency) {
  auto sink = make(std::make_shared<EncoderOutputLease>());
  const media_core::frame::DamageRect r{0, 0, 16, 16};
  // The mask is registered under fid 5 before that output arrives, the order the submit path
  // keeps. The `true` is the idle-refresh mark.
  items_->masks->emplace(5, std::make_pair(media_core::frame::DamageMask::from_rects(64, 48, {&r, 1}), true));
  sink(unit(5, false));
  const auto units = drain();
  ASSERT_EQ(units.size(), 1u);
  EXPECT_TRUE(units[0].damage_mask);
  EXPECT_TRUE(units[0].idle_refresh);
  // The entry is taken out as it is used, which keeps the book from growing with every frame.
  EXPECT_TRUE(items_->masks->empty());
  EXPECT_EQ(log_->count("native idle refresh VT output"), 1u);
  // Slot 1 of the latency triple is the sample count; one output adds one sample.
  EXPECT_EQ((*items_->enc_lat)[1].load(), 1u);
}

TEST_F(SinkFixture, KeyFramesLeaveKeyBudgetEvidence) {
  auto book = std::make_unique<key_budget::testing::FakeSubmissions>();
  // The proof takes ownership of the fake, so this raw pointer is usable only while that proof
  // lives. The proof is swapped before `make`, which passes it to the sink.
  auto* fake = book.get();
  proof_ = std::make_shared<BaseOutputProof>(std::move(book));
  const key_budget::SessionKey session{0x77, 0};
  fake->record(5, session, 3'000'000);
  fake->record(8, session, 0);
  auto sink = make(std::make_shared<EncoderOutputLease>());

  sink(unit(5, true));
  // The last value is the rate recorded for fid 5; a key without a positive recorded rate leaves
  // no evidence.
  const chain::KeyBudgetEvidence five{5, 6, 0, "avc1.640028", 64, 48, 3'000'000};
  EXPECT_EQ(chain_->keyframes().last_key_budget(), five);
  sink(unit(6, false));  // a delta changes nothing
  EXPECT_EQ(chain_->keyframes().last_key_budget(), five);
  sink(unit(7, true));  // no rate on record: the evidence is forgotten, not kept stale
  EXPECT_EQ(chain_->keyframes().last_key_budget(), std::nullopt);
  EXPECT_EQ(chain_->keyframes().last_keyframe()->fid, 7u);
  // Fid 5 is sent again to restore evidence first, so the empty result after fid 8 comes from its
  // recorded 0 and not from fid 7.
  sink(unit(5, true));
  sink(unit(8, true));  // recorded at 0: unproven
  EXPECT_EQ(chain_->keyframes().last_key_budget(), std::nullopt);
}

// Sends fid 10 against a marker tagged with fid 10 and ordinal 3. The seed marker completes only
// for a key from the matching epoch while the ordinal is still 3. The warm list is looser: it also
// accepts a key from a replacement session or after the ordinal moved to 4.
TEST_F(SinkFixture, KeyFramesCompleteTheStartupCache) {
  constexpr std::uint64_t kReplacement = ~std::uint64_t{0};
  struct Case {
    const char* name;
    std::uint64_t sink_epoch;
    bool key;
    std::uint64_t ordinal_now;
    bool completes;
    bool warm_completes;
  };
  const std::vector<Case> cases = {
      {"the tagged submission's key", 0, true, 3, true, true},
      {"a replacement never completes the seed marker", kReplacement, true, 3, false, true},
      {"a later start-up submission took over", 0, true, 4, false, true},
      {"another epoch completes neither", 5, true, 3, false, false},
      {"a delta completes nothing", 0, false, 3, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = make(std::make_shared<EncoderOutputLease>(), c.sink_epoch);
    {
      // The inner scope ends this guard before the sink runs, because the sink needs the same lock
      // to update the state.
      auto st = items_->startup_au->lock_or_panic("startup_au");
      st->ordinal = c.ordinal_now;
      st->pending = warm_startup::NativeStartupAuMeta{10, 3, {}, 0};
      st->warm = warm_startup::WarmStartupState{};
      st->warm->pending_fids = {11, 10, 12};
      // Eight fids fill the completed list, so one more shows the eviction: 10 is appended and 1,
      // the oldest, falls out.
      st->warm->completed_fids = {1, 2, 3, 4, 5, 6, 7, 8};
    }
    sink(unit(10, c.key));
    auto st = items_->startup_au->lock_or_panic("startup_au");
    EXPECT_EQ(st->completed.has_value(), c.completes);
    if (c.completes) {
      EXPECT_EQ(st->completed->first.fid, 10u);
      EXPECT_EQ(st->completed->second.fid, 10u);
      EXPECT_TRUE(st->completed->second.is_key());
    }
    // Even a key that cannot complete the marker clears it, so no later key can be matched to it.
    // A delta leaves it waiting.
    EXPECT_EQ(st->pending.has_value(), !c.key) << "a key consumes the marker either way";
    if (c.warm_completes) {
      EXPECT_EQ(st->warm->pending_fids.size(), 2u);
      EXPECT_EQ(st->warm->completed_fids, (std::vector<std::uint32_t>{2, 3, 4, 5, 6, 7, 8, 10}));
    } else {
      EXPECT_EQ(st->warm->pending_fids.size(), 3u);
    }
  }
}

// Every published key records its size for the stream and the build's source
// generation, with a revision that rises; deltas and refused keys record
// nothing.
TEST_F(SinkFixture, PublishedKeysRecordTheirSizeForTheSourceGeneration) {
  // The chain and tables are replaced before `make`, which hands both to the sink. Starting from
  // 41 keeps the generation under test apart from a default of 0.
  chain_ = std::make_shared<chain::CaptureChain>(41);
  const std::uint64_t gen = chain_->generation();
  tables_ = make_chain_tables();
  auto sink = make(std::make_shared<EncoderOutputLease>());
  // Pads the short unit with filler up to the wanted size, as the recorded estimate is the byte
  // length of the data.
  const auto sized = [](std::uint32_t fid, bool key, std::size_t bytes) {
    encode_vt_mac::VtAu au = unit(fid, key);
    au.data.resize(bytes, 0x5a);
    return au;
  };
  // The chain's tables, which the sink is handed, keep its estimate.
  const auto key_size_estimate = [this](std::uint64_t source_gen) { return tables_->key_sizes->find(source_gen); };
  EXPECT_EQ(key_size_estimate(gen), std::nullopt);

  sink(sized(0, true, 90'000));
  const auto first = key_size_estimate(gen);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->bytes, 90'000u);
  EXPECT_EQ(first->source_gen, gen);

  sink(sized(1, false, 4'000));
  EXPECT_EQ(key_size_estimate(gen), first);

  // The newer key replaces the estimate of 90'000 outright, with no averaging, and the higher
  // revision tells a reader that it changed.
  sink(sized(2, true, 120'000));
  const auto second = key_size_estimate(gen);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->bytes, 120'000u);
  EXPECT_GT(second->revision, first->revision);

  // The source moved: the old build's key is refused and records nothing.
  chain_->bump_generation();
  // The sink still carries the old generation, so this key is refused: the old estimate keeps its
  // bytes and revision, and the new generation gains none.
  sink(sized(3, true, 150'000));
  EXPECT_EQ(key_size_estimate(gen), second);
  EXPECT_EQ(key_size_estimate(gen + 1), std::nullopt);
  // Fids 0, 1 and 2 were broadcast and fid 3 was not. Three units fit the capacity of 4, so
  // reading them only here loses nothing.
  EXPECT_EQ(drain().size(), 3u);
}

// 300 synthetic BGRA frames through the encoder stand-in become base units on
// a capacity-4 broadcast, read as they come; the dumped Annex B stream
// decodes with ffprobe, key frames exactly where they were asked for.
TEST_F(SinkFixture, ThreeHundredFramesDecodeWithTheRightKeys) {
  constexpr std::uint32_t kW = 160, kH = 96;
  // This lease has no loss book. Activated at 0, it accepts frames from the first one on but still
  // wants a key first.
  auto lease = EncoderOutputLease::pending(nullptr);
  lease->activate(0);
  auto enc = encode_vt_mac::VtH264Encoder::new_full(false, kW, kH, 2'000'000, 60, std::nullopt, 6000, std::nullopt,
                                                    true, make(lease), nullptr);
  ASSERT_TRUE(enc);
  const std::string path = ::testing::TempDir() + "base_au_sink_stream.h264";
  std::ofstream out(path, std::ios::binary);
  std::vector<bool> keys;
  const std::vector<std::uint32_t> asked = {0, 100, 217};
  for (std::uint32_t fid = 0; fid < 300; ++fid) {
    auto pb = encode_vt_mac::testing::synthetic_frame(kW, kH, static_cast<int>(fid));
    bool want_key = std::find(asked.begin(), asked.end(), fid) != asked.end();
    // `force_once` stands on the left so that it runs even when a key is already wanted. The other
    // way round, fid 0 would skip the call and the lease's forced key would be claimed by a later
    // frame that was not asked to be one.
    want_key = lease->force_once(fid, (*enc)->session_tag()) || want_key;
    // Timestamps advance by 16'667 µs, about 60 frames a second: fid 3 is submitted at 50'001 µs.
    ASSERT_TRUE((*enc)->submit(pb.get(), static_cast<std::int64_t>(fid) * 16'667, fid, want_key));
    (*enc)->flush();
    for (auto& u : drain()) {  // never more than the capacity outstanding
      // The number of units seen so far must equal the next fid, which catches a lost, repeated or
      // reordered unit at once.
      EXPECT_EQ(u.fid, keys.size());
      keys.push_back(u.is_key());
      out.write(reinterpret_cast<const char*>(u.data.data()), static_cast<std::streamsize>(u.data.size()));
    }
  }
  // Closing writes out the buffered bytes, so ffprobe reads the complete stream.
  out.close();
  ASSERT_EQ(keys.size(), 300u);
  for (std::uint32_t fid = 0; fid < 300; ++fid) {
    const bool asked_key = std::find(asked.begin(), asked.end(), fid) != asked.end();
    EXPECT_EQ(keys[fid], asked_key) << fid;
  }
  // The key positions were checked above, so a machine without ffprobe skips only the decoding
  // part.
  if (!test_support::tool_available("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  const auto probe = test_support::run_command(
      {"ffprobe", "-v", "error", "-f", "h264", "-show_entries", "frame=key_frame", "-of", "csv=p=0", path});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  std::istringstream frames(probe.out);
  std::vector<bool> decoded;
  // ffprobe prints one row per frame, beginning with 1 for a key. Only the first character is
  // compared, so anything after the flag in a row does no harm, and blank rows add no frame.
  for (std::string line; std::getline(frames, line);) {
    if (!line.empty()) decoded.push_back(line[0] == '1');
  }
  // Comparing whole vectors checks the decoded frame count as well as each key's position.
  EXPECT_EQ(decoded, keys);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace tavric_host::capture_mac::base_au_sink
