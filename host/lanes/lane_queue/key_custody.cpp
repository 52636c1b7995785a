#include "host/lanes/lane_queue/key_custody.h"

#include <string>

namespace tavric_host::lane_queue {

std::string_view key_state_name(KeyState s) noexcept {
  switch (s) {
    case KeyState::Progressing: return "Progressing";
    case KeyState::Delivered: return "Delivered";
    case KeyState::Failed: return "Failed";
  }
  return "Progressing";
}

std::ostream& operator<<(std::ostream& os, KeyState s) { return os << key_state_name(s); }

std::string key_track_text(const std::optional<KeyTrack>& key) {
  if (!key) return "none";
  return "(" + std::to_string(key->fid) + ", " + std::string(key_state_name(key->state)) + ")";
}

KeyInDelivery::KeyInDelivery(Flag key_pending, Flag reference_pending)
    : key_pending_(std::move(key_pending)),
      publication_(std::make_shared<SharedPublication>()),
      reference_pending_(std::move(reference_pending)) {}

KeyInDelivery::~KeyInDelivery() {
  std::lock_guard lock(publication_->mu);
  publication_->value.delivery.reset();
  key_pending_->store(false, std::memory_order_seq_cst);
  reference_pending_->store(false, std::memory_order_seq_cst);
}

void KeyInDelivery::set(bool in_delivery, bool queue_has_key, bool reference_in_delivery,
                        bool queue_has_reference_key) {
  std::lock_guard lock(publication_->mu);
  publication_->value.queue_has_key = queue_has_key;
  in_delivery_ = in_delivery;
  reference_in_delivery_ = reference_in_delivery;
  reference_pending_->store(reference_in_delivery || queue_has_reference_key, std::memory_order_seq_cst);
  key_pending_->store(queue_has_key || (in_delivery_ && !publication_->value.failed), std::memory_order_seq_cst);
}

void KeyInDelivery::queued(bool queue_has_key, bool queue_has_reference_key) {
  std::lock_guard lock(publication_->mu);
  publication_->value.queue_has_key = queue_has_key;
  reference_pending_->store(queue_has_reference_key || reference_in_delivery_, std::memory_order_seq_cst);
  key_pending_->store(queue_has_key || (in_delivery_ && !publication_->value.failed), std::memory_order_seq_cst);
}

void KeyInDelivery::handed(RepairHandle& repair, std::uint32_t kind, std::uint32_t fid, std::uint64_t bytes) {
  auto record = repair.key_delivery(kind, fid, bytes);
  std::lock_guard lock(publication_->mu);
  publication_->value.delivery = record;
}

void KeyInDelivery::clear_publication() {
  std::lock_guard lock(publication_->mu);
  publication_->value.delivery.reset();
  publication_->value.failed = false;
}

bool KeyInDelivery::failed(SharedPublication& publication, std::atomic<bool>& key_pending, const KeyDelivery& refused) {
  std::lock_guard lock(publication.mu);
  auto& p = publication.value;
  if (!p.delivery || *p.delivery != refused || p.failed) return false;
  p.failed = true;
  key_pending.store(p.queue_has_key, std::memory_order_seq_cst);
  return true;
}

}  // namespace tavric_host::lane_queue
