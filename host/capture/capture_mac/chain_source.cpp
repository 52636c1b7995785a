/*
 * Stores the source together with how it was chosen, so only an automatic display can be marked
 * removed, and either setter clears the mark.
 */
#include "host/capture/capture_mac/chain_source.h"

namespace tavric_host::capture_mac::chain {

std::optional<chain_api::SourceSel> SourceSelection::get() const {
  std::lock_guard lock(mu_);
  if (kind_ == Kind::Unset) return std::nullopt;
  // A display marked removed is still returned here until a setter replaces it.
  return sel_;
}

void SourceSelection::set_explicit(const chain_api::SourceSel& sel) {
  std::lock_guard lock(mu_);
  kind_ = Kind::Explicit;
  sel_ = sel;
  removed_ = false;
}

void SourceSelection::set_automatic_display(std::uint32_t display_id) {
  std::lock_guard lock(mu_);
  kind_ = Kind::AutomaticDisplay;
  sel_ = chain_api::SourceSel::display(display_id);
  removed_ = false;
}

bool SourceSelection::mark_automatic_display_removed(std::uint32_t display_id) {
  std::lock_guard lock(mu_);
  // With display 7 automatic, marking 8 returns false, marking 7 returns true, and marking 7 again
  // returns false.
  if (kind_ != Kind::AutomaticDisplay || sel_.id != display_id || removed_) return false;
  removed_ = true;
  return true;
}

bool SourceSelection::automatic_display_removed() const {
  std::lock_guard lock(mu_);
  return kind_ == Kind::AutomaticDisplay && removed_;
}

}  // namespace tavric_host::capture_mac::chain
