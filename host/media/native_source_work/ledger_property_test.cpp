// Random holders of every kind on random Works, in random order, with closes
// interleaved: whatever happens, every Work ends with nothing held and no
// snapshot on the way finds the ledger inconsistent.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "host/media/native_source_work/audio/permit.h"
#include "host/media/native_source_work/discovery/reservation.h"
#include "host/media/native_source_work/optional_reservation.h"
#include "host/media/native_source_work/publication.h"
#include "host/media/native_source_work/secondary/unit.h"
#include "host/media/native_source_work/testing/fakes.h"
#include "host/media/native_source_work/testing/reserve.h"

namespace tavric_host::native_source_work {
namespace {

using std::chrono::hours;

// One actor's holders; everything it holds goes when it is cleared.
struct Holders {
  // Most of these own a charge on some Work, so moving one between vectors or to a local moves the
  // charge with it, and destroying it gives the charge back.
  std::vector<Packet> packets;
  std::vector<Encoding> encodings;
  std::vector<Encoded> encoded;
  std::vector<Publication> publications;
  std::vector<OptionalReservation> optionals;
  std::vector<std::shared_ptr<SourceFrame>> frames;
  std::vector<std::shared_ptr<audio::Permit>> permits;
  std::vector<secondary::AcceptedUnit> units;
  std::vector<secondary::PreparedMessage> messages;
  std::vector<secondary::Fragment> fragments;
  std::vector<discovery::Reservation> discoveries;

  // Destroying the holders is what returns their bytes. EveryWorkEndsEmpty must call this before
  // expect_empty, because h is still in scope there and its own destructor would run too late.
  void clear() {
    fragments.clear();
    messages.clear();
    units.clear();
    permits.clear();
    discoveries.clear();
    frames.clear();
    publications.clear();
    encoded.clear();
    packets.clear();
    optionals.clear();
    encodings.clear();
  }
};

// Keeps references to the Works and limits, so both must outlive the Driver. The generator belongs
// to the Driver alone, so threads that each own a Driver share no random state.
class Driver {
 public:
  Driver(std::vector<Work>& works, std::vector<RecoveryLimit>& limits, std::uint32_t seed)
      : works_(works), limits_(limits), rng_(seed) {}

  // Draws a Work first, then k from 0 to 19: below 10 goes to media_step, the rest to side_step.
  // Steps that use up an existing holder draw it separately, so its Work is often not w.
  void step(Holders& h) {
    const Work& w = pick_work();
    const std::uint64_t k = pick(20);
    if (k < 10) {
      media_step(h, w, k);
    } else {
      side_step(h, w, k);
    }
  }

 private:
  // Encoder reservations, encoded units, packets and publications.
  void media_step(Holders& h, const Work& w, std::uint64_t k) {
    switch (k) {
      case 0:
        // The size runs from 0 to 2'999, so the refused zero-byte packet also comes up.
        if (auto p = w.independent_packet(pick(3'000))) h.packets.push_back(std::move(*p));
        break;
      case 1:
      case 2: {
        std::optional<RecoveryLimit> limit;
        // One reservation in three carries a recovery limit. Without some of these the charged
        // check at the end of EveryWorkEndsEmpty would stay at zero.
        if (pick(3) == 0 && !limits_.empty()) limit = limits_[pick(limits_.size())];
        if (!w.snapshot().closed) h.encodings.push_back(testing::reserve(w, 1 + pick(5'000), limit));
        break;
      }
      case 3:
        if (!h.encodings.empty()) {
          Encoding e = take(h.encodings);
          // The payload, 0 to 7'999 bytes, is drawn without regard to the 1 to 5'000 reserved, so
          // an encode may come out larger than its reservation. The reservation has left the list
          // whatever the outcome.
          std::vector<std::uint8_t> payload(pick(8'000));
          if (auto done = encoded_payload_with_context(std::move(e), payload, nullptr, now_)) {
            h.encoded.push_back(std::move(*done));
          }
        }
        break;
      case 4:
        // The result is dropped because either answer must leave the ledger consistent.
        if (!h.encoded.empty()) (void)h.encoded[pick(h.encoded.size())].packetized_cost(pick(9'000));
        break;
      case 5:
        if (!h.encoded.empty()) {
          auto& e = h.encoded[pick(h.encoded.size())];
          // Asks for 1 to cost + 1 bytes: with a cost of 500 the draw is 1 to 501, so it sometimes
          // asks for one byte more than the unit has.
          if (auto p = e.carve_original(1 + pick(e.cost() + 1))) h.packets.push_back(std::move(*p));
        }
        break;
      case 6:
        if (!h.packets.empty()) (void)h.packets[pick(h.packets.size())].bind_cost(pick(2'000));
        break;
      case 7:
        if (!h.encoded.empty()) {
          // Once taken, e lives only to the end of this block, so whatever it still holds after
          // finish_original is released here.
          Encoded e = take(h.encoded);
          if (pick(2) == 0 && e.cost() != 0) {
            // Sent in full: one packet carries the rest and leaves the wire first.
            (void)e.carve_original(e.cost());
          }
          if (auto frame = e.finish_original(pick(2) == 0)) h.frames.push_back(std::move(*frame));
        }
        break;
      case 8: {
        std::vector<Encoded> entries;
        // Takes up to three units, fewer if the list is shorter. None at all is a legal draw, so
        // make also sees an empty list, and the units may come from different Works or share one.
        const std::size_t n = std::min<std::size_t>(pick(4), h.encoded.size());
        for (std::size_t i = 0; i < n; ++i) entries.push_back(take(h.encoded));
        if (auto p = Publication::make(std::move(entries))) h.publications.push_back(std::move(*p));
        break;
      }
      case 9:
        if (!h.publications.empty()) {
          // The publication stays in the list, so later steps can claim or take from it again. As
          // w was drawn separately, the publication may hold nothing for it.
          const auto& p = h.publications[pick(h.publications.size())];
          auto got = pick(2) == 0 ? p.claim(w) : p.take(w);
          if (got) h.encoded.push_back(std::move(*got));
        }
        break;
      default: break;
    }
  }

  // Optional, cached, audio, secondary and discovery holders, closes and drops.
  void side_step(Holders& h, const Work& w, std::uint64_t k) {
    switch (k) {
      case 10:
        // The quote allows 0 to 4'999 bytes above the current total, so both outcomes occur: at a
        // total of 1'000, a draw of 2'500 sets the limit to 3'500 and a request for 3'000 bytes is
        // refused.
        if (auto r = OptionalReservation::reserve(w, pick(4'000), [&](const Snapshot& s) {
              return std::optional<std::uint64_t>(s.total + pick(5'000));
            })) {
          h.optionals.push_back(std::move(*r));
        }
        break;
      case 11:
        if (!h.optionals.empty()) {
          auto& r = h.optionals[pick(h.optionals.size())];
          // Both branches draw from 0 to remaining + 1. With 100 bytes left that is 0 to 101,
          // where 0 and 101 are refused and must change nothing.
          if (pick(2) == 0) {
            if (auto p = r.packet(pick(r.remaining() + 2))) h.packets.push_back(std::move(*p));
          } else {
            (void)r.consume_existing(pick(r.remaining() + 2));
          }
        }
        break;
      case 12: {
        std::optional<Publication> cached;
        // This is a copy, so the original publication stays in the list and both may be alive at
        // once.
        if (!h.publications.empty() && pick(2) == 0) cached = h.publications[pick(h.publications.size())];
        if (auto p = Publication::cached_startup(w, cached, pick(3'000))) h.publications.push_back(std::move(*p));
        break;
      }
      case 13:
        // A step closes a Work about once in 160, roughly four times in a 600-step run over four
        // Works, so open and closed Works are used side by side. A "superseded" close still leaves
        // a drain allowance for independent packets.
        if (pick(8) == 0) w.close_because(pick(2) == 0 ? "superseded" : "explicit-or-lifecycle");
        break;
      case 14: drop_one(h); break;
      case 16:
        if (const auto g = audio::audio_geometry(w)) {
          // The packet and its permit go into separate lists, so either may be dropped long before
          // the other.
          if (auto r = audio::reserve_audio(w, 1 + pick(300), *g)) {
            h.packets.push_back(std::move(r->first));
            h.permits.push_back(std::move(r->second));
          }
        } else if (!h.permits.empty()) {
          (void)take(h.permits);
        }
        if (!h.permits.empty() && pick(2) == 0) (void)take(h.permits);
        break;
      case 17: {
        secondary::LaneDescriptor lane{};
        // The same 2 and 5 that viewers puts in the lane's sid and epoch; change them together.
        const std::uint32_t key[2] = {2, 5};
        std::memcpy(lane.data() + 32, key, sizeof key);
        const Instant now = present();
        // Opens a new unit if there is none yet, otherwise one time in four.
        if (h.units.empty() || pick(4) == 0) {
          if (auto u = secondary::accept_secondary_unit(w, lane, 1 + pick(50'000), now + hours(1),
                                                        std::chrono::seconds(1), now)) {
            h.units.push_back(std::move(*u));
          }
          break;
        }
        auto& unit = h.units[pick(h.units.size())];
        // One to three fragments of equal cost. The message size starts at the fragment count,
        // which leaves at least one byte for each fragment.
        std::vector<std::uint64_t> costs(1 + pick(3), 1 + pick(2'000));
        if (auto m = unit->prepare_message(costs.size() + pick(1'000), costs, now)) {
          // Half the messages are kept uncommitted, so they are later dropped without ever
          // becoming fragments.
          if (pick(2) == 0) {
            h.messages.push_back(std::move(*m));
          } else if (auto f = secondary::PreparedMessage::commit(std::move(*m), costs, now)) {
            for (auto& fragment : *f) h.fragments.push_back(std::move(fragment));
          }
        }
        // Messages and fragments prepared from this unit may still be in h, so cancelling has to
        // cope with holders that outlive it.
        if (pick(8) == 0) unit->cancel();
        break;
      }
      case 18:
        if (!h.fragments.empty()) (void)h.fragments[pick(h.fragments.size())].bind_cost(pick(3'000));
        if (!h.messages.empty() && pick(2) == 0) (void)take(h.messages);
        if (!h.fragments.empty() && pick(2) == 0) (void)take(h.fragments);
        break;
      case 19:
        if (pick(4) == 0) {
          if (auto r = discovery::reserve_discovery(w, 1 + pick(10'000), present(), [&](Instant, const Snapshot& s) {
                return std::optional<std::uint64_t>(s.total + pick(20'000));
              })) {
            h.discoveries.push_back(std::move(*r));
          }
        } else if (!h.discoveries.empty()) {
          (void)take(h.discoveries);
        } else {
          (void)discovery::seal_discovery_epoch(w, w.snapshot().video_allowance->allowance);
        }
        break;
      // Only 15 lands here, as the other values from 10 to 19 have their own case.
      default:
        (void)w.snapshot();  // trips on a broken invariant
        break;
    }
  }

  // Covers six of the lists. Permits, messages, fragments and discoveries are dropped by their own
  // cases in side_step, while accepted units stay until clear().
  void drop_one(Holders& h) {
    switch (pick(6)) {
      case 0:
        if (!h.packets.empty()) (void)take(h.packets);
        break;
      case 1:
        if (!h.encodings.empty()) (void)take(h.encodings);
        break;
      case 2:
        if (!h.encoded.empty()) (void)take(h.encoded);
        break;
      case 3:
        if (!h.publications.empty()) (void)take(h.publications);
        break;
      case 4:
        if (!h.optionals.empty()) (void)take(h.optionals);
        break;
      default:
        if (!h.frames.empty()) (void)take(h.frames);
        break;
    }
  }

  // Uniform over 0 to n - 1. Zero needs its own answer because n - 1 would wrap to the largest
  // 64-bit value. Callers that use the result as an index must check for an empty vector first.
  std::uint64_t pick(std::uint64_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
  }
  const Work& pick_work() { return works_[pick(works_.size())]; }
  // Removes a random element without shifting the rest: with four elements and i = 1, the fourth
  // moves into slot 1 and the last slot is popped. The test on i avoids moving the last element
  // onto itself. v must not be empty.
  template <typename T>
  T take(std::vector<T>& v) {
    const std::size_t i = pick(v.size());
    T out = std::move(v[i]);
    if (i != v.size() - 1) v[i] = std::move(v.back());
    v.pop_back();
    return out;
  }

  std::vector<Work>& works_;
  std::vector<RecoveryLimit>& limits_;
  std::mt19937 rng_;
  // Fixed when the Driver is built and used for encoded payloads; the secondary and discovery
  // cases read present() at each step instead.
  Instant now_ = std::chrono::steady_clock::now();
};

// Call only once the holders are gone and the threads joined. A closed Work must be just as empty
// as an open one.
void expect_empty(const std::vector<Work>& works) {
  for (const Work& w : works) {
    const Snapshot s = w.snapshot();
    EXPECT_EQ(s.total, 0u);
    EXPECT_EQ(s.pending, 0u);
    EXPECT_EQ(s.future, 0u);
    EXPECT_EQ(s.open_encodings, 0u);
    EXPECT_EQ(s.unsent_frames + s.sent_frames, 0u);
  }
}

struct FixedSettings final : audio::SettingsSource {
  std::uint64_t settings_generation() const override { return 0; }
};

// Works whose allowance and service make recovery limits, audio, secondary
// lanes and discovery reservations live for an hour.
std::vector<Work> viewers(std::size_t n, std::vector<RecoveryLimit>& limits) {
  const Instant now = std::chrono::steady_clock::now();
  std::vector<Work> works(n);
  // The same allowance goes to the Works and to both recovery limits. Its window opens an hour
  // back and ends an hour ahead, so it doesn't expire during a run.
  const auto a = testing::allowance(now - hours(1), now + hours(1), 8'000'000, 4'000'000);
  static const auto book = std::make_shared<const testing::FakeSendBook>();
  static const auto control = std::make_shared<const FixedSettings>();
  ladder_alloc::network::NativeSecondaryAllowance lane;
  lane.grant.valid_from = now - hours(1);
  lane.grant.valid_until = now + hours(1);
  lane.live = ladder_alloc::network::new_live_flag();
  lane.scope = std::make_shared<ladder_alloc::network::SecondaryScope>(nullptr);
  lane.sid = 2;
  lane.epoch = 5;
  lane.secondary_ip_bps = 800'000;
  for (const Work& w : works) {
    w.bind_native_packetization(1'200, 0, book);
    audio::Allocation sound;
    // Made anew for each Work, unlike the secondary lane, whose one scope is shared by all the
    // Works.
    sound.allowance.live = ladder_alloc::network::new_live_flag();
    sound.allowance.scope = std::make_shared<ladder_alloc::network::AudioScope>(nullptr);
    sound.allowance.audio_ip_bps = 64'000;
    sound.allowance.total_ip_bps = 64'000;
    sound.control = control;
    sound.demand_bps = 64'000;
    sound.ceiling_bps = 64'000;
    // Matches the largest size side_step asks for, 1 + pick(300).
    sound.max_audio_packet_bytes = 300;
    audio::set_audio_allocation(w, sound);
    // set_allocation_locked works on the State itself, so it has to run inside with_state.
    w.with_state([&](State& s) { secondary::set_allocation_locked(s, secondary::Allocation{{lane}, 1'000'000}); });
    testing::publish_allowance(w, a, 8'000'000);
    testing::publish_service(w, now, 8'000'000, 8'000'000);
  }
  limits.push_back(RecoveryLimit::make(a, now + hours(1), 8'000'000, 200'000));
  limits.push_back(RecoveryLimit::make(a, now + hours(1), 8'000'000, 20'000));
  return works;
}

TEST(LedgerProperty, EveryWorkEndsEmpty) {
  std::uint64_t charged = 0;
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::vector<RecoveryLimit> limits;
    auto works = viewers(4, limits);
    Driver driver(works, limits, seed);
    Holders h;
    for (int i = 0; i < 600; ++i) driver.step(h);
    h.clear();
    expect_empty(works);
    // Summed over all the seeds, since a single run may complete no limited frame. It keeps the
    // test from passing without having exercised the limits.
    charged += limits[0].committed->load() + limits[1].committed->load();
  }
  EXPECT_GT(charged, 0u) << "recovery-limited frames were completed";
}

TEST(LedgerProperty, EveryWorkEndsEmptyOnEightThreads) {
  std::vector<RecoveryLimit> limits;
  auto works = viewers(5, limits);
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 8; ++t) {
    // Each thread has its own Driver and Holders and shares only the Works and limits. The seed
    // fixes a thread's draws but not how the threads interleave.
    threads.emplace_back([&works, &limits, t] {
      Driver driver(works, limits, 100 + t);
      Holders h;
      for (int i = 0; i < 3'000; ++i) {
        driver.step(h);
        if (i % 7 == 0) {
          // Several Works at once, in address order, as multi-viewer admission does.
          std::vector<const Work*> all;
          all.reserve(works.size());
          for (const Work& w : works) all.push_back(&w);
          // Held to the end of this block, so it is released before the next driver.step locks a
          // Work by itself. state_unlocked may be read only while it is held.
          MultiLock lock(all);
          for (const Work* w : all) (void)Snapshot::of(w->state_unlocked());
        }
      }
      h.clear();
    });
  }
  for (auto& t : threads) t.join();
  expect_empty(works);
  for (const auto& l : limits) EXPECT_LE(l.committed->load(), l.original_maximum) << "charges never pass the maximum";
}

// Whichever goes last frees the ledger, once: the last Work handle on one
// thread, the last holders (and a handle made from one) on another. The
// ledger's close handler holds a token, so its release shows the ledger went.
TEST(LedgerProperty, TheLastHandleAndTheLastHolderMayGoOnDifferentThreads) {
  // Which side finishes last varies from round to round, hence the many repetitions.
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    // Optional, so that reset() can end this handle while the other thread is still running.
    std::optional<Work> work(std::in_place);
    const auto token = std::make_shared<int>();
    ASSERT_TRUE(work->on_close([token] {}));
    std::optional<Packet> packet = work->independent_packet(10);
    std::optional<Encoding> reservation = testing::reserve(*work, 100);
    std::thread holder([&] {
      // Must be made before packet is reset. It is destroyed at the end of the lambda, after both
      // holders, so a Work handle is the last thing this thread lets go.
      const Work copy = packet->work();
      packet.reset();
      reservation.reset();
    });
    work.reset();
    // The join must come first, as use_count is only dependable once no other thread can be
    // changing it.
    holder.join();
    EXPECT_EQ(token.use_count(), 1) << "the ledger was not freed";
  }
}

}  // namespace
}  // namespace tavric_host::native_source_work
