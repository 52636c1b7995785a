/*
 * Passes clock readings between nodes as decimal text in two parallel lists, a header's metadata
 * or a status's details. The sending side writes `last()` through `replace_or_append`; the
 * receiving side strips the stamps with `take_pairs`, reads them with `parse_stamp` and hands the
 * number to `observe`.
 */
#include "velid/rpc/hlc.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/log/log.h"
#include "platform/runtime/panic.h"

namespace velid::rpc::hlc {
namespace {

void replace_or_append(std::vector<std::string>& keys, std::vector<std::string>& values, std::string value) {
  auto it = std::find(keys.begin(), keys.end(), kKey);
  if (it == keys.end()) {
    keys.emplace_back(kKey);
    values.push_back(std::move(value));
    return;
  }
  const auto i = static_cast<std::size_t>(it - keys.begin());
  // A key beyond the end of `values` has no slot to overwrite, so this panics instead of writing
  // out of bounds.
  if (i >= values.size()) platform::runtime::panic("stamp key has a value at its position");
  values[i] = std::move(value);
}

}  // namespace

void inject_request(StreamHeader& header, const Hlc& clock) {
  replace_or_append(header.metadata_keys, header.metadata_values, std::to_string(clock.last()));
}

void set_detail(RpcStatus& status, std::string value) {
  replace_or_append(status.detail_keys, status.detail_values, std::move(value));
}

// The result refers either to `status` or into `copy`, so both must outlive its use.
const RpcStatus& stamp_status(const RpcStatus& status, const Hlc* clock, std::optional<RpcStatus>& copy) {
  if (clock == nullptr) return status;
  copy.emplace(status);
  set_detail(*copy, std::to_string(clock->last()));
  return *copy;
}

RpcStatus stamped(RpcStatus status, const Hlc* clock) {
  if (clock != nullptr) set_detail(status, std::to_string(clock->last()));
  return status;
}

std::optional<std::uint64_t> parse_stamp(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `v` cannot wrap. At 1844674407370955161 a final digit 5 still
    // fits, while 6 lowers the bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::uint64_t> take_pairs(std::vector<std::string>& keys, std::vector<std::string>& values) {
  if (std::find(keys.begin(), keys.end(), kKey) == keys.end()) return std::nullopt;
  auto old_keys = std::exchange(keys, {});
  auto old_values = std::exchange(values, {});
  const std::size_t n = std::min(old_keys.size(), old_values.size());
  keys.reserve(n);
  values.reserve(n);
  std::optional<std::uint64_t> found;
  for (std::size_t i = 0; i < n; ++i) {
    if (old_keys[i] != kKey) {
      keys.push_back(std::move(old_keys[i]));
      values.push_back(std::move(old_values[i]));
    } else if (!found) {
      // An unreadable stamp leaves `found` empty and the search goes on: "x", "42", "7" gives 42,
      // and all three pairs are dropped.
      found = parse_stamp(old_values[i]);
    }
  }
  return found;
}

std::optional<std::uint64_t> take_status(RpcStatus& status) {
  return take_pairs(status.detail_keys, status.detail_values);
}

void observe(Hlc& clock, std::uint64_t remote, std::string_view sender,
             velid_transport_core::hlc::SenderWarnLimiter& limiter) {
  auto r = clock.observe(remote);
  // The limiter is asked only after a refusal, so accepted stamps do not use up a sender's
  // warning.
  if (r || !limiter.allow(sender)) return;
  const std::string err = r.error().to_string();
  TAVRIC_WARN("velid::rpc::hlc", "ignored a call's hybrid logical clock timestamp", {"err", err}, {"from", sender});
}

}  // namespace velid::rpc::hlc
