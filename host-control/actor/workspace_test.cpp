// The workspace: adding secondary streams through the catalog, their chain
// starts, and removing them with a bounded answer.
#include "host-control/actor/workspace.h"
#include "host-control/actor/failures.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host-control/actor/testing/reducer_harness.h"

namespace tavric_host_control::actor {
namespace {

using namespace testing;
using model::stream::SourceClaim;
using model::stream::SourceSel;
using outcome::WireReason;

// The session World admits as controller; the command helpers send under it.
constexpr std::uint64_t kViewer = 1;

// Both displays are present even when no window is passed, so display selections can use an empty
// list. The labels are fixed because tests check them: a row opened on any window ends up called
// "Editor", and display 1 is "Second display".
effect::CatalogSnapshot snapshot_with(const std::vector<SourceSel>& windows) {
  effect::CatalogSnapshot snapshot;
  snapshot.displays.push_back({std::nullopt, SourceSel::display(0), "Main display", 1920, 1080});
  snapshot.displays.push_back({std::nullopt, SourceSel::display(1), "Second display", 1280, 1024});
  for (const auto& window : windows) snapshot.windows.push_back({std::nullopt, window, "Editor", 800, 600});
  return snapshot;
}

// A host with workspaces on, a live primary and a stable controller (whose
// command bucket refills at `command_rate` when one is given).
struct World {
  explicit World(std::optional<double> command_rate = std::nullopt) {
    // These settings go in before the viewer is admitted, so no turn of the session runs under
    // other ones.
    h.state.command_rate = command_rate;
    h.state.workspace_enabled = true;
    h.state.secondary_capacity = 3;
    // Goes first so that the viewer's admission already finds a live primary.
    make_primary_active(h);
    live_viewer(h, kViewer, 4);
    // Nothing here sets the controller by hand. The check confirms that the admission and the
    // route answer inside live_viewer really led to stable control, which the tests build on.
    EXPECT_TRUE(h.state.control.stable_controller(ids::SessionId{kViewer}));
    // Clears what the setup left behind, so a later take finds the effects of the test's own
    // commands. Deadlines stay outstanding.
    h.drain();
  }

  // Sends an AddStream; returns its reply target.
  std::uint64_t add(std::string kind, std::uint64_t id) {
    const std::uint64_t target = h.next_target + 1;  // the harness draws a receipt first
    // The operation id is the fixed text "add", so two adds in one test differ only by their reply
    // target.
    last = h.command(kViewer, command::AddStream{ids::ClientOperationId{"add"}, {std::move(kind), id}}, true);
    return target;
  }
  std::uint64_t remove(std::uint32_t sid) {
    const std::uint64_t target = h.next_target + 1;  // the harness draws a receipt first
    // Removes go out under the operation "rm", which is the name answer_under has to be given for
    // them.
    last = h.command(kViewer, command::RemoveStream{ids::ClientOperationId{"rm"}, ids::StreamId{sid}}, true);
    return target;
  }
  std::uint64_t swap(std::uint32_t sid, std::string kind, std::uint64_t id, std::string op = "swap") {
    // Computed as in add: with next_target at 5, the receipt takes 5 and the reply goes to 6. The
    // operation is a parameter here because some tests check that the answer echoes it.
    const std::uint64_t target = h.next_target + 1;
    last = h.command(
        kViewer, command::SwapStream{ids::ClientOperationId{std::move(op)}, ids::StreamId{sid}, {std::move(kind), id}},
        true);
    return target;
  }
  // Answers the enumeration the last command asked for.
  outcome::Decision snapshot(const effect::CatalogSnapshot& catalog) {
    // Takes the oldest enumeration still outstanding. With two requests waiting, the first one is
    // answered, whichever command came last.
    auto enumeration = h.take<effect::request::EnumerateCatalog>();
    EXPECT_TRUE(enumeration.has_value());
    if (!enumeration) return {};
    // The request's own operation is echoed, since that is how the state finds the command this
    // snapshot belongs to.
    return h.serve(effect::Completion{c::CatalogReady{enumeration->first, enumeration->second.operation, catalog}});
  }
  // Starts the chain of the row the last add inserted.
  outcome::Decision start() {
    auto start = h.take<effect::request::StartChain>();
    EXPECT_TRUE(start.has_value());
    if (!start) return {};
    // The registration is left blank because take has already released the real one, and complete
    // does not read it.
    return h.complete(effect::Effect{start->first, {}, start->second});
  }
  // Harness::complete has no answer for a StopChain, so the stop is reported by hand here, for the
  // one stream asked about.
  outcome::Decision stop_lands(std::uint32_t sid) {
    for (auto it = h.outstanding.begin(); it != h.outstanding.end(); ++it) {
      const auto* request = std::get_if<effect::request::StopChain>(&it->request);
      if (request == nullptr || request->sid != ids::StreamId{sid}) continue;
      // Built before the erase, because the request pointer refers to the element about to go. The
      // lease is copied from the request so that the report names the chain that was told to stop.
      const c::ChainStopped done{it->id, request->sid, request->lease};
      h.budget.release(it->registration);
      h.outstanding.erase(it);
      return h.serve(effect::Completion{done});
    }
    ADD_FAILURE() << "no chain stop for sid " << sid;
    return {};
  }
  // Takes the Remove bound armed last.
  std::optional<std::pair<ids::EffectId, effect::request::ScheduleDeadline>> take_bound() {
    // Walks backwards so that, with several Removes waiting, the newest bound is found. Deadlines
    // with another owner are passed over.
    for (auto it = h.outstanding.rbegin(); it != h.outstanding.rend(); ++it) {
      const auto* request = std::get_if<effect::request::ScheduleDeadline>(&it->request);
      if (request == nullptr || !std::holds_alternative<effect::owner::RemoveBound>(request->owner)) continue;
      auto out = std::make_pair(it->id, *request);
      h.budget.release(it->registration);
      // A reverse iterator's base() points one element further on, so it is advanced first. With
      // entries A, B, C and the match at C, base() alone would be the end, while next(it).base()
      // is C.
      h.outstanding.erase(std::next(it).base());
      return out;
    }
    return std::nullopt;
  }
  // Adds and starts a secondary on window `window`; returns its sid.
  std::uint32_t running_secondary(std::uint64_t window) {
    // The add, its snapshot and its start must run in this order, and no older enumeration or
    // StartChain may be outstanding, because the helpers take the oldest of each. One command
    // token is spent.
    add("window", window);
    snapshot(snapshot_with({SourceSel::window(window)}));
    start();
    h.drain();
    // The reducer picks the stream id, so the row is found again by its source.
    for (const auto& [sid, row] : h.state.streams) {
      if (row.source == SourceSel::window(window)) return sid.value();
    }
    ADD_FAILURE() << "no row on window " << window;
    return 0;
  }

  Harness h;
  // The decision of the latest add, remove or swap. The next command overwrites it, so pointers
  // taken into it are good only until then; snapshot, start and stop_lands return their decision
  // instead.
  outcome::Decision last;
};
// Each test gets a fresh World through the base class. Table tests build another one per case and
// leave this one idle.
struct Workspace : ::testing::Test, World {};

// Null covers two situations: the target was not answered, or it was answered with another kind of
// reply. Using this helper therefore also checks the shape of the answer. The pointer lives only
// as long as the decision.
const outcome::WorkspaceAck* workspace_ack(const outcome::Decision& decision, std::uint64_t target) {
  for (const auto& [to, reply] : decision.replies) {
    if (to.value() == target) return std::get_if<outcome::WorkspaceAck>(&reply);
  }
  return nullptr;
}
// Counterpart for answers that carry a client operation; a WorkspaceAck on the same target gives
// null.
const outcome::StreamAck* stream_ack(const outcome::Decision& decision, std::uint64_t target) {
  for (const auto& [to, reply] : decision.replies) {
    if (to.value() == target) return std::get_if<outcome::StreamAck>(&reply);
  }
  return nullptr;
}

// An answer as the viewer's control authority frames it under the operation its request was sent with: a
// StreamAck naming another operation is a misrouted reply there, and ends the session.
struct Answer {
  bool ok = false;
  std::optional<WireReason> reason;
};
// Accepts either kind of acknowledgement, for tests that care about the result and not the shape.
// An empty optional means that no acknowledgement went to the target.
std::optional<Answer> answer_under(const outcome::Decision& decision, std::uint64_t target, std::string_view op) {
  for (const auto& [to, reply] : decision.replies) {
    if (to.value() != target) continue;
    if (const auto* ack = std::get_if<outcome::WorkspaceAck>(&reply)) return Answer{ack->ok, ack->reason};
    if (const auto* ack = std::get_if<outcome::StreamAck>(&reply)) {
      EXPECT_EQ(ack->op, ids::ClientOperationId{std::string(op)}) << "the answer names another operation";
      return Answer{ack->ok, ack->reason};
    }
    ADD_FAILURE() << "not an acknowledgement";
  }
  return std::nullopt;
}

TEST_F(Workspace, AnAddStartsTheChainAndIsAnsweredWhenItStarts) {
  const auto target = add("window", 7);
  EXPECT_TRUE(last.replies.empty());
  // The request is remembered under its operation until the snapshot arrives.
  EXPECT_EQ(h.state.catalog_operations.size(), 1U);
  auto ready = snapshot(snapshot_with({SourceSel::window(7)}));
  EXPECT_TRUE(ready.replies.empty()) << "answered before the chain started";
  EXPECT_EQ(count_effects<effect::request::StartChain>(ready), 1U);
  // The snapshot uses up the remembered operation although the answer is still owed; from here on
  // it waits with the starting row.
  EXPECT_TRUE(h.state.catalog_operations.empty());
  // Capacity is taken when the row is inserted, not when its chain reports, so adds in flight
  // count against the limit.
  EXPECT_EQ(h.state.secondary_in_use, 1U);

  auto started = start();
  const auto* ack = stream_ack(started, target);
  ASSERT_NE(ack, nullptr);
  EXPECT_TRUE(ack->ok);
  ASSERT_EQ(ack->sids.size(), 1U);
  const auto& row = h.state.streams.at(ack->sids.front());
  EXPECT_TRUE(row.phase.is<ph::Active>());
  EXPECT_EQ(row.owner, ids::SessionId{kViewer});
  // The label comes from the catalog entry, as the command sent only a kind and an id.
  EXPECT_EQ(row.label, "Editor");
}

TEST_F(Workspace, AFailedStartAnswersCaptureFailedAndGivesTheCapacityBack) {
  const auto target = add("window", 7);
  snapshot(snapshot_with({SourceSel::window(7)}));
  // Taken by hand because the start() helper would report success.
  auto issued = h.take<effect::request::StartChain>();
  ASSERT_TRUE(issued.has_value());
  // Generation, operation and both epochs are repeated from the request, so the failure pairs with
  // the start in progress.
  auto failed = h.serve(effect::Completion{
      c::ChainStartFailed{issued->first, issued->second.sid, issued->second.generation, issued->second.operation,
                          issued->second.stop_epoch, issued->second.secure_epoch,
                          model::stream::FailureReason::of(model::stream::FailureReason::Kind::CaptureFailed)}});
  const auto* ack = stream_ack(failed, target);
  ASSERT_NE(ack, nullptr);
  EXPECT_FALSE(ack->ok);
  EXPECT_EQ(ack->reason, WireReason::CaptureFailed);
  // A row whose first start fails does not stay behind, and its use of the capacity goes from 1
  // back to 0.
  EXPECT_FALSE(h.state.streams.contains(issued->second.sid));
  EXPECT_EQ(h.state.secondary_in_use, 0U);
}

// Refusals decided by the command itself: no enumeration is asked for.
TEST_F(Workspace, AddRefusedAtTheCommand) {
  struct Case {
    const char* name;
    std::string kind;
    std::function<void(Harness&)> setup;
    WireReason reason;
  };
  // The first row shows that kinds are matched by exact case: "Display" fails just as the unknown
  // "screen" does.
  const std::vector<Case> cases = {
      {"capitalised kind", "Display", [](Harness&) {}, WireReason::CaptureFailed},
      {"unknown kind", "screen", [](Harness&) {}, WireReason::CaptureFailed},
      {"workspaces off", "window", [](Harness& h) { h.state.workspace_enabled = false; }, WireReason::Unsupported},
      {"not the controller", "window", [](Harness& h) { h.state.control.controller = ids::SessionId{99}; },
       WireReason::NotAuthorized},
      {"no token", "window", [](Harness& h) { h.state.sessions.at(ids::SessionId{kViewer}).caps.tokens = 0.0; },
       WireReason::RateLimited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new World per case, so one case's changed settings cannot leak into the next.
    World fixture;
    c.setup(fixture.h);
    // A bucket refills for the time since refilled_at. Setting that to the present keeps the
    // emptied bucket of the "no token" case at zero when the command is checked.
    fixture.h.state.sessions.at(ids::SessionId{kViewer}).caps.refilled_at = fixture.h.now.value();
    const auto target = fixture.add(c.kind, 1);
    const auto* ack = workspace_ack(fixture.last, target);
    ASSERT_NE(ack, nullptr);
    EXPECT_FALSE(ack->ok);
    EXPECT_EQ(ack->reason, c.reason);
    // No enumeration and no remembered operation together show that the refusal came before the
    // catalog was asked.
    EXPECT_EQ(count_effects<effect::request::EnumerateCatalog>(fixture.last), 0U);
    EXPECT_TRUE(fixture.h.state.catalog_operations.empty());
  }
}

// Refusals decided when the snapshot arrives, from what changed since the request.
TEST_F(Workspace, AddRefusedAtTheSnapshot) {
  struct Case {
    const char* name;
    // Runs after the command was accepted and before its snapshot, the gap in which the world may
    // change.
    std::function<void(World&)> between;
    std::vector<SourceSel> windows;
    WireReason reason;
    bool names_holder;
  };
  const std::vector<Case> cases = {
      {"source closed meanwhile", [](World&) {}, {}, WireReason::CaptureFailed, false},
      {"source held by another row",
       [](World& w) {
         auto& h = w.h;
         // Row 9 is placed directly in the table as an active holder of window 7. Its id is the
         // one the ack is expected to name.
         h.state.streams.insert_or_assign(
             ids::StreamId{9},
             model::stream::StreamRecord{std::nullopt, SourceSel::window(7),
                                         ph::Active{SourceClaim::of(SourceSel::window(7)), ids::ChainLease{90}, true},
                                         "w", ids::StreamId{9}, ids::Generation{0}});
       },
       {SourceSel::window(7)},
       WireReason::AlreadyOpen,
       true},
      {"capacity reached",
       [](World& w) { w.h.state.secondary_capacity = 0; },
       {SourceSel::window(7)},
       WireReason::OverBudget,
       false},
      {"secure desktop came and went",
       [](World& w) {
         // The desktop is gone again when the snapshot arrives, so looking at the present
         // situation alone would let the add through. The refusal has to come from noticing that
         // it happened in between.
         w.h.serve(LifecycleEnvelope{command::SecureDesktopChanged{true}, std::nullopt});
         w.h.serve(LifecycleEnvelope{command::SecureDesktopChanged{false}, std::nullopt});
       },
       {SourceSel::window(7)},
       WireReason::SecureDesktop,
       false},
      {"host stopped meanwhile",
       [](World& w) {
         // Reply target 999 lies far from the small numbers the command counter has reached, so it
         // does not collide with the add's own target.
         w.h.serve(LifecycleEnvelope{command::HostStop{}, command::CommandOutcomeTarget{ids::ReplyTarget{999}}});
       },
       {SourceSel::window(7)},
       WireReason::StoppedByHost,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World fixture;
    const auto target = fixture.add("window", 7);
    // Proves the command itself was accepted. Without this, a case refused too early could pass
    // for the wrong reason.
    ASSERT_EQ(count_effects<effect::request::EnumerateCatalog>(fixture.last), 1U) << "refused before the snapshot";
    c.between(fixture);
    auto ready = fixture.snapshot(snapshot_with(c.windows));
    const auto* ack = workspace_ack(ready, target);
    ASSERT_NE(ack, nullptr);
    EXPECT_FALSE(ack->ok);
    EXPECT_EQ(ack->reason, c.reason);
    if (c.names_holder) {
      // Compares the whole list: exactly the holder is named, and in the other cases nothing is.
      EXPECT_EQ(ack->sids, std::vector<ids::StreamId>{ids::StreamId{9}});
    } else {
      EXPECT_TRUE(ack->sids.empty());
    }
    EXPECT_EQ(count_effects<effect::request::StartChain>(ready), 0U);
    EXPECT_TRUE(fixture.h.state.catalog_operations.empty());
  }
}

TEST_F(Workspace, ListCatalogDeliversTheSnapshotOrRefusesALostPermission) {
  // Sent without the wire flag, so this command waits on a receipt, not a reply.
  h.command(kViewer, command::ListCatalog{});
  auto delivered = snapshot(snapshot_with({}));
  ASSERT_EQ(delivered.catalog_deliveries.size(), 1U);
  EXPECT_EQ(delivered.catalog_deliveries.front().audience, ids::SessionId{kViewer});

  // For a receipt command the target is the very next number, without the extra one that wire
  // commands add.
  const std::uint64_t receipt = h.next_target;
  h.command(kViewer, command::ListCatalog{});
  // The permission is withdrawn after the command was accepted, so the refusal shows it is checked
  // again when the snapshot is delivered.
  h.state.sessions.at(ids::SessionId{kViewer}).permissions.may_enumerate_catalog = false;
  auto refused = snapshot(snapshot_with({}));
  EXPECT_TRUE(refused.catalog_deliveries.empty());
  ASSERT_EQ(refused.receipts.size(), 1U);
  EXPECT_EQ(refused.receipts.front().first.value(), receipt);
  EXPECT_EQ(refused.receipts.front().second.refusal, outcome::Refusal::NotAuthorized);
}

TEST_F(Workspace, RemovingThePrimaryIsRefusedBeforeAnyTokenIsDrawn) {
  auto& caps = h.state.sessions.at(ids::SessionId{kViewer}).caps;
  // All readings use the same clock value, so no refill creeps in and the levels can be compared
  // exactly.
  const double before = caps.level_at(h.now.value());
  const auto target = remove(0);
  const auto* ack = workspace_ack(last, target);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->reason, WireReason::PrimaryNotRemovable);
  // Together with the lower level checked at the end, this fixes the order: the primary is ruled
  // out first, then a token is drawn, and only then is the row looked up.
  EXPECT_EQ(caps.level_at(h.now.value()), before);
  EXPECT_TRUE(last.effects.empty());

  const auto missing = remove(42);
  ASSERT_NE(workspace_ack(last, missing), nullptr);
  EXPECT_EQ(workspace_ack(last, missing)->reason, WireReason::NoSuchStream);
  EXPECT_LT(caps.level_at(h.now.value()), before);
}

TEST_F(Workspace, ARemoveOfARunningRowIsAnsweredWhenItsChainStopped) {
  const std::uint32_t sid = running_secondary(7);
  const auto target = remove(sid);
  EXPECT_TRUE(last.replies.empty());
  EXPECT_EQ(count_effects<effect::request::StopChain>(last), 1U);
  // Taken out and kept, so it can fire at the end, after the answer has gone out.
  auto bound = take_bound();
  ASSERT_TRUE(bound.has_value());
  // With the clock still at 1'000'000, the bound is due at 4'000'000.
  EXPECT_EQ(bound->second.due.value(), h.now.value() + workspace::kRemoveBoundMicros);
  EXPECT_TRUE(std::holds_alternative<effect::owner::RemoveBound>(bound->second.owner));

  auto stopped = stop_lands(sid);
  const auto answer = answer_under(stopped, target, "rm");
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  EXPECT_FALSE(h.state.streams.contains(ids::StreamId{sid}));
  // The capacity comes back when the stop lands, along with the removal of the row.
  EXPECT_EQ(h.state.secondary_in_use, 0U);
  // The bound firing after the answer finds nothing to answer.
  auto late = h.complete(effect::Effect{bound->first, {}, bound->second});
  EXPECT_TRUE(late.replies.empty());
}

TEST_F(Workspace, ARemoveWhoseChainNeverStopsIsAnsweredTeardownFailedAfterItsBound) {
  const std::uint32_t sid = running_secondary(7);
  const auto first = remove(sid);
  auto first_bound = take_bound();
  ASSERT_TRUE(first_bound.has_value());

  // A second Remove joins the stop already under way with a bound of its own.
  h.now = ids::Timestamp{h.now.value() + 1'000'000};
  // Sent at 2'000'000, so its bound is due at 5'000'000, while the first one stays due at
  // 4'000'000.
  const auto second = remove(sid);
  // The chain is already stopping, so the second Remove only waits and asks for no further stop.
  EXPECT_EQ(count_effects<effect::request::StopChain>(last), 0U);
  auto second_bound = take_bound();
  ASSERT_TRUE(second_bound.has_value());
  EXPECT_EQ(second_bound->second.due.value(), h.now.value() + workspace::kRemoveBoundMicros);
  // Separate deadline ids let one bound expire without touching the other waiter.
  EXPECT_NE(second_bound->second.deadline, first_bound->second.deadline);

  auto expired = h.complete(effect::Effect{first_bound->first, {}, first_bound->second});
  // Completing the first bound moved the clock to its due time, which is still one second short of
  // the second.
  EXPECT_EQ(h.now.value(), kStart + workspace::kRemoveBoundMicros);
  const auto expired_answer = answer_under(expired, first, "rm");
  ASSERT_TRUE(expired_answer.has_value());
  EXPECT_EQ(expired_answer->reason, WireReason::TeardownFailed);
  // Expiry answers only the Remove that the bound belongs to.
  EXPECT_FALSE(has_reply(expired, second));

  // The stop lands before the second bound: the second Remove hears it.
  auto stopped = stop_lands(sid);
  const auto stopped_answer = answer_under(stopped, second, "rm");
  ASSERT_TRUE(stopped_answer.has_value());
  EXPECT_TRUE(stopped_answer->ok);
  // The first Remove already heard TeardownFailed and must not get a second answer when the stop
  // lands after all.
  EXPECT_FALSE(has_reply(stopped, first));
}

TEST_F(Workspace, SwappingThePrimaryIsRefusedBeforeAnyTokenIsDrawn) {
  auto& caps = h.state.sessions.at(ids::SessionId{kViewer}).caps;
  const double before = caps.level_at(h.now.value());
  const auto target = swap(0, "window", 7, "op-0");
  // Read as a StreamAck: even this early refusal of a swap echoes the client's operation, unlike
  // the refusal of a Remove.
  const auto* ack = stream_ack(last, target);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->op, ids::ClientOperationId{"op-0"});
  EXPECT_EQ(ack->reason, WireReason::PrimaryNotSwappable);
  EXPECT_EQ(caps.level_at(h.now.value()), before);
  EXPECT_TRUE(last.effects.empty());
}

// A swap to the source the row already shows still moves it to the next
// generation, so everything bound to the old one can tell.
TEST_F(Workspace, ASwapToTheCurrentSourceStillCarriesTheNextGeneration) {
  const std::uint32_t sid = running_secondary(7);
  const auto generation = h.state.streams.at(ids::StreamId{sid}).generation;
  swap(sid, "window", 7);
  // Window 7 is held, but by the very row being swapped, so this does not count as AlreadyOpen.
  auto ready = snapshot(snapshot_with({SourceSel::window(7)}));
  EXPECT_TRUE(ready.replies.empty()) << "answered before the retarget reported";
  auto retarget = h.take<effect::request::RetargetChain>();
  ASSERT_TRUE(retarget.has_value());
  // Both generations travel with the request: from the row's present number to that number plus
  // one, although the source is the same.
  EXPECT_EQ(retarget->second.from_generation, generation);
  EXPECT_EQ(retarget->second.to_generation, ids::Generation{generation.value() + 1});
  EXPECT_EQ(retarget->second.target, SourceSel::window(7));
  const auto* pending = h.state.streams.at(ids::StreamId{sid}).phase.get_if<ph::PendingSwap>();
  ASSERT_NE(pending, nullptr);
  EXPECT_FALSE(pending->target.has_value()) << "the source is marked unchanged";
}

TEST_F(Workspace, ASwapToASourceAnotherRowHoldsNamesThatRowAndEchoesTheOp) {
  const std::uint32_t first = running_secondary(7);
  const std::uint32_t second = running_secondary(8);
  // The second row, on window 8, asks for the window the first one shows.
  const auto target = swap(second, "window", 7, "op-held");
  auto ready = snapshot(snapshot_with({SourceSel::window(7), SourceSel::window(8)}));
  const auto* ack = stream_ack(ready, target);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->op, ids::ClientOperationId{"op-held"});
  EXPECT_EQ(ack->reason, WireReason::AlreadyOpen);
  EXPECT_EQ(ack->sids, std::vector<ids::StreamId>{ids::StreamId{first}});
  // The refused swap leaves its row running as before, with no pending phase.
  EXPECT_TRUE(h.state.streams.at(ids::StreamId{second}).phase.is<ph::Active>());
}

// A swap of a row still starting waits behind the start; a second one is Busy.
TEST_F(Workspace, ASwapOfAStartingRowIsQueuedAndASecondIsRefusedBusy) {
  add("window", 7);
  snapshot(snapshot_with({SourceSel::window(7)}));
  // Held back and not answered, which keeps the row in its starting phase for the next steps.
  auto start = h.take<effect::request::StartChain>();
  ASSERT_TRUE(start.has_value());
  const ids::StreamId sid = start->second.sid;

  swap(sid.value(), "window", 8, "first");
  auto queued = snapshot(snapshot_with({SourceSel::window(7), SourceSel::window(8)}));
  EXPECT_TRUE(queued.replies.empty());
  // There is no running chain to move yet, so the swap is kept in the row's queued field.
  EXPECT_EQ(count_effects<effect::request::RetargetChain>(queued), 0U);
  ASSERT_TRUE(h.state.streams.at(sid).phase.is<ph::PendingStart>());
  EXPECT_TRUE(h.state.streams.at(sid).phase.get_if<ph::PendingStart>()->queued.has_value());

  const auto second = swap(sid.value(), "window", 9, "second");
  // The decision falls at the snapshot, where the queue is found taken. A row keeps one queued
  // swap and the newcomer is turned away, so the first is not replaced.
  auto busy = snapshot(snapshot_with({SourceSel::window(7), SourceSel::window(9)}));
  const auto* ack = stream_ack(busy, second);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->op, ids::ClientOperationId{"second"});
  EXPECT_EQ(ack->reason, WireReason::Busy);

  // Once the chain started, the queued swap is dispatched.
  auto started = h.complete(effect::Effect{start->first, {}, start->second});
  // The start report is handled and the waiting swap is sent out in the same turn.
  EXPECT_EQ(count_effects<effect::request::RetargetChain>(started), 1U);
  EXPECT_TRUE(h.state.streams.at(sid).phase.is<ph::PendingSwap>());
}

// ---- primary source selection -------------------------------------------------------

const outcome::ReceiptOutcome* receipt_for(const outcome::Decision& decision, std::uint64_t target) {
  // Receipts are looked up apart from replies. Null means the command has not been answered on its
  // receipt in this decision.
  for (const auto& [to, result] : decision.receipts) {
    if (to.value() == target) return &result;
  }
  return nullptr;
}

struct PrimarySource : ::testing::Test, World {
  std::uint64_t select(std::string kind, std::uint64_t id, std::uint64_t session = kViewer) {
    // A selection is answered on a receipt, so its target is the next number itself, not one past
    // it as in add.
    const std::uint64_t target = h.next_target;
    last = h.command(session, command::SetPrimarySource{{std::move(kind), id}});
    return target;
  }
};

TEST_F(PrimarySource, RefusedAtTheCommandForANonControllerOrAnUnknownKind) {
  // Session 2 is live with all permissions but holds no control, so control is the only thing it
  // lacks.
  put_live(h, 2);
  const auto other = select("display", 1, 2);
  ASSERT_NE(receipt_for(last, other), nullptr);
  EXPECT_EQ(receipt_for(last, other)->refusal, outcome::Refusal::NotAuthorized);
  const auto screen = select("screen", 1);
  ASSERT_NE(receipt_for(last, screen), nullptr);
  // An unknown kind gets this refusal on a receipt, whereas an add with an unknown kind gets
  // CaptureFailed on the wire.
  EXPECT_EQ(receipt_for(last, screen)->refusal, outcome::Refusal::SessionTerminal);
  EXPECT_TRUE(h.state.catalog_operations.empty());
}

TEST_F(PrimarySource, ASelectionWhileThePrimaryStartsIsQueuedAndASecondIsRefused) {
  // The phase is set by hand, so no start effect exists and the primary stays starting for the
  // whole test.
  h.state.primary().phase =
      ph::PrimaryStarting{SourceClaim::of(SourceSel::display(0)), std::nullopt, ids::OperationToken{77}, false};
  const auto first = select("display", 1);
  auto queued = snapshot(snapshot_with({}));
  EXPECT_EQ(receipt_for(queued, first), nullptr) << "answered once the primary registers";
  const auto second = select("display", 1);
  auto refused = snapshot(snapshot_with({}));
  ASSERT_NE(receipt_for(refused, second), nullptr);
  // A selection already waiting is reported with this refusal, where a secondary's second queued
  // swap gets Busy.
  EXPECT_EQ(receipt_for(refused, second)->refusal, outcome::Refusal::ControlTransferPending);
  const auto* starting = h.state.primary().phase.get_if<ph::PrimaryStarting>();
  ASSERT_NE(starting, nullptr);
  ASSERT_TRUE(starting->selection.has_value());
  // The stored selection still belongs to the first command, so the refused one did not displace
  // it.
  EXPECT_EQ(starting->selection->receipt->target, command::CommandOutcomeTarget{ids::ReceiptTarget{first}});
}

// A selection queued behind the start becomes a swap of the primary once
// its chain registers its source: the retarget goes out towards the selected
// source at the next generation, and the receipt waits for it.
TEST_F(PrimarySource, AQueuedSelectionBecomesASwapWhenThePrimaryRegisters) {
  h.state.primary().phase =
      ph::PrimaryStarting{SourceClaim::unspecified(), std::nullopt, ids::OperationToken{77}, false};
  const auto target = select("display", 1);
  snapshot(snapshot_with({}));
  const auto generation = h.state.primary().generation;
  // The report must match the hand-made start: token 77, the row's generation and the state's
  // present epochs. Lease 31 and episode 5 are introduced here and used again below.
  h.serve(effect::Completion{c::ChainStarted{ids::EffectId{900}, ids::kPrimaryStream, generation, ids::ChainLease{31},
                                             SourceSel::display(0), model::stream::ChainActivity::running(),
                                             ids::OperationToken{77}, h.state.stop.epoch, h.state.secure_epoch,
                                             ids::ReadinessEpisodeId{5}}});
  // A started primary is not active at once; it waits for its source to register.
  ASSERT_TRUE(h.state.primary().phase.is<ph::PrimaryConfirming>());
  // Names the same lease and readiness episode as the start report, tying the registration to the
  // chain now confirming.
  auto registered = h.serve(notification::BackendNotificationEnvelope{
      {},
      {},
      notification::ChainBinding{ids::kPrimaryStream, generation, ids::ChainLease{31}},
      ids::ReadinessEpisodeId{5},
      notification::PrimarySourceRegistered{SourceSel::display(0), "Main display"}});
  EXPECT_EQ(receipt_for(registered, target), nullptr) << "answered when the retarget settles";
  EXPECT_TRUE(h.state.primary().phase.is<ph::PendingSwap>()) << h.state.primary().phase.name();
  // The row shows the registered display 0 until the retarget settles; display 1 is so far only
  // the target.
  EXPECT_EQ(h.state.primary().source, SourceSel::display(0));
  auto retarget = h.take<effect::request::RetargetChain>();
  ASSERT_TRUE(retarget.has_value());
  EXPECT_EQ(retarget->second.target, SourceSel::display(1));
  // The label was taken from the snapshot when the selection was queued and has travelled with it.
  EXPECT_EQ(retarget->second.label, "Second display");
  // The running chain is moved, not replaced, so the retarget carries its existing lease.
  EXPECT_EQ(retarget->second.lease, ids::ChainLease{31});
  EXPECT_EQ(retarget->second.from_generation, generation);
  EXPECT_EQ(retarget->second.to_generation, ids::Generation{generation.value() + 1});

  // The chain refuses to move: the selection is answered, the primary stays where it was.
  const auto& r = retarget->second;
  // Reports that the chain stayed on display 0, while repeating the operation and epochs of the
  // request being answered.
  auto refused = h.serve(effect::Completion{
      c::RetargetFinished{retarget->first, ids::kPrimaryStream, effect::RetargetDisposition::RefusedNoMove, r.lease,
                          SourceSel::display(0), ids::CaptureSourceGeneration{0}, r.to_generation, r.operation,
                          r.stop_epoch, r.secure_epoch, ids::ReadinessEpisodeId{6}}});
  ASSERT_NE(receipt_for(refused, target), nullptr);
  EXPECT_EQ(receipt_for(refused, target)->kind, outcome::ReceiptOutcome::Kind::Refused);
  EXPECT_TRUE(h.state.primary().phase.is<ph::Active>()) << h.state.primary().phase.name();
}

// A primary whose start fails is detached: it takes the selection queued
// behind the start when that is still current, and refuses it otherwise.
TEST_F(PrimarySource, AFailedStartHandsTheQueuedSelectionToTheDetachedPrimary) {
  struct Case {
    const char* name;
    bool secure_desktop_came_and_went;
    std::optional<outcome::Refusal> refusal;
  };
  for (const Case c : {Case{"current", false, std::nullopt},
                       Case{"made before a secure desktop", true, outcome::Refusal::ControlTransferPending}}) {
    SCOPED_TRACE(c.name);
    World w;
    w.h.state.primary().phase =
        ph::PrimaryStarting{SourceClaim::of(SourceSel::display(0)), std::nullopt, ids::OperationToken{77}, false};
    const std::uint64_t target = w.h.next_target;
    w.h.command(kViewer, command::SetPrimarySource{{"display", 1}});
    w.snapshot(snapshot_with({}));
    // The epoch is raised directly, after the selection was queued. The failure below is then sent
    // with the new epoch, so it counts as current and only the selection is out of date.
    if (c.secure_desktop_came_and_went) w.h.state.secure_epoch = ids::SecureEpoch{w.h.state.secure_epoch.value() + 1};
    // Although c is the case inside this loop, c::ChainStartFailed still names the namespace,
    // because lookup before :: ignores variables.
    auto failed = w.h.serve(effect::Completion{
        c::ChainStartFailed{ids::EffectId{900}, ids::kPrimaryStream, w.h.state.primary().generation,
                            ids::OperationToken{77}, w.h.state.stop.epoch, w.h.state.secure_epoch,
                            model::stream::FailureReason::of(model::stream::FailureReason::Kind::CaptureFailed)}});
    ASSERT_TRUE(w.h.state.primary().phase.is<ph::PrimaryDetached>());
    const auto* receipt = receipt_for(failed, target);
    ASSERT_NE(receipt, nullptr) << "answered with the failed start";
    // Both sides are optional, so the first case requires that no refusal is set at all.
    EXPECT_EQ(receipt->refusal, c.refusal);
    if (!c.refusal) {
      EXPECT_EQ(receipt->kind, outcome::ReceiptOutcome::Kind::Completed);
      EXPECT_EQ(w.h.state.primary().source, SourceSel::display(1));
      EXPECT_EQ(w.h.state.primary().label, "Second display");
    } else {
      // The outdated selection leaves the source as it was.
      EXPECT_EQ(w.h.state.primary().source, SourceSel::display(0));
    }
  }
}

TEST_F(PrimarySource, ADetachedPrimaryTakesTheSourceAtOnceAndARunningOneIsRetargeted) {
  World detached;
  // A second World sits beside the fixture's own: this one has no chain on its primary, while the
  // fixture's primary is running.
  detached.h.state.primary().phase = ph::PrimaryDetached{SourceClaim::unspecified(), std::nullopt, false};
  const std::uint64_t target = detached.h.next_target;
  detached.h.command(kViewer, command::SetPrimarySource{{"display", 1}});
  auto applied = detached.snapshot(snapshot_with({}));
  ASSERT_NE(receipt_for(applied, target), nullptr);
  // With no chain to move, the source and label are simply written and the receipt completes in
  // the snapshot's turn.
  EXPECT_EQ(receipt_for(applied, target)->kind, outcome::ReceiptOutcome::Kind::Completed);
  EXPECT_EQ(detached.h.state.primary().source, SourceSel::display(1));
  EXPECT_EQ(detached.h.state.primary().label, "Second display");

  const auto running = select("display", 1);
  auto retargeted = snapshot(snapshot_with({}));
  EXPECT_EQ(receipt_for(retargeted, running), nullptr) << "answered when the retarget settles";
  auto retarget = h.take<effect::request::RetargetChain>();
  ASSERT_TRUE(retarget.has_value());
  EXPECT_EQ(retarget->second.sid, ids::kPrimaryStream);
  EXPECT_EQ(retarget->second.target, SourceSel::display(1));
  // The row still carries the old generation while the retarget is under way, so its present value
  // plus one is the target.
  EXPECT_EQ(retarget->second.to_generation, ids::Generation{h.state.primary().generation.value() + 1});
}

// ---- failed effects ------------------------------------------------------------------

outcome::Decision fail(Harness& h, ids::EffectId effect, const effect::EffectFailureBinding& binding,
                       effect::EffectFailureReason reason = effect::EffectFailureReason::TaskPanicked) {
  // The failure is told by its binding alone, and outstanding is left untouched; callers that want
  // the effect gone take it first.
  return h.serve(effect::Completion{c::EffectFailed{effect, binding, reason}});
}

TEST_F(Workspace, AFailedRetargetStopsTheChainUnlessItCertainlyStayed) {
  // A stale dispatch leaves the chain certainly where it was, so the row can go on. After a panic
  // nobody knows whether it moved, and stopping it is the way to a known state.
  struct Case {
    effect::EffectFailureReason reason;
    bool stops;
  };
  for (const Case c : {Case{effect::EffectFailureReason::DispatchAuthorityStale, false},
                       Case{effect::EffectFailureReason::TaskPanicked, true}}) {
    SCOPED_TRACE(failures::failure_note(c.reason));
    World w;
    const std::uint32_t sid = w.running_secondary(7);
    const auto target = w.swap(sid, "window", 8);
    w.snapshot(snapshot_with({SourceSel::window(7), SourceSel::window(8)}));
    auto retarget = w.h.take<effect::request::RetargetChain>();
    ASSERT_TRUE(retarget.has_value());
    const auto& r = retarget->second;
    // Read after the swap's effects were issued and before the failure, so the comparison below
    // covers the failure's turn alone.
    const auto effects_before = w.h.state.next_effect_id.peek();
    auto failed = fail(w.h, retarget->first,
                       effect::binding::ChainRetarget{r.sid, r.lease, r.from_generation, r.to_generation, r.operation,
                                                      r.stop_epoch, r.secure_epoch},
                       c.reason);
    EXPECT_EQ(count_effects<effect::request::StopChain>(failed), c.stops ? 1U : 0U);
    const auto& phase = w.h.state.streams.at(ids::StreamId{sid}).phase;
    if (c.stops) {
      // Which stopping phase is reached does not matter here, only that the row is on its way
      // down.
      EXPECT_TRUE(phase.is<ph::StoppingClaimed>() || phase.is<ph::StoppingReleased>()) << phase.name();
    } else {
      EXPECT_TRUE(phase.is<ph::Active>()) << phase.name();
      EXPECT_EQ(w.h.state.next_effect_id.peek(), effects_before) << "no stop id minted";
    }
    const auto* ack = stream_ack(failed, target);
    ASSERT_NE(ack, nullptr) << "the swap is answered";
    EXPECT_FALSE(ack->ok);
  }
}

TEST_F(Workspace, AFailedChainStopAnswersEveryRemoveWaiterAndKeepsTheChain) {
  const std::uint32_t sid = running_secondary(7);
  const auto first = remove(sid);
  const auto second = remove(sid);
  std::optional<effect::Effect> stop;
  // Looks for the stop without taking it out of the list, unlike take; the copy is all the failure
  // needs.
  for (const auto& issued : h.outstanding) {
    if (std::holds_alternative<effect::request::StopChain>(issued.request)) stop = issued;
  }
  ASSERT_TRUE(stop.has_value());
  const auto& request = std::get<effect::request::StopChain>(stop->request);
  auto failed = fail(h, stop->id, effect::binding::ChainStop{request.sid, request.lease});
  for (const auto target : {first, second}) {
    const auto answer = answer_under(failed, target, "rm");
    ASSERT_TRUE(answer.has_value()) << target;
    EXPECT_EQ(answer->reason, WireReason::TeardownFailed);
  }
  // Two Removes each armed a bound. Once both are answered, neither bound may go on running.
  EXPECT_EQ(failed.directives.size(), 2U) << "both bounds cancelled";
  const auto& phase = h.state.streams.at(ids::StreamId{sid}).phase;
  EXPECT_TRUE(phase.is<ph::StoppingClaimed>() || phase.is<ph::StoppingReleased>());
  // A failed stop does not prove the chain is gone, so the row keeps the lease instead of being
  // removed.
  EXPECT_EQ(phase.current_lease(), request.lease);
}

TEST_F(Workspace, AFailedRemoveBoundBehavesAsElapsed) {
  const std::uint32_t sid = running_secondary(7);
  const auto target = remove(sid);
  auto bound = take_bound();
  ASSERT_TRUE(bound.has_value());
  // If the bound could not be armed, no elapse would ever come and the Remove would wait with no
  // limit. The failure is therefore answered just as an expiry would be.
  auto failed = fail(h, bound->first, effect::binding::Deadline{bound->second.deadline, bound->second.owner},
                     effect::EffectFailureReason::DeadlineUnavailable);
  const auto answer = answer_under(failed, target, "rm");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->reason, WireReason::TeardownFailed);
}

TEST_F(Workspace, FailuresOfCustodyFreeEffectsChangeNothing) {
  const std::uint32_t sid = running_secondary(7);
  // Four bindings for which a failure leaves nothing to undo. The ids in them are plain fillers
  // apart from the viewer and the running row.
  const std::vector<effect::EffectFailureBinding> bindings = {
      effect::binding::Quality{ids::SessionId{kViewer}, ids::QualityRevision{1}, ids::AuthorityEpoch{1}},
      effect::binding::SecureEpoch{ids::StreamId{sid}, ids::Generation{0}, ids::ChainLease{1}, ids::SecureEpoch{1}},
      effect::binding::Keyframe{ids::StreamId{sid}, ids::Generation{0}, ids::ChainLease{1}, ids::SecureEpoch{1},
                                std::nullopt},
      effect::binding::InputRetire{ids::StreamId{sid}, ids::Generation{0}, ids::AuthorityEpoch{1}},
  };
  for (const auto& binding : bindings) {
    // A copy and not a reference, because it is compared with the row after the turn.
    const auto phase = h.state.streams.at(ids::StreamId{sid}).phase;
    const auto effects = h.state.next_effect_id.peek();
    auto failed = fail(h, ids::EffectId{5000}, binding);
    EXPECT_TRUE(failed.effects.empty());
    EXPECT_TRUE(failed.replies.empty());
    // The note's text is matched word for word, so rewording it in the reducer means changing it
    // here too.
    EXPECT_EQ(failed.diagnostics,
              (std::vector<outcome::DiagnosticNote>{
                  {outcome::NoteKind::Bookkeeping, "EffectFailed: input/quality custody retained (Phase C)"}}));
    EXPECT_EQ(h.state.streams.at(ids::StreamId{sid}).phase, phase);
    EXPECT_EQ(h.state.next_effect_id.peek(), effects);
  }
}

TEST_F(Workspace, AFailedEnumerationRefusesItsRequestOnce) {
  const auto target = add("window", 7);
  auto enumeration = h.take<effect::request::EnumerateCatalog>();
  ASSERT_TRUE(enumeration.has_value());
  const effect::binding::Catalog binding{enumeration->second.operation, ids::SessionId{kViewer}};
  auto failed = fail(h, enumeration->first, binding);
  ASSERT_NE(workspace_ack(failed, target), nullptr);
  EXPECT_EQ(workspace_ack(failed, target)->reason, WireReason::Internal);
  // The first failure used up the remembered operation, so the same binding now matches nothing
  // and is only noted as stale.
  auto again = fail(h, enumeration->first, binding);
  EXPECT_TRUE(again.replies.empty());
  EXPECT_EQ(again.diagnostics,
            (std::vector<outcome::DiagnosticNote>{{outcome::NoteKind::StaleInput, "EffectFailed catalog"}}));
}

// A halt mid-swap, mid-remove or mid-selection hands every owed answer over
// once and leaves the state owing none.
TEST_F(Workspace, AHaltMidSwapRemoveOrSelectionHandsEveryAnswerOverOnce) {
  // A swap waiting for its retarget, a swap queued behind a start, two Removes on a stop.
  const std::uint32_t swapped = running_secondary(7);
  const auto swap_target = swap(swapped, "window", 8);
  snapshot(snapshot_with({SourceSel::window(7), SourceSel::window(8)}));
  // The commands' shared token bucket refills with time.
  h.now = ids::Timestamp{h.now.value() + 5'000'000};
  // The drain inside this helper removes the swap's RetargetChain without reporting a result, so
  // that swap stays owed.
  const std::uint32_t removed = running_secondary(9);
  const auto remove_a = remove(removed);
  const auto remove_b = remove(removed);
  // Five seconds at the built-in 2 a second would give 10 tokens, so the bucket is full again at
  // its burst of 4.
  h.now = ids::Timestamp{h.now.value() + 5'000'000};
  // The third secondary after windows 7 and 9, which uses up the capacity of 3.
  const auto add_target = add("window", 10);
  snapshot(snapshot_with({SourceSel::window(10)}));
  // Taken and left unanswered, so the add stays owed and the swap below has a start to queue
  // behind.
  auto start = h.take<effect::request::StartChain>();
  ASSERT_TRUE(start.has_value());
  const auto queued_swap = swap(start->second.sid.value(), "window", 11);
  snapshot(snapshot_with({SourceSel::window(10), SourceSel::window(11)}));
  // A selection waiting for its snapshot.
  const std::uint64_t selection = h.next_target;
  h.command(kViewer, command::SetPrimarySource{{"display", 1}});

  std::vector<std::uint64_t> owed;
  for (const auto& item : h.state.transfer_halt_outcomes()) {
    // Replies and receipts are gathered as bare numbers. That works because one counter supplies
    // both kinds, so no two share a value.
    std::visit([&](const auto& target) { owed.push_back(target.value()); }, item.target);
  }
  // Sorted on both sides, since the test asks which answers are handed over and not in what order.
  std::sort(owed.begin(), owed.end());
  std::vector<std::uint64_t> expected{swap_target, remove_a, remove_b, add_target, queued_swap, selection};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(owed, expected);
  // The handover empties the state, so asking again yields nothing and no answer can be given
  // twice.
  EXPECT_TRUE(h.state.transfer_halt_outcomes().empty());
}

// A halt while an add waits for its snapshot or its start hands every owed
// answer over exactly once.
TEST_F(Workspace, AHaltHandsOverEveryOwedAddAnswerOnce) {
  const auto waiting_snapshot = add("window", 7);
  const auto waiting_start = add("window", 8);
  auto enumerations = std::vector<std::pair<ids::EffectId, effect::request::EnumerateCatalog>>{};
  while (auto e = h.take<effect::request::EnumerateCatalog>()) enumerations.push_back(*e);
  // Must stop the test when it fails, because the second element is indexed right after.
  ASSERT_EQ(enumerations.size(), 2U);
  // Only the second request gets its snapshot, which turns that add into a starting row. The first
  // still waits for the catalog, so both kinds of waiting are present at the halt.
  h.serve(effect::Completion{
      c::CatalogReady{enumerations[1].first, enumerations[1].second.operation, snapshot_with({SourceSel::window(8)})}});
  auto owed = h.state.transfer_halt_outcomes();
  std::vector<std::uint64_t> targets;
  for (const auto& item : owed) {
    if (const auto* reply = std::get_if<ids::ReplyTarget>(&item.target)) targets.push_back(reply->value());
  }
  std::sort(targets.begin(), targets.end());
  // The expected list needs no sorting: targets come from a rising counter and the snapshot waiter
  // was sent first.
  EXPECT_EQ(targets, (std::vector<std::uint64_t>{waiting_snapshot, waiting_start}));
  EXPECT_TRUE(h.state.transfer_halt_outcomes().empty());
}

// The boot's command rate (a test switch) is the refill of every session's
// command bucket; without one the bucket keeps its own 2 a second. Its burst
// stays 4 either way.
TEST(CommandBucket, RefillsAtTheBootsRateWhenItSetsOne) {
  // Tokens expected after one second: the built-in rate gives 2 and a rate of 3 gives 3, while a
  // rate of 10 is cut to the burst of 4.
  const std::pair<std::optional<double>, int> cases[] = {{std::nullopt, 2}, {3.0, 3}, {10.0, 4}};
  for (const auto& [rate, taken] : cases) {
    SCOPED_TRACE(rate ? std::to_string(*rate) : "built in");
    World w(rate);
    // Sends a Remove for a row that does not exist and returns the reason. NoSuchStream means a
    // token was available and spent, RateLimited that the bucket was dry.
    const auto answer = [&] {
      const auto target = w.remove(42);
      const auto* ack = workspace_ack(w.last, target);
      EXPECT_NE(ack, nullptr);
      return ack == nullptr ? std::nullopt : ack->reason;
    };
    // Empties the bucket: a missing row is refused only after its token is drawn.
    int drawn = 0;
    while (answer() == WireReason::NoSuchStream) ASSERT_LE(++drawn, 4);
    // Exactly one second passes, so the number of commands let through next equals the rate, up to
    // the burst.
    w.h.now = ids::Timestamp{w.h.now.value() + 1'000'000};
    // The limit of 4 in each loop ends the test with a failure instead of looping forever if the
    // bucket never runs dry.
    int after_a_second = 0;
    while (answer() == WireReason::NoSuchStream) ASSERT_LE(++after_a_second, 4);
    EXPECT_EQ(after_a_second, taken);
    EXPECT_EQ(answer(), WireReason::RateLimited);
  }
}

}  // namespace
}  // namespace tavric_host_control::actor
