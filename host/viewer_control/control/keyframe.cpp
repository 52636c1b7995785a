#include "host/viewer_control/control/keyframe.h"

#include <charconv>

#include "platform/log/log.h"

namespace tavric_host::control {
namespace {

bool spaced(std::uint64_t last_us, std::uint64_t now_us) {
  return now_us < last_us || now_us - last_us >= kKeyframeSpacingUs;
}

std::optional<std::uint64_t> parse_digits(std::string_view digits) {
  if (digits.empty()) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (res.ec != std::errc{} || res.ptr != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return v;
}

bool all_digits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

bool KeyframeRequestGate::try_primary(std::uint64_t now_us) {
  std::uint64_t last = last_primary_us_.load(std::memory_order_acquire);
  if (!spaced(last, now_us)) {
    return false;
  }
  // Several sessions may race; only the one that moves the time wins.
  return last_primary_us_.compare_exchange_strong(last, now_us, std::memory_order_acq_rel);
}

bool KeyframeRequestGate::try_secondary(std::uint32_t sid, std::uint64_t now_us,
                                        const std::function<bool(std::uint32_t)>& registered) {
  std::lock_guard lock(mu_);
  if (last_by_sid_.size() > 1 && registered) {
    std::erase_if(last_by_sid_, [&](const auto& entry) { return !registered(entry.first); });
  }
  const auto it = last_by_sid_.find(sid);
  if (it != last_by_sid_.end() && !spaced(it->second, now_us)) {
    return false;
  }
  last_by_sid_[sid] = now_us;
  return true;
}

std::size_t KeyframeRequestGate::secondary_entries() const {
  std::lock_guard lock(mu_);
  return last_by_sid_.size();
}

bool request_primary_keyframe(KeyframeRequestGate& gate, std::atomic<bool>& seen_visible, std::uint64_t now_us) {
  if (gate.try_primary(now_us)) {
    seen_visible.store(true);
    TAVRIC_INFO("tavric_host::control", "control: keyframe requested");
    return true;
  }
  TAVRIC_DEBUG("tavric_host::control", "control: keyframe request coalesced (rate limit)");
  return false;
}

std::expected<void, KeyRequestRefusal> admit_stream_keyframe_request(bool key_in_delivery, bool episode_open,
                                                                     std::optional<std::uint64_t>& last_request_us,
                                                                     std::uint64_t now_us) {
  if (!episode_open) {
    if (key_in_delivery) {
      return std::unexpected(KeyRequestRefusal::key_in_delivery);
    }
    if (last_request_us && !spaced(*last_request_us, now_us)) {
      return std::unexpected(KeyRequestRefusal::too_soon);
    }
  }
  last_request_us = now_us;
  return {};
}

std::optional<std::uint64_t> parse_recovery_token(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (!all_digits(text)) {
    return std::nullopt;
  }
  return parse_digits(text);
}

std::optional<std::uint64_t> parse_canonical_u64(std::string_view text) {
  if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  return parse_digits(text);
}

}  // namespace tavric_host::control
