// The guards that carry the native path's promise for every packet handed
// to the coordinator: a physical write, an explicit withdrawal or an
// acknowledged retirement, never a silent loss.
//
//   OriginalLease lease(handle, {.frame_id = f, .ssrc = s, ...});
//   lease.set_enqueued(id);                    // after Handle::enqueue_packet
//   lease.set_written();                       // the receipt keeps it
//   auto retired = co_await OriginalLease::retire_for(std::move(lease), OriginalRetirement::HistoryEviction);
//
// Dropping a guard unreleased records the abandonment (channel 27, kind 81)
// on the session's timeline, freezes it and stops the native sender.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/policy/native_googcc_coordinator/handle.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"

namespace tavric_host::native_googcc_coordinator {

enum class OriginalLeasePhase : std::uint8_t { Enqueue, Completion, Written, Retiring };
enum class OriginalLeaseOwnership : std::uint8_t { Untransferred, HistoryTransfer, HistoryEvictionWait, Retained };
enum class OriginalRetirement : std::uint8_t { Unspecified, HistoryEviction, HistoryClear };
std::string_view name(OriginalLeasePhase phase);
std::string_view name(OriginalLeaseOwnership ownership);
std::string_view name(OriginalRetirement retirement);

using ReleaseCheck = std::shared_ptr<const std::function<bool()>>;

struct OriginalIdentity {
  std::uint64_t frame_id = 0;
  std::uint32_t timestamp = 0;
  std::uint16_t sequence = 0;
  std::uint32_t ssrc = 0;
  bool key = false;
  bool empty_padding = false;
  ReleaseCheck release_check;
};

class OriginalLease {
 public:
  OriginalLease(Handle handle, OriginalIdentity identity)
      : handle_(std::move(handle)), identity_(std::move(identity)) {}
  OriginalLease(OriginalLease&& other) noexcept;
  OriginalLease& operator=(OriginalLease&&) = delete;
  OriginalLease(const OriginalLease&) = delete;
  ~OriginalLease();

  void set_enqueued(std::uint64_t original_id) {
    original_id_ = original_id;
    phase_ = OriginalLeasePhase::Completion;
  }
  void set_written() { phase_ = OriginalLeasePhase::Written; }
  // A withdrawn original: released without a write.
  void set_withdrawn() { released_ = true; }
  void set_error(std::string text) { error_ = std::move(text); }
  void set_ownership(OriginalLeaseOwnership ownership) { ownership_ = ownership; }

  // Consumes the lease: nothing once the coordinator acknowledged the
  // retirement, else the error (and the lease's drop stops the sender).
  static platform::runtime::Task<std::expected<void, std::string>> retire_for(OriginalLease lease,
                                                                              OriginalRetirement retirement);
  Result<std::int64_t> deadline(platform::runtime::Instant at) const { return handle_.deadline(at); }

  // The repair's release check: its own check first, the lease's only when
  // that passed; an absent check counts as true.
  ReleaseCheck repair_check(ReleaseCheck own) const;

  const Handle& handle() const { return handle_; }
  const OriginalIdentity& identity() const { return identity_; }
  std::uint64_t original_id() const { return original_id_; }
  OriginalLeasePhase phase() const { return phase_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  Handle handle_;
  OriginalIdentity identity_;
  std::optional<std::string> error_;
  std::uint64_t original_id_ = 0;
  bool released_ = false;
  bool moved_ = false;
  OriginalRetirement retirement_ = OriginalRetirement::Unspecified;
  OriginalLeasePhase phase_ = OriginalLeasePhase::Enqueue;
  OriginalLeaseOwnership ownership_ = OriginalLeaseOwnership::Untransferred;
};

class WriteAttempt {
 public:
  explicit WriteAttempt(Handle handle) : handle_(std::move(handle)) {}
  WriteAttempt(WriteAttempt&& other) noexcept
      : handle_(std::move(other.handle_)), completed_(std::exchange(other.completed_, true)) {}
  WriteAttempt& operator=(WriteAttempt&&) = delete;
  WriteAttempt(const WriteAttempt&) = delete;
  ~WriteAttempt();

  void complete() { completed_ = true; }
  bool completed() const { return completed_; }

 private:
  Handle handle_;
  bool completed_ = false;
};

class RepairTicket {
 public:
  RepairTicket(Handle handle, Handle original, std::optional<platform::runtime::oneshot::Receiver<Answer>> answer)
      : attempt_(std::move(handle)), original_(std::move(original)), answer_(std::move(answer)) {}
  RepairTicket(RepairTicket&&) noexcept = default;
  RepairTicket& operator=(RepairTicket&&) = delete;
  RepairTicket(const RepairTicket&) = delete;
  ~RepairTicket();

  void complete() { attempt_.complete(); }
  const Handle& original() const { return original_; }
  std::optional<platform::runtime::oneshot::Receiver<Answer>>& answer() { return answer_; }

 private:
  WriteAttempt attempt_;
  Handle original_;
  std::optional<platform::runtime::oneshot::Receiver<Answer>> answer_;
};

}  // namespace tavric_host::native_googcc_coordinator
