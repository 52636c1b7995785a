// Which source a capture chain shows: none yet, one set explicitly, or the
// display chosen automatically, which is marked once when that display goes
// away. Under its own lock.
//
//   selection.set_automatic_display(1);
//   if (selection.mark_automatic_display_removed(1)) pick_another();
//   std::optional<SourceSel> shown = selection.get();
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "host/media/chain_api/chain_geometry.h"

namespace tavric_host::capture_mac::chain {

class SourceSelection {
 public:
  std::optional<chain_api::SourceSel> get() const;
  void set_explicit(const chain_api::SourceSel& sel);
  void set_automatic_display(std::uint32_t display_id);
  // True once, when the automatically chosen display `display_id` went away.
  bool mark_automatic_display_removed(std::uint32_t display_id);
  bool automatic_display_removed() const;

 private:
  enum class Kind : std::uint8_t { Unset, Explicit, AutomaticDisplay };

  mutable std::mutex mu_;
  Kind kind_ = Kind::Unset;
  chain_api::SourceSel sel_;
  bool removed_ = false;
};

}  // namespace tavric_host::capture_mac::chain
