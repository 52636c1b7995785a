// FlexFEC protection of one access unit of the native pump. `begin` admits
// the unit when the session's policy protects, its source budget proves the
// frame, the repair credit can pay the parity and a time lease can be given;
// `owner_current` re-checks before each original and before the parity that
// nothing the admission rested on has changed; `after_original` feeds each
// written original to the block generator; `enter_parity` is the one-shot
// check before a block's parity goes out, which charges it to the credit.
// Dropping the frame records how its protection ended. `update_funding`
// keeps the session's repair credit reserved at the protection rate.
//
//   if (auto frame = ProtectedFrame::begin(session, facts, packet_sizes, now, cap)) {
//     for (each original written) {
//       if (!frame->owner_current(nullptr)) break;
//       for (auto& parity : frame->after_original(bytes, extensions, last).value_or({}))
//         if (frame->enter_parity(now, parity)) write_fec(parity);
//     }
//   }
//
// Every refusal is a value (no frame, or false) and most leave a row in the
// session's decision record.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "host/lanes/lane_pump/native_fec_pump/decision.h"
#include "host/policy/key_budget/evidence.h"
#include "host/policy/native_fec/parity.h"
#include "host/policy/native_policy/native_policy.h"
#include "host/policy/native_rtp_feedback/send_book.h"
#include "platform/env/env.h"

namespace tavric_host::lane_pump::native_fec_pump {

using Instant = platform::runtime::Instant;
// The proof that the frame is budgeted for protection: frame evidence
// (H.264) or key evidence (HEVC key units).
using SourceEvidence = std::variant<key_budget::ProtectedFrameEvidence, key_budget::ProtectedKeyEvidence>;

// The session's protection writer, as bound when a frame was admitted.
struct WriterBinding {
  std::uint64_t stream = 0;  // the writer's identity
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
  friend bool operator==(const WriterBinding&, const WriterBinding&) = default;
};

// The send book's four overhead figures: media header, RTX header (0 until
// known), SRTP, transport.
struct Overhead {
  std::uint64_t header = 0, rtx_header = 0, srtp = 0, transport = 0;
  friend bool operator==(const Overhead&, const Overhead&) = default;
  static Overhead of(const native_rtp_feedback::SendBook& book);
};

// What frame protection asks of the pump's session.
class ProtectionSession {
 public:
  virtual ~ProtectionSession() = default;
  virtual bool game_mode() const = 0;
  // The policy enabled protection and has not ended.
  virtual bool protection_enabled() const = 0;
  virtual std::optional<native_policy::NativeCodec> codec() const = 0;
  virtual std::optional<native_policy::ProtectionAllocation> allocation() const = 0;
  // The primary chain's budgets, asked again on each call.
  virtual std::optional<key_budget::ProtectedFrameEvidence> frame_evidence(const key_budget::FrameIdentity& frame) = 0;
  virtual std::optional<key_budget::ProtectedKeyEvidence> key_evidence(std::uint32_t fid,
                                                                       std::uint64_t source_generation) = 0;
  virtual std::optional<WriterBinding> writer_binding() const = 0;
  virtual std::uint32_t target_bps() const = 0;
  virtual native_rtp_feedback::SendBookCell& send_book() = 0;
  virtual DecisionRecorder& decisions() = 0;
};

// The access unit as admission reads it.
struct FrameFacts {
  std::optional<key_budget::FrameIdentity> identity;  // FrameIdentity::from_au
  std::uint32_t fid = 0;
  std::uint64_t source_generation = 0;
  bool key = false;
  std::string codec;                          // the codec configuration string
  std::uint32_t ssrc = 0, rtp_timestamp = 0;  // of its originals, for the send book's capture
};

// TAVRIC_NATIVE_H264_FEC_RESERVATION_ONLY, on only when exactly "1": H.264
// sessions keep their protection funded but send no parity.
extern const platform::env::Switch<bool> kH264ReservationOnly;
inline bool h264_reservation_only() { return kH264ReservationOnly.get(); }

inline constexpr std::uint64_t kLargestProtectedPacket = 1172;  // marshalled RTP bytes
inline constexpr std::uint64_t kQuoteFixedBytes = 20;

class ProtectedFrame {
 public:
  static std::optional<ProtectedFrame> begin(ProtectionSession& session, const FrameFacts& facts,
                                             std::span<const std::uint64_t> packet_sizes, Instant now,
                                             std::optional<Instant> cap);
  ProtectedFrame(ProtectedFrame&& other) noexcept;
  ProtectedFrame& operator=(ProtectedFrame&&) = delete;
  ~ProtectedFrame();

  bool owner_current(const std::function<bool()>& media_gate);
  // The parities of the block this original closed (none while it stays
  // open), or why the original cannot be protected.
  std::expected<std::vector<native_fec::Packet>, native_fec::FecError> after_original(
      std::span<const std::uint8_t> original, const native_fec::ExtensionMap& extensions, bool last);
  // Whether `parity` may go out now; true charges it to the credit.
  bool enter_parity(Instant now, const native_fec::Packet& parity);

  void cancel() noexcept { canceled_ = true; }
  bool released() const noexcept { return released_->load(std::memory_order_acquire); }
  // Set once a parity may be written; the FlexFEC writer reads it on its own path.
  const std::shared_ptr<std::atomic<bool>>& released_flag() const noexcept { return released_; }
  Instant lease_end() const noexcept { return lease_end_; }
  std::uint64_t parity_bytes() const noexcept { return parity_bytes_; }

 private:
  ProtectedFrame(ProtectionSession& session, SourceEvidence evidence, const FrameFacts& facts);
  void record(std::string_view stage, std::string_view reason, std::uint64_t value = 0, std::uint64_t limit = 0);
  bool evidence_current();

  ProtectionSession* session_;
  SourceEvidence evidence_;
  std::uint32_t fid_ = 0;
  std::uint64_t src_gen_ = 0;
  bool key_ = false;
  WriterBinding binding_;
  Overhead overhead_;
  std::uint64_t overrun_at_begin_ = 0;
  Instant lease_end_{};
  std::uint64_t parity_bytes_ = 0;
  native_policy::ProtectionAllocation allocation_;
  std::uint64_t planned_network_bytes_ = 0, written_network_bytes_ = 0;
  bool canceled_ = false;
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
  bool admitted_ = false;  // only an admitted frame records its completion
  native_fec::BlockGenerator generator_;
};

// Keeps the session's repair credit reserved at the policy's protection
// rate, opening its account once the policy has an allocation.
void update_funding(ProtectionSession& session, Instant now);

}  // namespace tavric_host::lane_pump::native_fec_pump
