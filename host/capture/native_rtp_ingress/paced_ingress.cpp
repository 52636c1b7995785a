#include "host/capture/native_rtp_ingress/paced_ingress.h"

#include <chrono>
#include <limits>

#include "platform/log/log.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/time.h"

namespace tavric_host::native_rtp_ingress {
namespace {

constexpr std::string_view kTarget = "tavric_host::pump_b3::native_rtp_ingress";

std::uint64_t length_of(const Item& item) { return item ? item->data.size() : 0; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::uint64_t micros(rt::Duration d) {
  return d.count() <= 0 ? 0
                        : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

PacedIngress::~PacedIngress() {
  if (!work_) return;
  for (const auto& e : queue_) {
    if (e.item) give_back(*e.item);
  }
  // What the broadcast still holds beyond this subscription was published
  // for this pump too: read it without waiting and give it back.
  std::size_t remaining = source_.len();
  while (remaining > 0) {
    auto next = source_.try_recv();
    if (next) {
      give_back(*next);
      --remaining;
    } else if (next.error().is_lagged()) {
      remaining -= std::min<std::size_t>(remaining, next.error().skipped);
    } else {
      break;
    }
  }
}

void PacedIngress::give_back(const video_au::BaseAu& unit) {
  if (!work_ || !unit.source_work) return;
  // Dropping the taken entry returns its bytes to the work.
  std::optional<native_source_work::Encoded> entry = unit.source_work->take(*work_);
}

std::uint64_t PacedIngress::oldest_age_ms(rt::Instant now) const {
  for (const auto& e : queue_) {
    if (e.item) return micros(now - e.at) / 1000;
  }
  return 0;
}

void PacedIngress::report_pressure() {
  if (pressure_) pressure_->observe(oldest_age_ms(rt::now()));
}

rt::Task<void> PacedIngress::drain() {
  while (!closed_) retain(co_await source_.recv());
  // Closed: the operation alone is awaited from here on.
  co_await rt::sleep_forever();
}

void PacedIngress::retain(Item item) {
  const std::uint64_t len = length_of(item);
  if (!item && item.error().is_closed()) closed_ = true;
  if (queue_.size() >= kQueueEntryLimit || saturating_add(queued_bytes_, len) > kQueueByteLimit) {
    for (const auto& e : queue_) {
      if (e.item) give_back(*e.item);
    }
    queue_.clear();
    queued_bytes_ = 0;
    queue_.push_back({rt::now(), std::unexpected(rt::broadcast::RecvError::lagged(1))});
  }
  if (len > kQueueByteLimit) {
    give_back(*item);
  } else {
    queued_bytes_ += len;
    queue_.push_back({rt::now(), std::move(item)});
  }
  report_pressure();
}

rt::Task<Item> PacedIngress::recv() {
  claim_ = Unclaimed{};
  catch_up();
  std::optional<Item> taken;
  if (!queue_.empty()) {
    Entry front = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= length_of(front.item);
    report_pressure();
    if (front.item) {
      last_dequeued_us_ = micros(rt::now() - front.at);
      max_dequeued_ms_ = std::max(max_dequeued_ms_, last_dequeued_us_ / 1000);
    }
    taken = std::move(front.item);
  } else if (closed_) {
    co_return std::unexpected(rt::broadcast::RecvError::closed());
  } else {
    last_dequeued_us_ = 0;
    taken = co_await source_.recv();
    if (!*taken && taken->error().is_closed()) closed_ = true;
  }
  Item item = std::move(*taken);
  if (item && item->is_key()) recovery_pending_ = false;
  if (!item) {
    claim_ = work_ ? Claim(Unclaimed{}) : Claim(Untracked{});
  } else if (!work_) {
    claim_ = Untracked{};
  } else if (!item->source_work) {
    claim_ = admission_ ? Claim(Unclaimed{}) : Claim(Untracked{});
  } else if (auto mine = item->source_work->claim(*work_)) {
    claim_ = std::move(*mine);
  } else {
    claim_ = Unclaimed{};
  }
  co_return item;
}

void PacedIngress::catch_up() {
  if (queue_.empty() || !queue_.front().item) return;
  const rt::Instant now = rt::now();
  const rt::Duration age = now - queue_.front().at;
  if (age < kCatchUpAge && !recovery_pending_) return;
  const video_au::BaseAu& front = *queue_.front().item;
  std::size_t key = 0;
  bool found = false;
  for (std::size_t i = 0; i < queue_.size(); ++i) {
    const Item& it = queue_[i].item;
    if (!it || it->src_gen != front.src_gen || it->codec != front.codec) break;
    if (it->is_key()) {
      key = i;
      found = true;
    }
  }
  if (!found || key == 0) return;
  TAVRIC_INFO(kTarget, "native RTP catch-up at retained key", {"dropped_frames", static_cast<std::uint64_t>(key)},
              {"oldest_ms", micros(age) / 1000}, {"recovery", recovery_pending_});
  for (std::size_t i = 0; i < key; ++i) {
    give_back(*queue_.front().item);
    queued_bytes_ -= length_of(queue_.front().item);
    queue_.pop_front();
  }
}

void PacedIngress::prepend_startup(video_au::BaseAu unit) {
  queued_bytes_ = saturating_add(queued_bytes_, unit.data.size());
  queue_.push_front({rt::now(), std::move(unit)});
  report_pressure();
}

void PacedIngress::set_source_work(native_source_work::Work work, bool admission) {
  if (work_) rt::panic("ingress work owner cannot change in place");
  work_ = std::move(work);
  admission_ = admission;
  claim_ = Unclaimed{};
}

void PacedIngress::set_pressure(std::shared_ptr<native_policy::QueuePressure> pressure) {
  pressure_ = std::move(pressure);
  report_pressure();
}

IngressObservation PacedIngress::take_observation() {
  IngressObservation o;
  for (const auto& e : queue_) o.queued_frames += e.item ? 1 : 0;
  o.oldest_queued_ms = oldest_age_ms(rt::now());
  o.max_dequeued_ms = std::exchange(max_dequeued_ms_, 0);
  o.queued_bytes = queued_bytes_;
  return o;
}

bool PacedIngress::has_unread_source() const { return !queue_.empty() || source_.len() > 0; }

const video_au::BaseAu* PacedIngress::sole_unread_unit() {
  if (queue_.empty() && source_.len() == 1) {
    auto read = source_.try_recv();
    if (!read) {
      // A lag the read found is kept for the pump, as the drain keeps it.
      if (read.error().is_lagged())
        retain(Item(std::unexpected(rt::broadcast::RecvError::lagged(read.error().skipped))));
      return nullptr;
    }
    retain(Item(std::move(*read)));
  }
  if (queue_.size() != 1 || source_.len() != 0 || !queue_.front().item) return nullptr;
  return &*queue_.front().item;
}

SourceCheck PacedIngress::source_open_check() const {
  auto holder = std::make_shared<rt::broadcast::Receiver<video_au::BaseAu>>(source_.resubscribe());
  const bool open = !closed_;
  return std::make_shared<const std::function<bool()>>([holder, open] { return open && holder->sender_count() > 0; });
}

SourceCheck PacedIngress::source_priority_check() const {
  auto at_tail = std::make_shared<rt::broadcast::Receiver<video_au::BaseAu>>(source_.resubscribe());
  const bool idle = !has_unread_source();
  return std::make_shared<const std::function<bool()>>([at_tail, idle] { return idle && at_tail->len() == 0; });
}

}  // namespace tavric_host::native_rtp_ingress
