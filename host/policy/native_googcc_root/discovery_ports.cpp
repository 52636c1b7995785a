/*
 * Answers what the release owner's discovery asks about one native session before it makes or
 * keeps a discovery. session_discovery_ports() turns the root's arguments and the policy's book
 * into a set of readings, which SessionDiscoveryPorts wraps in one shared send context. Candidate
 * checks and template requests go to the lease together with that context and the current time.
 * The statistics are held weakly and locked for each call, so once they are gone the answers that
 * depend on them are empty or false.
 */
#include "host/policy/native_googcc_root/discovery_ports.h"

#include <algorithm>

#include "host/media/game_mode/game_mode.h"
#include "host/policy/native_googcc_root/root.h"
#include "host/policy/native_source_admission/admission_switch.h"

namespace tavric_host::native_googcc_root {

namespace npp = native_padding_policy;

// A reading supplied by the root decides alone, even when it returns nothing. Only without one
// does the entry's guard count: a failing guard gives no source, while a missing guard lets the
// recorded one stand.
std::optional<npp::SourceIdentity> SessionSendContext::primary_source(const npp::Entry& entry) const {
  if (readings_.primary_source) return readings_.primary_source();
  // The pump's check compares the primary chain's source and generation
  // with what it recorded at publication.
  if (entry.parent.guard && !entry.parent.guard()) return std::nullopt;
  return npp::SourceIdentity::of(entry.parent.context);
}

// Three outcomes: empty means there are no statistics or no work to ask, which is kept apart from
// false, an existing work that is still open.
std::optional<bool> SessionSendContext::source_work_closed() const {
  const std::shared_ptr<adaptive::NativeTxStats> tx = readings_.tx.lock();
  if (!tx) return std::nullopt;
  const std::optional<native_source_work::Work> work = tx->source_work();
  if (!work) return std::nullopt;
  return work->snapshot().closed;
}

std::optional<npp::PaddingBinding> SessionSendContext::padding_binding() const {
  const std::optional<native_rtp_feedback::RtxWriter> bound = readings_.rtx ? readings_.rtx->get() : std::nullopt;
  // A slot that is set but holds no writer counts as unbound, so a binding is reported only when
  // padding has something to go out on.
  if (!bound || !bound->writer) return std::nullopt;
  return npp::PaddingBinding{.live = nullptr,
                             .rtx_ssrc = bound->ssrc,
                             .media_ssrc = bound->media_ssrc,
                             .rtx_payload_type = bound->payload_type};
}

std::optional<std::uint64_t> SessionSendContext::route_generation(platform::runtime::Instant now) const {
  const std::shared_ptr<adaptive::NativeTxStats> tx = readings_.tx.lock();
  if (!tx) return std::nullopt;
  // `locked` holds the send book until the generation has been copied out, and it is released
  // before `tx`, which was declared earlier.
  auto locked = tx->send_book()->lock();
  return locked.book.repair_rtt.snapshot(now).route_generation;
}

bool SessionDiscoveryPorts::primary_owner(const native_source_work::Work& work) {
  if (!context_->readings().primary_owners) return false;
  const std::vector<native_source_work::Work> owners = context_->readings().primary_owners();
  return std::any_of(owners.begin(), owners.end(), [&](const native_source_work::Work& w) { return w.same(work); });
}

bool SessionDiscoveryPorts::authority_current() {
  const std::shared_ptr<adaptive::NativeTxStats> tx = context_->readings().tx.lock();
  const std::optional<native_source_work::Work> work = tx ? tx->source_work() : std::nullopt;
  if (!work) return false;
  // The scope comes from a fresh snapshot, so after the allowance is replaced it is the new
  // allowance's scope that is judged.
  const native_source_work::Snapshot snapshot = work->snapshot();
  if (!snapshot.video_allowance) return false;
  return ladder_alloc::network::NativeDiscoveryAuthority{snapshot.video_allowance->allowance.discovery_scope}.current();
}

bool SessionDiscoveryPorts::candidate_current(const npp::TemplateLease& lease,
                                              const native_googcc_release::SessionStatistics& /*stats*/) {
  return lease.discovery_candidate_current(*context_, platform::runtime::now());
}

std::optional<native_googcc_release::DiscoveryTemplate> SessionDiscoveryPorts::discovery_template(
    const npp::TemplateLease& lease, const native_googcc_release::SessionStatistics& /*stats*/,
    platform::runtime::Instant deadline, std::function<bool()> admission) {
  return lease.discovery(context_, deadline, std::move(admission), platform::runtime::now());
}

bool SessionDiscoveryPorts::parent_current(const native_googcc_release::DiscoveryTemplate& discovery) {
  return discovery.parent_current(platform::runtime::now());
}

std::function<std::vector<native_source_work::Work>()> book_primary_owners(std::shared_ptr<native_policy::Book> book,
                                                                           std::function<bool()> game_mode, bool av1) {
  return [book = std::move(book), game_mode = std::move(game_mode), av1]() -> std::vector<native_source_work::Work> {
    // Tested on each call and not when the function is built, so switching admission or game mode
    // takes effect at the next read. AV1 alone is fixed at construction.
    if (!book || av1 || !native_source_admission::enabled() || (game_mode && game_mode())) return {};
    return book->primary_source_work();
  };
}

std::shared_ptr<SessionDiscoveryPorts> session_discovery_ports(
    const RootArgs& args, const std::shared_ptr<native_policy::ReservedPolicy>& policy) {
  std::shared_ptr<native_policy::Book> book = policy ? policy->book() : nullptr;
  // Copies `book` into the lambda, so this has to come before the move into book_primary_owners()
  // below. With a book, `args.game` is ignored.
  std::function<bool()> game = [book, fixed = args.game] { return book ? game_mode::on(book->game()) : fixed; };
  const bool av1 = args.policy_codec == native_policy::NativeCodec::Av1;
  auto owners = book_primary_owners(std::move(book), game, av1);
  return std::make_shared<SessionDiscoveryPorts>(DiscoveryReadings{.tx = args.stats,
                                                                   .rtx = args.rtx,
                                                                   .game_mode = std::move(game),
                                                                   .primary_owners = std::move(owners),
                                                                   .primary_source = args.primary_source});
}

}  // namespace tavric_host::native_googcc_root
