// Hostile workspace input: a controlling viewer sends 10,000 AddStream,
// SwapStream and RemoveStream commands with made-up kinds, sources and sids,
// as fast as it likes, while the ports answer in any order (snapshots that
// lack the source, chain starts that fail, retargets refused or taken, stops
// and bounds landing late). Every command is answered exactly once, the
// invariant suite finds nothing after any turn, and once the viewer has gone
// and its effects have landed no secondary row, capacity unit or catalog
// request is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "host-control/actor/testing/reducer_harness.h"
#include "host-control/invariants/checks/checks.h"

namespace tavric_host_control::actor {
namespace {

using namespace testing;
using model::stream::SourceSel;

constexpr std::uint64_t kViewer = 1;
constexpr int kCommands = 10'000;

effect::CatalogSnapshot catalog(bool window_9) {
  effect::CatalogSnapshot snapshot;
  snapshot.displays.push_back({std::nullopt, SourceSel::display(0), "Main display", 1920, 1080});
  snapshot.displays.push_back({std::nullopt, SourceSel::display(1), "Display 2", 1280, 720});
  snapshot.windows.push_back({std::nullopt, SourceSel::window(7), "Editor", 800, 600});
  snapshot.windows.push_back({std::nullopt, SourceSel::window(8), "Terminal", 640, 480});
  if (window_9) snapshot.windows.push_back({std::nullopt, SourceSel::window(9), "Notes", 400, 300});
  return snapshot;
}

// The port world: answers what is outstanding, each effect with probability
// `p`, in a shuffled order; a deadline only once it is due (or when `late`
// moves the clock to it).
class Ports {
 public:
  Ports(Harness& h, std::mt19937_64& rng) : h_(h), rng_(rng) {}

  void answer(double p, bool late = false) {
    std::vector<effect::Effect> due;
    std::vector<effect::Effect> kept;
    for (auto& issued : h_.outstanding) {
      const auto* deadline = std::get_if<effect::request::ScheduleDeadline>(&issued.request);
      const bool ready = deadline == nullptr || late || deadline->due <= h_.now;
      (ready && chance(p) ? due : kept).push_back(issued);
    }
    h_.outstanding = std::move(kept);
    std::shuffle(due.begin(), due.end(), rng_);
    for (const auto& issued : due) {
      h_.budget.release(issued.registration);
      answer_one(issued);
    }
  }

 private:
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  void answer_one(const effect::Effect& issued) {
    if (const auto* request = std::get_if<effect::request::EnumerateCatalog>(&issued.request)) {
      h_.serve(effect::Completion{c::CatalogReady{issued.id, request->operation, catalog(chance(0.5))}});
    } else if (const auto* start = std::get_if<effect::request::StartChain>(&issued.request)) {
      if (chance(0.15)) {
        h_.serve(effect::Completion{c::ChainStartFailed{
            issued.id, start->sid, start->generation, start->operation, start->stop_epoch, start->secure_epoch,
            model::stream::FailureReason::of(model::stream::FailureReason::Kind::CaptureFailed, "no picture")}});
      } else {
        h_.complete(issued);
      }
    } else if (const auto* retarget = std::get_if<effect::request::RetargetChain>(&issued.request)) {
      c::RetargetFinished done;
      done.effect = issued.id;
      done.sid = retarget->sid;
      done.disposition =
          chance(0.7) ? effect::RetargetDisposition::AcceptedMayHaveMoved : effect::RetargetDisposition::RefusedNoMove;
      done.rebound_lease = done.rebound() ? ids::ChainLease{2'000'000 + issued.id.value()} : retarget->lease;
      done.rebound_source = retarget->target;
      done.provenance = ids::CaptureSourceGeneration{issued.id.value()};
      done.to_generation = retarget->to_generation;
      done.operation = retarget->operation;
      done.stop_epoch = retarget->stop_epoch;
      done.secure_epoch = retarget->secure_epoch;
      done.episode = ids::ReadinessEpisodeId{issued.id.value()};
      h_.serve(effect::Completion{done});
    } else if (const auto* stop = std::get_if<effect::request::StopChain>(&issued.request)) {
      h_.serve(effect::Completion{c::ChainStopped{issued.id, stop->sid, stop->lease}});
    } else if (const auto* deadline = std::get_if<effect::request::ScheduleDeadline>(&issued.request)) {
      h_.now = std::max(h_.now, deadline->due);
      h_.serve(effect::Completion{c::DeadlineElapsed{issued.id, deadline->deadline, deadline->owner}});
    } else {
      h_.complete(issued);
    }
  }

  Harness& h_;
  std::mt19937_64& rng_;
};

// Mostly aimed at rows that exist (their sids are what a viewer knows),
// sometimes at any sid at all.
command::SessionCommand hostile_command(const HostState& state, std::mt19937_64& rng) {
  auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  static const std::vector<std::string> kinds{"display", "window", "window", "Display", "screen", ""};
  auto source = [&]() -> model::stream::SourceRequest {
    const std::string& kind = kinds[pick(kinds.size())];
    return {kind, kind == "display" ? pick(3) : 6 + pick(4)};
  };
  std::vector<ids::StreamId> rows;
  rows.reserve(state.streams.size());
  for (const auto& [sid, row] : state.streams) rows.push_back(sid);
  const auto sid = pick(10) < 7 ? rows[pick(rows.size())] : ids::StreamId{static_cast<std::uint32_t>(pick(64))};
  switch (pick(3)) {
    case 0: return command::AddStream{ids::ClientOperationId{"a"}, source()};
    case 1: return command::SwapStream{ids::ClientOperationId{"s"}, sid, source()};
    default: return command::RemoveStream{ids::ClientOperationId{"r"}, sid};
  }
}

std::optional<outcome::WireReason> reason_of(const outcome::Reply& reply, bool& ok) {
  if (const auto* ack = std::get_if<outcome::WorkspaceAck>(&reply)) {
    ok = ack->ok;
    return ack->reason;
  }
  if (const auto* ack = std::get_if<outcome::StreamAck>(&reply)) {
    ok = ack->ok;
    return ack->reason;
  }
  ok = false;
  return std::nullopt;
}

TEST(WorkspaceChurn, TenThousandHostileCommandsAreEachAnsweredOnceAndLeaveNothingBehind) {
  Harness h;
  h.state.workspace_enabled = true;
  h.state.secondary_capacity = 3;
  make_primary_active(h);
  live_viewer(h, kViewer, 4);
  h.drain();
  ASSERT_TRUE(h.state.control.stable_controller(ids::SessionId{kViewer}));

  std::set<std::uint64_t> commands;
  std::map<std::string, std::uint64_t> answers;  // by reason ("ok" when accepted)
  std::uint64_t turns = 0;
  h.after_turn = [&](const HostState& state, const outcome::Decision& decision) {
    ++turns;
    for (const auto& violation : invariants::run_checks(state, nullptr)) {
      std::string rows;
      for (const auto& [sid, row] : state.streams) {
        rows += " " + std::to_string(sid.value()) + ":" + std::string(row.phase.name());
      }
      ADD_FAILURE() << "turn " << turns << ": " << violation.check << " " << violation.detail << "; rows" << rows;
    }
    for (const auto& [target, reply] : decision.replies) {
      if (!commands.contains(target.value())) continue;
      bool ok = false;
      const auto reason = reason_of(reply, ok);
      ++answers[ok ? std::string("ok") : reason ? std::string(outcome::name_of(*reason)) : std::string("?")];
    }
  };

  std::mt19937_64 rng(20'261'220);
  Ports ports(h, rng);
  for (int i = 0; i < kCommands; ++i) {
    // A burst, or a pause long enough for the rate bucket to refill.
    h.now = ids::Timestamp{h.now.value() + std::uniform_int_distribution<std::uint64_t>(0, 700'000)(rng)};
    commands.insert(h.next_target + 1);  // the harness draws a receipt first
    h.command(kViewer, hostile_command(h.state, rng), true);
    ports.answer(0.4);
    if (::testing::Test::HasFailure()) break;
  }
  ASSERT_FALSE(::testing::Test::HasFailure());

  // The viewer leaves; everything it left in flight lands.
  h.end(kViewer, model::session::SessionEndCause::logout());
  for (int round = 0; round < 100 && !h.outstanding.empty(); ++round) ports.answer(1.0, true);
  h.root_exit(kViewer);
  for (int round = 0; round < 100 && !h.outstanding.empty(); ++round) ports.answer(1.0, true);

  EXPECT_TRUE(h.outstanding.empty());
  for (const auto target : commands) EXPECT_TRUE(h.answered.contains(target)) << "command " << target << " unanswered";
  std::uint64_t total = 0;
  for (const auto& [reason, count] : answers) total += count;
  EXPECT_EQ(total, commands.size()) << "every command answered exactly once";
  for (const char* seen : {"ok", "RateLimited", "OverBudget"}) EXPECT_GT(answers[seen], 0U) << seen;
  for (const auto& [sid, row] : h.state.streams) EXPECT_EQ(sid, ids::kPrimaryStream) << row.phase.name();
  EXPECT_EQ(h.state.secondary_in_use, 0U);
  EXPECT_TRUE(h.state.catalog_operations.empty());
  std::string tally;
  for (const auto& [reason, count] : answers) tally += reason + "=" + std::to_string(count) + " ";
  std::cout << "answers: " << tally << "over " << turns << " turns\n";
}

}  // namespace
}  // namespace tavric_host_control::actor
