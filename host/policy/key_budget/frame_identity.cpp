#include "host/policy/key_budget/frame_identity.h"

#include <mutex>
#include <string_view>

#include <fmt/format.h>

namespace tavric_host::key_budget {

std::optional<FrameIdentity> FrameIdentity::from_au(const video_au::BaseAu& au) {
  if (!au.codec || au.codec->size() < 4) return std::nullopt;
  const std::string_view prefix = std::string_view(*au.codec).substr(0, 4);
  if (prefix != "avc1" && prefix != "avc3" && prefix != "hvc1" && prefix != "hev1") return std::nullopt;
  if (au.data.empty() || au.width == 0 || au.height == 0 || (au.kind != 1 && au.kind != 2)) return std::nullopt;
  return FrameIdentity{*au.codec, au.src_gen, au.data.size(), au.fid, au.width, au.height, au.kind};
}

std::string debug_text(const KeySizeEstimate& e) {
  return fmt::format("KeySizeEstimate {{ bytes: {}, source_gen: {}, revision: {} }}", e.bytes, e.source_gen,
                     e.revision);
}

std::optional<KeySizeEstimate> KeySizeEstimates::find(std::uint64_t source_gen) const {
  std::lock_guard lock(mutex_);
  if (!estimate_ || estimate_->source_gen != source_gen) return std::nullopt;
  return estimate_;
}

void KeySizeEstimates::note(const KeySizeEstimate& estimate) {
  std::lock_guard lock(mutex_);
  estimate_ = estimate;
}

std::optional<KeySizeEstimate> key_size_estimate(const chain_api::ChainTablesBook& book, std::uint32_t sid,
                                                 std::uint64_t source_gen) {
  const auto tables = book.find(sid);
  if (!tables || !tables->key_sizes) return std::nullopt;
  return tables->key_sizes->find(source_gen);
}

}  // namespace tavric_host::key_budget
