#include "host/capture/capture_mac/chain_chroma_key.h"

#include "host/policy/adaptive/chroma_offer.h"

namespace tavric_host::capture_mac::chain {

void ChromaOfferCell::hand(std::shared_ptr<adaptive::ChromaOfferRegistry> offers) {
  std::lock_guard lock(mu_);
  offers_ = std::move(offers);
}

std::shared_ptr<adaptive::ChromaOfferRegistry> ChromaOfferCell::offers() const {
  std::lock_guard lock(mu_);
  return offers_;
}

std::optional<std::uint64_t> ChromaOfferCell::owner(std::uint32_t sid) const {
  // The registry takes its own lock, never under the cell's.
  const auto registry = offers();
  return registry ? registry->owner(sid) : std::nullopt;
}

ChromaOwnerLookup ChromaKeyRequest::chroma_offer_owner() const {
  if (!shared_.owner) return {};
  return {true, shared_.owner(shared_.sid)};
}

chroma_resume::Scope ChromaKeyRequest::chroma_request_scope() const {
  return {generation(), chroma_offer_owner().owner};
}

void ChromaKeyRequest::request_chroma_keyframe() { request_chroma_keyframe_for_source(generation()); }

void ChromaKeyRequest::request_chroma_keyframe_for_source(std::uint64_t gen) {
  if (shared_.run_gate.should_stop()) return;
  const auto scope = chroma_request_scope();
  if (scope.source != gen) return;
  request_.arm(scope);
}

bool ChromaKeyRequest::chroma_keyframe_pending() const {
  return !shared_.run_gate.should_stop() && request_.pending(chroma_request_scope());
}

bool ChromaKeyRequest::take_chroma_keyframe() {
  return !shared_.run_gate.should_stop() && request_.take(chroma_request_scope());
}

}  // namespace tavric_host::capture_mac::chain
