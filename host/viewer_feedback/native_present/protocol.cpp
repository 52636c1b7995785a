#include "host/viewer_feedback/native_present/protocol.h"

#include <array>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/crypto/random.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::native_present {
namespace {

using Json = nlohmann::ordered_json;
namespace rt = platform::runtime;

constexpr std::uint8_t slot(OutboxSlot s) { return static_cast<std::uint8_t>(s); }

std::string fresh_binding() {
  auto bytes = platform::crypto::random_array<16>();
  if (!bytes) rt::panic("native presentation binding entropy");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (const std::uint8_t b : *bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

// Keys are written in byte order, which is the order of these builders.
std::string capability_json(std::string_view binding, bool on) {
  Json j;
  j["binding"] = binding;
  j["on"] = on;
  j["t"] = "native_present_cap";
  j["version"] = 1;
  return j.dump();
}

std::string bound_json(std::string_view binding) {
  Json j;
  j["binding"] = binding;
  j["t"] = "native_present_bound";
  j["version"] = 1;
  return j.dump();
}

std::string retired_json(std::string_view binding, std::uint64_t episode, bool settled) {
  Json j;
  j["binding"] = binding;
  j["episode"] = std::to_string(episode);
  j["result"] = settled ? "settled" : "terminal";
  j["t"] = "native_present_retired";
  return j.dump();
}

std::string result_json(std::string_view binding, const PresentationReport& report, std::string_view text) {
  Json j;
  j["binding"] = binding;
  j["episode"] = report.episode ? Json(*report.episode) : Json(nullptr);
  j["id"] = report.id;
  j["result"] = text;
  j["rtp_ts"] = report.rtp_ts;
  j["t"] = "native_present_result";
  return j.dump();
}

PresentFrame frame_of(const std::string& json) {
  const auto n = static_cast<std::uint32_t>(json.size());
  PresentFrame f;
  f.reserve(4 + json.size());
  f.push_back(static_cast<std::uint8_t>(n >> 24));
  f.push_back(static_cast<std::uint8_t>(n >> 16));
  f.push_back(static_cast<std::uint8_t>(n >> 8));
  f.push_back(static_cast<std::uint8_t>(n));
  f.insert(f.end(), json.begin(), json.end());
  return f;
}

}  // namespace

std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.front() < '1' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

PresentationProtocol::PresentationProtocol() : PresentationProtocol(fresh_binding()) {}

PresentationProtocol::PresentationProtocol(std::string binding) : binding_(std::move(binding)) {}

PresentationProtocol::Guard PresentationProtocol::lock() {
  return state_.lock_or_panic("native presentation protocol state");
}

std::string PresentationProtocol::capability() const { return capability_json(binding_, true); }

bool PresentationProtocol::negotiated() { return lock()->negotiated; }

bool PresentationProtocol::retired() { return lock()->retired; }

void PresentationProtocol::ready(std::uint32_t version, std::string_view binding, Instant now) {
  {
    Guard s = lock();
    if (version != 1 || s->retired || binding != binding_) return;
    s->negotiated = true;
    if (s->anchor) s->outbox[slot(OutboxSlot::Episode)] = anchor_message(binding_, *s->anchor, now);
    s->outbox[slot(OutboxSlot::Capability)] = bound_json(binding_);
  }
  wake_.notify_one();
}

std::string PresentationProtocol::anchor_message(std::string_view binding, const PresentationAnchor& anchor,
                                                 Instant now) {
  std::int64_t remaining_ms = 0;
  if (anchor.deadline > now) {
    remaining_ms = std::chrono::duration_cast<std::chrono::milliseconds>(anchor.deadline - now).count();
  }
  Json j;
  j["binding"] = binding;
  j["episode"] = std::to_string(anchor.episode);
  j["remaining_ms"] = remaining_ms;
  j["rtp_ts"] = anchor.rtp_ts;
  j["t"] = "native_present_anchor";
  return j.dump();
}

void PresentationProtocol::sync_owner(Instant now, bool allow_expiry) {
  std::optional<PresentationOwner> owner;
  {
    Guard s = lock();
    if (!s->owner) return;
    owner = s->owner;
  }
  WatchOutcome outcome = WatchOutcome::Retired;
  std::optional<RecoveryMapping> mapping;
  if (const auto watch = owner->watch.lock()) {
    outcome = watch->reconcile(owner->episode, now, allow_expiry);
    mapping = watch->mapping(owner->episode);
  }
  {
    Guard s = lock();
    if (s->owner && s->owner->episode == owner->episode && !s->anchor && mapping) {
      s->anchor = PresentationAnchor{.written_at = mapping->written_at,
                                     .deadline = owner->deadline,
                                     .watch = owner->watch,
                                     .episode = owner->episode,
                                     .idle_anchor = mapping->anchor,
                                     .rtp_ts = mapping->rtp_ts,
                                     .settled = false};
      if (outcome == WatchOutcome::Open && s->negotiated) {
        s->outbox[slot(OutboxSlot::Episode)] = anchor_message(binding_, *s->anchor, now);
      }
    }
  }
  if (outcome != WatchOutcome::Open) retire_episode(owner->episode, outcome == WatchOutcome::Presented);
}

void PresentationProtocol::tick_owner(Instant now) {
  WeakWatch weak;
  {
    Guard s = lock();
    if (!s->owner) return;
    weak = s->owner->watch;
  }
  if (const auto watch = weak.lock()) watch->tick(now);
}

void PresentationProtocol::retire_episode(std::uint64_t episode, bool settled) {
  {
    Guard s = lock();
    if (s->owner && s->owner->episode == episode) s->owner.reset();
    if (s->anchor) {
      if (s->anchor->episode != episode) return;
      PresentationAnchor retired = std::move(*s->anchor);
      s->anchor.reset();
      retired.settled = settled;
      s->retired_anchor = std::move(retired);
      if (s->negotiated) s->outbox[slot(OutboxSlot::Episode)] = retired_json(binding_, episode, settled);
    }
  }
  wake_.notify_one();
}

void PresentationProtocol::result_locked(ProtocolState& s, const PresentationReport& report, std::string_view text) {
  const OutboxSlot where = report.episode ? OutboxSlot::PinnedResult : OutboxSlot::Result;
  s.outbox[slot(where)] = result_json(binding_, report, text);
  wake_.notify_one();
}

void PresentationProtocol::retire() {
  std::optional<PresentationOwner> owner;
  {
    Guard s = lock();
    if (s->retired) return;
    s->retired = true;
    s->negotiated = false;
    owner = std::exchange(s->owner, std::nullopt);
    s->anchor.reset();
    s->retired_anchor.reset();
    s->latest_report.reset();
    s->pinned_report.reset();
    s->outbox.clear();
    s->outbox[slot(OutboxSlot::Capability)] = capability_json(binding_, false);
  }
  if (owner) {
    if (const auto watch = owner->watch.lock()) watch->finish(owner->episode);
  }
  wake_.notify_one();
}

std::optional<PresentFrame> PresentationProtocol::take_frame() {
  Guard s = lock();
  if (s->outbox.empty()) return std::nullopt;
  auto first = s->outbox.begin();
  PresentFrame frame = frame_of(first->second);
  s->outbox.erase(first);
  return frame;
}

std::map<std::uint8_t, std::string> PresentationProtocol::pending() { return lock()->outbox; }

std::optional<Instant> PresentationProtocol::next_wake() {
  WeakWatch weak;
  std::optional<Instant> retired_deadline;
  {
    Guard s = lock();
    if (s->owner) weak = s->owner->watch;
    if (s->retired_anchor) retired_deadline = s->retired_anchor->deadline;
  }
  std::optional<Instant> at;
  if (const auto watch = weak.lock()) at = watch->wake_at();
  if (retired_deadline && (!at || *retired_deadline < *at)) at = retired_deadline;
  return at;
}

void PresentationProtocol::expire_retired_anchor(Instant now) {
  Guard s = lock();
  if (s->retired_anchor && s->retired_anchor->deadline < now) {
    s->retired_anchor.reset();
    s->pinned_report.reset();
  }
}

platform::runtime::Task<void> PresentationProtocol::run_outbox(rt::mpsc::Sender<PresentFrame> push) {
  // Ending, or being dropped with the control loop, withdraws the protocol.
  struct RetireOnExit {
    PresentationProtocol* protocol;
    ~RetireOnExit() { protocol->retire(); }
  } retire_on_exit{this};
  for (;;) {
    auto woken = wake_.notified();
    woken.enable();
    std::optional<rt::watch::Receiver<recovery_publication::NativeOutput>> output;
    {
      std::optional<PresentationOwner> owner;
      {
        Guard s = lock();
        owner = s->owner;
      }
      if (owner) {
        if (const auto watch = owner->watch.lock()) output = watch->subscribe(owner->episode);
      }
    }
    const Instant now = rt::now();
    tick_owner(now);
    sync_owner(now, true);
    expire_retired_anchor(now);
    if (!pending().empty()) {
      auto place = co_await push.reserve();
      if (!place) co_return;
      if (auto frame = take_frame()) place->send(std::move(*frame));
      continue;
    }
    const std::optional<Instant> wake_at = next_wake();
    rt::Sleep timer(wake_at);
    if (output) {
      auto changed = output->changed();
      auto woke = co_await rt::select_biased(woken, changed, timer);
      (void)woke;
    } else {
      auto woke = co_await rt::select_biased(woken, timer);
      (void)woke;
    }
  }
}

}  // namespace tavric_host::native_present
