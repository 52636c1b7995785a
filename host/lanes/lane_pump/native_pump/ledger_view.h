// The session's presentation ledger as quiet repair and the tail sentinel
// read it: a unit's anchor is its ledger ordinal (anchors compare by it), a
// loss anchor is the ledger's, and whether the viewer showed a unit is the
// ledger's receipt. Safe from any task: every question takes the ledger's
// lock, so the controller's task may ask while it holds a pad.
//
//   deps.presentation_view = std::make_shared<LedgerView>(session.presentation);
#pragma once

#include <memory>

#include "host/lanes/lane_pump/native_repair/native_presentation.h"
#include "host/viewer_feedback/native_present/presentation.h"

namespace tavric_host::lane_pump::native_pump {

class LedgerView final : public native_presentation::Presentation {
 public:
  explicit LedgerView(std::shared_ptr<native_present::NativePresentation> ledger) : ledger_(std::move(ledger)) {}

  bool available() const override;
  std::optional<native_presentation::Anchor> recovery_anchor(std::uint64_t src_gen, std::uint32_t fid) const override;
  bool recovery_presented(const native_presentation::Anchor& anchor, native_presentation::Instant now) const override;
  native_presentation::LossAnchor loss_anchor(std::uint32_t rtp_ts, native_presentation::Instant now) const override;
  bool presented_exact(std::uint64_t src_gen, std::uint32_t fid) const override;
  std::optional<std::pair<std::uint64_t, std::uint32_t>> covered_original() const override;

 private:
  std::shared_ptr<native_present::NativePresentation> ledger_;
};

}  // namespace tavric_host::lane_pump::native_pump
