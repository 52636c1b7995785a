// The window watch over the host's real owners: the stream registry's
// snapshot and guarded transitions, the window list's one-window query, the
// last base unit time of the chains it is given, the input dispatcher's aim
// cache and the host's workspace generation it is given.
//
//   auto aims = std::make_shared<control::AimCache>();
//   auto watch = window_watch::WindowWatch::start(std::make_shared<window_watch::HostPorts>(aims, chains, workspace));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/desktop/window_watch/window_watch.h"
#include "host/media/chain_api/chain_port.h"

namespace tavric_host::control {
class AimCache;
}  // namespace tavric_host::control
namespace tavric_host::workspace_gen {
class WorkspaceGeneration;
}  // namespace tavric_host::workspace_gen

namespace tavric_host::window_watch {

class HostPorts final : public WatchPorts {
 public:
  // `workspace` is advanced when a watched window changes (none: not at all).
  HostPorts(std::shared_ptr<control::AimCache> aims, std::shared_ptr<chain_api::ChainDirectory> chains,
            std::shared_ptr<workspace_gen::WorkspaceGeneration> workspace)
      : aims_(std::move(aims)), chains_(std::move(chains)), workspace_(std::move(workspace)) {}
  std::vector<stream_mgr::StreamDesc> snapshot() override;
  // A window number past 32 bits has no description: Unreadable.
  WindowObservation observe(std::uint64_t window) override;
  bool pause_if_gen(std::uint32_t stream, std::uint32_t gen, PauseReason reason) override;
  bool resume_to_starting_if_gen(std::uint32_t stream, std::uint32_t gen) override;
  bool resume_active_if_gen(std::uint32_t stream, std::uint32_t gen) override;
  bool mark_failed_inner(std::uint32_t stream, const std::string& reason, std::uint32_t gen) override;
  // 0 for a stream without a chain: the watch never makes one.
  std::uint64_t last_base_au_us(std::uint32_t stream) override;
  std::uint64_t wallclock_us() override;
  AimRefresh refresh_aim_bounds(std::uint32_t stream, std::uint32_t gen, std::uint64_t window,
                                const ObservedRect& rect) override;
  void advance_workspace() override;

 private:
  std::shared_ptr<control::AimCache> aims_;
  std::shared_ptr<chain_api::ChainDirectory> chains_;
  std::shared_ptr<workspace_gen::WorkspaceGeneration> workspace_;
};

}  // namespace tavric_host::window_watch
