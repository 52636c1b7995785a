// What the encoders see of key-frame recovery: a selection that travels with
// the one frame meant to answer a recovery episode, the submission record that
// follows that frame through the encoder, the per-encoder book of submissions
// keyed by receipt id, and the failure reasons the encoders note.
//
// The episode itself (deadlines, owners, publication) belongs to the recovery
// side; here it is the shared `Episode` record a selection reports to.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace tavric_host::recovery_publication {

enum class NativeFailureKind : std::uint8_t {
  CallbackError,
  FrameDropped,
  NullSample,
  AuBuildFailed,
  SubmitError,
  SubmitDropped,
  OutputLeaseRejected,
  SourcePublicationRejected,
  SourceChangedBeforeBroadcast,
  BroadcastRejected,
  NonKeyOutput,
};

const char* kind_name(NativeFailureKind kind) noexcept;

struct NativeFailureReason {
  NativeFailureKind kind = NativeFailureKind::CallbackError;
  std::uintptr_t session_tag = 0;
  std::int32_t status = 0;
  std::uint32_t info_flags = 0;
  bool sample_was_null = false;
};

// One recovery episode's claim, as the frame that carries it reports back.
struct Episode {
  enum class Claim : std::uint8_t { Ready, Submitting, SubmittedKey, SubmittedReference, Output, Failed };

  std::mutex mu;
  bool current = true;
  Claim claim = Claim::Ready;
  std::optional<std::uint32_t> fid;
  std::optional<NativeFailureReason> failure;
  std::optional<bool> output_success;
  bool custody = false;
};

class Selection {
 public:
  static Selection key(std::shared_ptr<Episode> episode, std::optional<std::uint64_t> native_receipt = std::nullopt,
                       bool reference_allowed = false, bool requires_current_encoder_config = false);
  static Selection reference(std::shared_ptr<Episode> episode);

  Selection(Selection&& other) noexcept;
  Selection& operator=(Selection&& other) noexcept;
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;
  // An unused selection returns its claim to ready.
  ~Selection();

  Selection at_fid(std::uint32_t fid) &&;
  // False when the episode is no longer current.
  bool begin_submission(std::uint32_t fid);
  bool reference_allowed() const noexcept { return reference_allowed_ || reference_; }
  bool requires_current_encoder_config() const noexcept { return requires_current_config_; }
  // Consumes the selection: a forced key frame satisfies it.
  Selection full_key_submitted() &&;
  void mark_submitted_as_reference();
  // None for a reference selection.
  std::optional<std::uint64_t> diagnostic_native_receipt() const noexcept;

  bool is_reference_selection() const noexcept { return reference_; }
  bool satisfied_by_key() const noexcept { return satisfied_by_key_; }
  bool submitted_as_reference() const noexcept { return submitted_as_reference_; }
  bool is_current() const;
  std::optional<std::uint32_t> fid() const noexcept { return fid_; }

 private:
  friend class Submission;
  Selection() = default;
  std::shared_ptr<Episode> episode_;
  std::optional<std::uint64_t> native_receipt_;
  std::optional<std::uint32_t> fid_;
  bool reference_ = false;
  bool reference_allowed_ = false;
  bool requires_current_config_ = false;
  bool satisfied_by_key_ = false;
  bool submitted_as_reference_ = false;
  bool handed_on_ = false;
};

// The recovery state of one submitted frame. Dropping it finishes it: a noted
// failure, or the reported output, reaches the episode.
class Submission {
 public:
  Submission(std::uint32_t fid, std::optional<Selection> selection);
  Submission(Submission&&) noexcept = default;
  Submission& operator=(Submission&&) noexcept = default;
  ~Submission();

  // Keeps the first reason only.
  void note_failure(const NativeFailureReason& reason);
  const std::optional<NativeFailureReason>& failure() const noexcept { return failure_; }
  bool has_failure() const noexcept { return failure_.has_value(); }
  std::uint32_t fid() const noexcept { return fid_; }
  bool has_selection() const noexcept { return selection_.has_value(); }
  bool was_reference() const noexcept;
  bool is_reference() const;
  bool is_current() const;
  std::optional<std::uint64_t> native_receipt() const noexcept;
  void output_reference(bool success);
  void output_with_native_custody(bool success, bool custody);

 private:
  std::uint32_t fid_ = 0;
  std::optional<Selection> selection_;
  std::optional<NativeFailureReason> failure_;
  std::optional<bool> output_;
  bool custody_ = false;
};

// One encoder's book of submitted frames, keyed by receipt id.
class Receipts {
 public:
  // A fresh, process-unique encoder identity.
  Receipts();
  std::uint64_t encoder_identity() const noexcept { return identity_; }
  void submit_source(std::uint32_t receipt, std::uint32_t fid, std::optional<Selection> selection);
  std::optional<Submission> take_output(std::uint32_t receipt);
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::uint64_t identity_;
  std::unordered_map<std::uint32_t, Submission> entries_;
};

}  // namespace tavric_host::recovery_publication
