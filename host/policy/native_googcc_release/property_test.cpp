// Random runs of the release owner against a scripted controller: originals
// released, discarded, retired by a generation change or refused at write
// start, with pacer padding among them. Every writer is answered exactly
// once, the controller session stays open and the source work is paid back.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <set>

#include "googcc/src/session_test_support.h"
#include "host/policy/native_googcc_release/rtx_padding.h"
#include "host/policy/native_googcc_release/testing/harness.h"

namespace tavric_host::native_googcc_release {
namespace {

namespace gs = tavric_googcc::session;
using platform::runtime::Task;
using tavric_googcc::Emission;
using tavric_googcc::Response;

// The controller's next replies, as the run decides them.
struct Plan {
  // Guards every field below: the run writes the plan while the script's replies consume it.
  std::mutex mutex;
  // Handed over whole in the reply to the next "T" line; discard works the same way.
  std::vector<Emission> release;
  std::vector<std::uint64_t> discard;
  // One entry answers one "S" line, and an empty queue accepts. With two false entries waiting,
  // the next two write starts are refused and the third goes through.
  std::deque<bool> starts;
  std::uint64_t next_emission = 1;
};

TEST(ReleaseOwnerProperty, EveryWriterIsAnsweredOnceAndTheWorkIsPaidBack) {
  // What the runs answered, so a run that never reaches a path shows.
  std::map<std::string, int> seen;
  // The choices come straight from mt19937, whose sequence the standard fixes, so a seed named in
  // a failure draws the same values again.
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    testing::run([seed, &seen]() -> Task<void> {
      std::mt19937 rng(seed);
      auto plan = std::make_shared<Plan>();
      auto script = std::make_shared<gs::testing::Script>([plan](const std::string& line, std::uint64_t time) {
        Response r = gs::testing::Minimal(line, time);
        r.next_send_time_us = 0;
        std::lock_guard lock(plan->mutex);
        if (r.event == "T") {
          r.emissions = std::move(plan->release);
          // A moved-from vector has an unspecified content; clearing it makes sure that no
          // emission is handed out twice.
          plan->release.clear();
          r.discarded_packet_ids = std::move(plan->discard);
          plan->discard.clear();
        }
        if (r.event == "S") {
          r.write_start_accepted = plan->starts.empty() || plan->starts.front();
          if (!plan->starts.empty()) plan->starts.pop_front();
        }
        return tavric_googcc::ffi::Result<Response>(r);
      });
      gs::Session session = co_await gs::testing::Scripted(script);
      testing::Chain chain;
      native_source_work::Work work;
      auto stats = std::make_shared<SessionStatistics>(std::make_shared<adaptive::NativeTxStats>(),
                                                       std::make_shared<native_padding_policy::Slot>(), 1);
      // Stays at 1 for the whole run, so the padding source is not retired; only the originals'
      // own cells change.
      auto padding_generation = std::make_shared<std::atomic<std::uint64_t>>(1);
      auto timestamp = std::make_shared<std::atomic<std::uint32_t>>(0);
      Response first;
      first.next_send_time_us = 0;
      std::optional<ReleaseOwner> owner;
      owner.emplace(session, first,
                    rtx_padding(stats, RtxBinding{chain.rtx, 0xB, 97}, padding_generation, 1, timestamp));
      owner->set_active_writes(chain.writes);
      owner->set_source_work(work);

      // Keeps each receiver until the end of the run. The map is ordered by id, so the searches
      // below pick the oldest waiting original.
      std::map<std::int64_t, platform::runtime::oneshot::Receiver<Answer>> answers;
      // One cell per original, so a rebind retires a single packet and not the whole stream.
      std::map<std::int64_t, std::shared_ptr<std::atomic<std::uint64_t>>> generations;
      // An original stays queued until the tick acts on the plan, so without this set a later
      // operation in the same step could release or discard it a second time.
      std::set<std::int64_t> released;  // in the controller's hands this step
      std::int64_t next_packet = 0;
      std::uint16_t seq = 0;

      for (int step = 0; step < 150; ++step) {
        const int ops = static_cast<int>(rng() % 4);
        for (int op = 0; op < ops; ++op) {
          // Of ten values, 0 to 3 queue an original, 4 to 6 release, 7 discards, 8 rebinds and 9
          // refuses a write start. A release with eight emissions already planned, or a rebind
          // before any original exists, also falls through to the refusal.
          const std::uint32_t pick = rng() % 10;
          // Must be let go before the tick, because the script's reply takes the same mutex and it
          // is not recursive.
          std::lock_guard lock(plan->mutex);
          if (pick < 4) {  // a new original
            const std::int64_t id = next_packet++;
            WirePacket wire{.packet = testing::media_packet(seq++, 200 + rng() % 800), .downstream = chain.video};
            // Charges the work account by the packet's size; the zero total checked at the end
            // shows that every such charge came back.
            wire.work = work.independent_packet(wire.packet.marshal_size() + 28);
            auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
            wire.generation = generation;
            wire.expected_generation = 1;
            generations[id] = generation;
            auto [tx, rx] = platform::runtime::oneshot::channel<Answer>();
            owner->queue(id, Queued{std::move(wire), std::move(tx), rng() % 2 == 0});
            answers.emplace(id, std::move(rx));
          } else if (pick < 7 && plan->release.size() < 8) {  // release a waiting original or pad
            if (rng() % 4 == 0) {
              Emission pad;
              pad.emission_id = plan->next_emission++;
              pad.packet_id = -1;
              pad.type = 2;
              // Gives 1 to 255, the range the padding source accepts along with type 2 and a
              // negative packet id.
              pad.rtp_padding_bytes = static_cast<std::int64_t>(1 + rng() % 255);
              pad.size_ip_bytes = 40 + pad.rtp_padding_bytes;
              plan->release.push_back(pad);
              continue;
            }
            // Releases at most one original, and does nothing when none is free.
            for (const auto& [id, rx] : answers) {
              if (owner->is_queued(id) && !released.contains(id)) {
                Emission e;
                e.emission_id = plan->next_emission++;
                e.packet_id = id;
                e.size_ip_bytes = 1'000;
                plan->release.push_back(e);
                released.insert(id);
                break;
              }
            }
          } else if (pick == 7) {  // the controller discards one it holds
            for (const auto& [id, rx] : answers) {
              if (owner->is_queued(id) && !released.contains(id)) {
                plan->discard.push_back(static_cast<std::uint64_t>(id));
                released.insert(id);
                break;
              }
            }
          } else if (pick == 8 && !generations.empty()) {  // a stream rebinds
            // May hit an original that was answered long ago; the store then has no effect on its
            // answer.
            auto it = generations.begin();
            std::advance(it, rng() % generations.size());
            it->second->store(2);
          } else {
            plan->starts.push_back(false);
          }
        }
        auto ticked = co_await owner->tick();
        CO_ASSERT_TRUE(ticked.has_value(), ticked.error().message);
        released.clear();
        // Between 500 and 2'499 µs, which varies the time between ticks.
        co_await platform::runtime::sleep(std::chrono::microseconds(500 + rng() % 2'000));
      }
      // Whatever still waits is discarded at the end of the session.
      {
        std::lock_guard lock(plan->mutex);
        // Drops refusals that were planned but not used.
        plan->starts.clear();
        for (const auto& [id, rx] : answers) {
          if (owner->is_queued(id)) plan->discard.push_back(static_cast<std::uint64_t>(id));
        }
      }
      CO_ASSERT_TRUE((co_await owner->tick()).has_value());
      EXPECT_FALSE(session.is_closed()) << seed;
      for (auto& [id, rx] : answers) {
        // Does not wait, so an answer has to be there by now. A oneshot channel carries a single
        // value, hence finding one means answered exactly once.
        auto got = rx.try_recv();
        EXPECT_TRUE(got.has_value()) << "seed " << seed << " packet " << id;
        if (!got) continue;
        if (!got->has_value()) {
          // Keyed by the error text, so the paths listed at the end must match the owner's
          // messages letter for letter.
          seen[got->error()] += 1;
        } else {
          seen[std::holds_alternative<Written>(**got)     ? "written"
               : std::holds_alternative<Withdrawn>(**got) ? "withdrawn"
                                                          : "repair"] += 1;
        }
      }
      EXPECT_EQ(owner->queued_count(), 0U);
      // The owner goes first, so that any work it still holds is returned before the total is
      // read.
      owner.reset();
      EXPECT_EQ(work.snapshot().total, 0U) << seed;
      for (const std::string& l : script->lines()) seen["Z lines"] += l.starts_with("Z ") ? 1 : 0;
    });
  }
  for (const char* path :
       {"written", "withdrawn", "binding generation retired", "packet discarded before physical write", "Z lines"}) {
    // Summed over all twelve seeds, so a single run may miss a path. A path that was not reached
    // reads as 0 and fails by name.
    EXPECT_GT(seen[path], 0) << path;
  }
}

}  // namespace
}  // namespace tavric_host::native_googcc_release
