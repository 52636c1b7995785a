#include "host/web/registration/supervisor.h"

#include <array>
#include <utility>

#include "platform/crypto/hex.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"
#include "tavric-saas-rpc/names.h"

namespace tavric_host::registration {
namespace {

namespace rt = platform::runtime;

constexpr const char* kSupervisorTarget = "tavric_host::registration";

rt::Task<void> forever() {
  auto quiet = rt::sleep_forever();
  co_await std::move(quiet);
}

// The node's 32-byte key from its id text, or why the id is not one.
std::optional<std::string> own_key(std::string_view id, std::array<std::uint8_t, 32>& key) {
  if (id.size() != 64) return "node id is " + std::to_string(id.size()) + " characters, not 64 hexadecimal digits";
  auto decoded = platform::crypto::hex_decode(id);
  if (!decoded) return decoded.error().message;
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return std::nullopt;
}

}  // namespace

rt::Task<void> run_owned(Supervisor parts, rt::CancellationToken stop) {
  auto stamp = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::array<std::uint8_t, 32> key{};
  if (auto error = own_key(parts.own_id, key)) {
    TAVRIC_ERROR(kSupervisorTarget, "registration: invalid local node id", {"error", *error});
    co_return;
  }
  const std::string local_name = tavric_saas_rpc::friendly_name(key);
  {
    auto policy = parts.policy_refresh ? parts.policy_refresh(local_name) : forever();
    auto group =
        rt::select_biased(stop.cancelled(), registration_loop(parts.ports, parts.set, stamp, parts.settings),
                          staleness_watchdog(parts.set, stamp, parts.edge_ready, parts.wall), std::move(policy));
    (void)co_await group;
  }  // the unfinished activities are dropped here, closing an open edge connection
  {
    auto admitted = co_await parts.set->write();
    admitted->clear();
  }
  if (parts.edge_ready) parts.edge_ready(false);
  if (parts.edge_policy_ready) parts.edge_policy_ready(false);
}

}  // namespace tavric_host::registration
