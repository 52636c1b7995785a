// Custody of the key a lane has started: its decode deadline (`KeyTrack`) and
// the flags the byte ledger and the data-channel repair path read
// (`KeyInDelivery`). The repair path fails a key in delivery from its own task,
// so every change of the publication and of the two flags happens under the
// publication's mutex; the flags are sequentially consistent atomics because
// the ledger reads them without that mutex.
//
//   KeyInDelivery kid(ledger_key_pending, ledger_reference_pending);
//   kid.set(/*in_delivery=*/true, q.has_key(), /*reference=*/false, q.has_reference_key());
//   kid.handed(*repair, 1, fid, bytes);   // the repair path now knows the delivery
//   // later, from the repair path: kid.failed(delivery) == true once
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string_view>

#include "host/lanes/lane_queue/lane_ports.h"
#include "platform/runtime/clock.h"

namespace tavric_host::lane_queue {

enum class KeyState : std::uint8_t { Progressing = 0, Delivered = 1, Failed = 2 };

std::string_view key_state_name(KeyState s) noexcept;
std::ostream& operator<<(std::ostream& os, KeyState s);

struct KeyTrack {
  platform::runtime::Instant deadline;
  std::uint32_t fid = 0;
  KeyState state = KeyState::Progressing;
};

// The text a lane logs for its key track: "(fid, State)", or "none".
std::string key_track_text(const std::optional<KeyTrack>& key);

struct KeyRepairPublication {
  std::optional<KeyDelivery> delivery;
  bool failed = false;
  bool queue_has_key = false;
};

// Shared between the lane and the key-refusal callback of its repair path.
struct SharedPublication {
  std::mutex mu;
  KeyRepairPublication value;
};

class KeyInDelivery {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;

  // Takes the two flags the lane's byte ledger holds.
  KeyInDelivery(Flag key_pending, Flag reference_pending);
  ~KeyInDelivery();
  KeyInDelivery(const KeyInDelivery&) = delete;
  KeyInDelivery& operator=(const KeyInDelivery&) = delete;

  void set(bool in_delivery, bool queue_has_key, bool reference_in_delivery, bool queue_has_reference_key);
  // After each ingest.
  void queued(bool queue_has_key, bool queue_has_reference_key);
  // A full key finished its hand-off on a lane with a repair handle.
  void handed(RepairHandle& repair, std::uint32_t kind, std::uint32_t fid, std::uint64_t bytes);
  // Clears the repair publication for a new key (delivery absent, not failed).
  void clear_publication();

  // The repair path refused `refused`: true when it is the key in delivery and
  // had not failed yet. Callable from any task while the lane lives.
  static bool failed(SharedPublication& publication, std::atomic<bool>& key_pending, const KeyDelivery& refused);

  const std::shared_ptr<SharedPublication>& publication() const noexcept { return publication_; }
  const Flag& key_pending() const noexcept { return key_pending_; }
  const Flag& reference_pending() const noexcept { return reference_pending_; }
  bool in_delivery() const noexcept { return in_delivery_; }
  bool reference_in_delivery() const noexcept { return reference_in_delivery_; }

 private:
  Flag key_pending_;
  std::shared_ptr<SharedPublication> publication_;
  Flag reference_pending_;
  bool in_delivery_ = false;
  bool reference_in_delivery_ = false;
};

}  // namespace tavric_host::lane_queue
