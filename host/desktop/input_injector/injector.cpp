#include "host/desktop/input_injector/injector.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "host/desktop/input_injector/internal/item_queue.h"
#include "host/desktop/input_mac/mac_input_dispatch.h"
#include "host/platform/input_telemetry/counters.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"

namespace tavric_host::input {

namespace auth = input_authority;
namespace tel = input_telemetry;
using M = ClientMessage;

namespace {
constexpr const char* kLog = "tavric_host::input";

// Input that changes what the pointer or keyboard holds: a batch with any of
// it is never folded into another and waits for room like a key.
bool holds_state(const ClientMessage& m) {
  return m.is<M::PointerMoveRel>() || m.is<M::PointerButton>() || m.is<M::PointerClick>() || m.is<M::PointerAxis>() ||
         m.is<M::Key>() || m.is<M::Mods>();
}

bool moves_only(const RoutedPointerBatch& batch) { return std::ranges::none_of(batch.ops, holds_state); }

bool supersedes(const InjectorItem& next, const InjectorItem& kept) {
  const auto* a = std::get_if<InjectorItem::Input>(&next.value);
  const auto* b = std::get_if<InjectorItem::Input>(&kept.value);
  if (a != nullptr && b != nullptr) {
    return a->message.is<M::PointerMove>() && b->message.is<M::PointerMove>() && a->stamp == b->stamp;
  }
  const auto* x = std::get_if<RoutedPointerBatch>(&next.value);
  const auto* y = std::get_if<RoutedPointerBatch>(&kept.value);
  return x != nullptr && y != nullptr && x->stamp == y->stamp && x->sid == y->sid && x->confirm_gen == y->confirm_gen &&
         moves_only(*x) && moves_only(*y);
}

// Forwards the authority's calls to the injector while it exists.
class AuthorityLink final : public auth::InjectorEnv {
 public:
  explicit AuthorityLink(std::weak_ptr<Injector> injector) : injector_(std::move(injector)) {}
  bool installed() override { return !injector_.expired(); }
  auth::RetireAnswer retire_route_bounded(std::uint32_t sid, std::uint32_t confirm_gen, std::uint64_t epoch,
                                          Clock::time_point deadline) override {
    const auto injector = injector_.lock();
    if (!injector) return auth::RetireAnswer::Retired;  // no injector: nothing can be held
    return injector->retire_route_bounded(sid, confirm_gen, epoch, deadline);
  }
  auth::Recovery recover_bounded(std::uint64_t epoch, Clock::time_point deadline) override {
    const auto injector = injector_.lock();
    if (!injector) return auth::Recovery::abandoned();
    return injector->recover_bounded(epoch, deadline);
  }

 private:
  std::weak_ptr<Injector> injector_;
};

std::unique_ptr<input_dispatch::InputDispatch> mac_backend(std::shared_ptr<chain_api::ChainDirectory> chains) {
  auto mac = input_mac::MacInputDispatch::create({}, std::move(chains));
  if (!mac) return nullptr;
  return std::make_unique<input_mac::MacInputDispatch>(std::move(*mac));
}
}  // namespace

namespace internal {
// The sending side's count: one per family of sinks copied from each other.
struct Senders {
  explicit Senders(std::shared_ptr<ItemQueue> q) : queue(std::move(q)) { queue->add_sender(); }
  ~Senders() { queue->drop_sender(); }
  Senders(const Senders&) = delete;
  Senders& operator=(const Senders&) = delete;
  std::shared_ptr<ItemQueue> queue;
};
}  // namespace internal

std::vector<InjectorItem> coalesce_burst(std::vector<InjectorItem> burst) {
  std::vector<InjectorItem> kept;
  kept.reserve(burst.size());
  for (auto& item : burst) {
    if (!kept.empty() && supersedes(item, kept.back())) {
      kept.back() = std::move(item);
    } else {
      kept.push_back(std::move(item));
    }
  }
  return kept;
}

void CoalescingSummary::note(std::size_t burst, std::size_t kept) {
  if (burst > kept) {
    coalesced_away_ += burst - kept;
    burst_max_ = std::max<std::uint64_t>(burst_max_, burst);
  }
  if (++bursts_ % kSummaryEveryBursts != 0) return;
  TAVRIC_INFO(kLog, "input: pmove coalescing", {"coalesced_away", coalesced_away_}, {"burst_max", burst_max_});
  coalesced_away_ = 0;
  burst_max_ = 0;
}

// ---- the sink ----

InputSink::InputSink(std::shared_ptr<internal::Senders> senders, auth::Authority& authority)
    : senders_(std::move(senders)), authority_(&authority) {}

std::optional<std::uint64_t> InputSink::admit() {
  if (admission_ && admission_->liveness && admission_->liveness->load(std::memory_order_acquire)) {
    const AdmissionVerdict v = admission_->probe();
    if (v.verdict != AdmissionVerdict::kAdmit) return std::nullopt;
    return v.epoch;
  }
  const std::uint64_t state = authority_->state().load(std::memory_order_acquire);
  if (!auth::is_live(state)) return std::nullopt;
  return auth::epoch_of(state);
}

EnqueueOutcome InputSink::offer(InjectorItem item, bool motion) {
  tel::outstanding_added();
  auto& queue = *senders_->queue;
  switch (queue.try_push(item)) {
    case internal::ItemQueue::Offer::Queued: return EnqueueOutcome::Queued;
    case internal::ItemQueue::Offer::Closed: tel::outstanding_taken(); return EnqueueOutcome::Disconnected;
    case internal::ItemQueue::Offer::Full: break;
  }
  if (motion) {
    tel::bump(tel::Counter::QueueDroppedFull);
    tel::outstanding_taken();
    return EnqueueOutcome::Coalesced;
  }
  if (admission_ && admission_->liveness && admission_->liveness->load(std::memory_order_acquire)) {
    if (admission_->on_wait) admission_->on_wait();
    tel::outstanding_taken();
    return EnqueueOutcome::DeadlineExpired;
  }
  tel::bump(tel::Counter::QueueBlocked);
  if (queue.push_wait(item) == internal::ItemQueue::Offer::Queued) return EnqueueOutcome::Queued;
  tel::outstanding_taken();
  return EnqueueOutcome::Disconnected;
}

EnqueueOutcome InputSink::send(ClientMessage message) {
  const auto stamp = admit();
  if (!stamp) return EnqueueOutcome::StaleAuthority;
  const bool motion = message.is<M::PointerMove>();
  return offer(InjectorItem{InjectorItem::Input{std::move(message), *stamp}}, motion);
}

EnqueueOutcome InputSink::send_routed(RoutedPointerBatch batch) {
  const auto stamp = admit();
  if (!stamp) return EnqueueOutcome::StaleAuthority;
  batch.stamp = *stamp;
  const bool motion = moves_only(batch);
  return offer(InjectorItem{std::move(batch)}, motion);
}

EnqueueOutcome InputSink::send_batch(control::RoutedPointerBatch batch) {
  return send_routed(RoutedPointerBatch{std::move(batch.messages), batch.sid, batch.input_version, batch.click, 0});
}

InputSink InputSink::with_control_admission(std::shared_ptr<const std::atomic<bool>> liveness,
                                            std::function<AdmissionVerdict()> probe,
                                            std::function<void()> on_wait) const {
  InputSink out(senders_, *authority_);
  out.admission_ = std::make_shared<const ControlAdmission>(
      ControlAdmission{std::move(liveness), std::move(probe), std::move(on_wait)});
  return out;
}

EnqueueOutcome InputSink::offer_until(InjectorItem item, Clock::time_point deadline) const {
  tel::outstanding_added();
  auto& queue = *senders_->queue;
  while (true) {
    switch (queue.try_push(item)) {
      case internal::ItemQueue::Offer::Queued: return EnqueueOutcome::Queued;
      case internal::ItemQueue::Offer::Closed:
        tel::outstanding_taken();
        internal::answer_dropped(item);
        return EnqueueOutcome::Disconnected;
      case internal::ItemQueue::Offer::Full: break;
    }
    if (Clock::now() >= deadline) {
      tel::outstanding_taken();
      internal::answer_dropped(item);
      return EnqueueOutcome::DeadlineExpired;
    }
    std::this_thread::sleep_for(kBoundedPoll);
  }
}

EnqueueOutcome InputSink::try_send_recovery(std::uint64_t epoch, std::shared_ptr<Ack<auth::Recovery>> ack,
                                            Clock::time_point deadline) const {
  const std::uint64_t state = authority_->state().load(std::memory_order_acquire);
  if (auth::is_live(state) || auth::epoch_of(state) != epoch) {
    if (ack) ack->answer(auth::Recovery::superseded());
    return EnqueueOutcome::StaleAuthority;
  }
  return offer_until(InjectorItem{InjectorItem::Recover{epoch, std::move(ack)}}, deadline);
}

EnqueueOutcome InputSink::try_send_retire_route(std::uint32_t sid, std::uint32_t confirm_gen, std::uint64_t epoch,
                                                std::shared_ptr<Ack<RetireOutcome>> ack,
                                                Clock::time_point deadline) const {
  if (authority_->epoch() != epoch) {
    if (ack) ack->answer(RetireOutcome::Superseded);
    return EnqueueOutcome::StaleAuthority;
  }
  return offer_until(InjectorItem{InjectorItem::RetireRoute{epoch, std::move(ack), sid, confirm_gen}}, deadline);
}

EnqueueOutcome InputSink::send_release_all(std::uint64_t epoch) const {
  tel::outstanding_added();
  InjectorItem item{InjectorItem::ReleaseAll{epoch}};
  if (senders_->queue->push_wait(item) == internal::ItemQueue::Offer::Queued) return EnqueueOutcome::Queued;
  tel::outstanding_taken();
  return EnqueueOutcome::Disconnected;
}

// ---- the injector ----

Injector::Injector(Private, auth::Authority& authority, InjectorOptions options)
    : authority_(authority),
      options_(std::move(options)),
      queue_(std::make_shared<internal::ItemQueue>(options_.capacity, options_.on_block)) {
  if (!options_.backend) options_.backend = [chains = options_.chains] { return mac_backend(chains); };
  sink_.emplace(std::make_shared<internal::Senders>(queue_), authority_);
}

std::shared_ptr<Injector> Injector::spawn(auth::Authority& authority, InjectorOptions options) {
  auto injector = std::make_shared<Injector>(Private{}, authority, std::move(options));
  injector->thread_ = platform::runtime::spawn_thread("tavric-input", [raw = injector.get()] { raw->run(); });
  authority.set_env(std::make_shared<AuthorityLink>(injector));
  if (auto installed = authority.install_process_coordinator(); !installed) {
    TAVRIC_ERROR(kLog, "input: no retirement coordinator — the authority is failed closed until one starts",
                 {"e", static_cast<int>(installed.error().kind)});
  }
  return injector;
}

Injector::~Injector() { shut_down(); }

void Injector::shut_down() {
  queue_->close();
  if (thread_.joinable()) (void)thread_.join();
}

void Injector::run() {
  auto backend = options_.backend ? options_.backend() : nullptr;
  if (!backend) {
    queue_->close();
    return;
  }
  input_dispatch::DispatchContext ctx{
      .backend = *backend, .ledger = ledger_, .authority = authority_, .state = aim_state_};
  while (auto first = queue_->pop_wait()) {
    std::vector<InjectorItem> burst;
    burst.push_back(std::move(*first));
    for (auto& more : queue_->drain()) burst.push_back(std::move(more));
    for (std::size_t i = 0; i < burst.size(); ++i) tel::outstanding_taken();
    dispatch_burst(std::move(burst), ctx);
  }
  TAVRIC_INFO(kLog, "input injector thread exited");
}

void Injector::dispatch_burst(std::vector<InjectorItem> burst, input_dispatch::DispatchContext& ctx) {
  const std::size_t size = burst.size();
  auto kept = coalesce_burst(std::move(burst));
  tel::bump(tel::Counter::QueueDrained, size);
  tel::bump(tel::Counter::QueueKept, kept.size());
  tel::raise_peak(tel::Counter::QueueDrainPeak, size);
  (options_.emitter != nullptr ? *options_.emitter : own_emitter_).maybe_emit();
  summary_.note(size, kept.size());
  for (auto& item : kept) input_dispatch::dispatch_item(std::move(item), ctx);
}

auth::Recovery Injector::recover_bounded(std::uint64_t epoch, Clock::time_point deadline) {
  auto ack = std::make_shared<Ack<auth::Recovery>>();
  switch (sink_->try_send_recovery(epoch, ack, deadline)) {
    case EnqueueOutcome::Queued: return ack->wait_until(deadline).value_or(auth::Recovery::abandoned());
    case EnqueueOutcome::StaleAuthority: return auth::Recovery::superseded();
    default: return auth::Recovery::abandoned();
  }
}

auth::RetireAnswer Injector::retire_route_bounded(std::uint32_t sid, std::uint32_t confirm_gen, std::uint64_t epoch,
                                                  Clock::time_point deadline) {
  auto ack = std::make_shared<Ack<RetireOutcome>>();
  switch (sink_->try_send_retire_route(sid, confirm_gen, epoch, ack, deadline)) {
    case EnqueueOutcome::Queued: {
      const auto answer = ack->wait_until(deadline).value_or(RetireOutcome::NotAcknowledged);
      return static_cast<auth::RetireAnswer>(answer);
    }
    case EnqueueOutcome::StaleAuthority: return auth::RetireAnswer::Superseded;
    default: return auth::RetireAnswer::NotAcknowledged;
  }
}

EnqueueOutcome Injector::issue_route_retirement(std::uint32_t sid, std::uint32_t confirm_gen, std::uint64_t epoch) {
  if (ledger_.buttons_applied_under(RouteRef{sid, confirm_gen}).empty()) return EnqueueOutcome::Coalesced;
  return sink_->try_send_retire_route(sid, confirm_gen, epoch, nullptr, Clock::now() + kRetireIssueDeadline);
}

void Injector::release_held_input() { (void)sink_->send_release_all(authority_.epoch()); }

}  // namespace tavric_host::input
