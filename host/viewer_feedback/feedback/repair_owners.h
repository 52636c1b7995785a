// The session's data-channel repair handles by lane incarnation, as an
// outage hole names them. Each hub owns one; its lock is only ever held
// alone.
//
//   owners.bind_repair_owner(lane_inc, handle);
//   auto owner = owners.repair_owner_checked(hole.session, hole.clock, hole.lane_inc);
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/viewer_feedback/dc_repair/handle.h"

namespace tavric_host::feedback {

// Digits only, no leading zero except "0" itself, within u64.
std::optional<std::uint64_t> canonical_decimal(std::string_view text);

class RepairOwners {
 public:
  // `reporter_id` is the owning hub's: a hole must name it as its session
  // and its repair clock.
  explicit RepairOwners(std::uint64_t reporter_id) : reporter_id_(reporter_id) {}

  // A data-channel lane's repair handle under its lane incarnation; false
  // when another live handle holds the incarnation.
  bool bind_repair_owner(std::uint64_t lane_inc, std::shared_ptr<dc_repair::Handle> owner);
  void release_repair_owner(std::uint64_t lane_inc);
  // The repair handle an outage hole names: the three texts must be
  // canonical decimals, session and clock this hub's reporter id, and the
  // incarnation a live bound handle; otherwise the refusal names the first
  // field that fails: "session", "clock" or "lane".
  std::expected<std::shared_ptr<dc_repair::Handle>, std::string> repair_owner_checked(std::string_view session,
                                                                                      std::string_view clock,
                                                                                      std::string_view lane_inc);

 private:
  const std::uint64_t reporter_id_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::weak_ptr<dc_repair::Handle>> owners_;
};

}  // namespace tavric_host::feedback
