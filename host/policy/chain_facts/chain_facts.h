// Chain fact sinks: how a capture chain reports what happens to it (ready, a
// frame, a failed start, an exited producer, the primary's resolved source)
// to whoever owns the decisions about streams, without knowing which mode
// runs. A `SinkTable` maps each stream id to the sink its current chain was
// built with; the same table answers which key-frame recovery owner serves a
// chain, and lets a chain do recovery work only while its own sink is still
// the installed one (`with_current`). A host builds one table for its chains
// and hands it to them and to its sessions; the reference capture keeps one
// of its own.
//
// A sink's identity is its object: two sinks for one stream are different
// sinks, so retiring an old chain never removes a newer chain's sink.
//
//   auto sinks = std::make_shared<chain_facts::SinkTable>();
//   sinks->install(sid, std::make_shared<chain_facts::Reference>(sid, workspace));
//   sinks->primary_resolved(0, chain_facts::SourceKind::Display, 1, "Display 1");
//
// Lock order: the sink table first, then a recovery owner's lock, then chain
// locks. Sinks are called outside the table lock (except inside
// `with_current`), so they may take the stream registry's locks. The table
// lock ignores poison.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "host-control/ports/dispatch/outcomes.h"
#include "host/policy/recovery_publication/lane_owner.h"
#include "host/policy/recovery_publication/owner.h"
#include "host/policy/recovery_publication/recovery_publication.h"

namespace tavric_host::workspace_gen {
class WorkspaceGeneration;
}

namespace tavric_host::chain_facts {

enum class SourceKind : std::uint8_t { Display = 0, Window = 1 };

// What the capture chains ask of a chain's recovery publication owner beyond
// what the feedback hub asks: the owner is built with key-frame recovery;
// chains only pass it on and ask these questions.
struct LaneFact {
  std::uint8_t lane_kind = 0;
  std::uint32_t sid = 0;
  bool hevc_reference_allowed = false;
};

struct Decision {
  enum class Kind : std::uint8_t { Reference, Full, Coalesced, Refused };
  Kind kind = Kind::Refused;
  std::string refused_reason;
};

// Loss evidence, passed through unchanged. A request with viewer evidence
// carries it whole; without it, a lost fid stands for the viewer's damage.
struct Evidence {
  std::optional<std::uint32_t> lost_fid;
  std::optional<recovery_publication::RecoveryRequest> viewer;
  // The caller's key-rate limit admits this request.
  bool rate_admitted = true;
};

class RecoveryOwner : public recovery_publication::LaneOwner {
 public:
  // Invalidates the publication while `bump` moves the chain's generation.
  virtual void invalidate_with(const std::function<void()>& bump) = 0;
  // A request needs the capture loop now.
  virtual bool needs_capture() = 0;
  virtual bool managed() = 0;
  virtual Decision request_for_source(const std::function<std::uint64_t()>& generation, const LaneFact& lane,
                                      tavric_host_control::ports::dispatch::KeyframeReason reason,
                                      const Evidence& evidence) = 0;

  // The encoders' side. Each answers as an owner with no open episode unless
  // the owner overrides it.
  //
  // Takes the open episode's capture for `source`: (key, its selection); with
  // nothing waiting, the caller's own decision and no selection.
  virtual std::pair<bool, std::optional<recovery_publication::Selection>> take_key_request(std::uint64_t /*source*/,
                                                                                           bool caller_key) {
    return {caller_key, std::nullopt};
  }
  // The open episode's selection for a structural key joining it, without
  // taking its capture.
  virtual std::optional<recovery_publication::Selection> join_structural_request(std::uint64_t /*source*/) {
    return std::nullopt;
  }
  // The encoder `encoder` holds a confirmed reference at `fid`.
  virtual void reference_fact(std::uint64_t /*source*/, std::uint64_t /*encoder*/, std::uint32_t /*fid*/,
                              std::uint64_t /*now_us*/) {}

  // Claims made outside the capture loop (prepared key frames, the native RTP
  // path). Only the chain's real owner grants them; the defaults answer as an
  // owner that grants none and blocks nothing.
  //
  // A native claim on `source`, standing `window_us` from `wall_now_us`.
  virtual std::optional<recovery_publication::NativeReceipt> claim_native_with_source(std::uint64_t /*source*/,
                                                                                      std::uint64_t /*wall_now_us*/,
                                                                                      std::uint64_t /*window_us*/) {
    return std::nullopt;
  }
  // A full claim on `source`, kept by the caller.
  virtual std::optional<recovery_publication::Token> claim_full_source(std::uint64_t /*source*/) {
    return std::nullopt;
  }
  // Joins the standing full claim for `source`.
  virtual std::optional<recovery_publication::Token> adopt_standing_source_claim(std::uint64_t /*source*/) {
    return std::nullopt;
  }
  // A native receipt for `source` still waits for its output and its claim
  // stands.
  virtual bool native_key_pending_for(std::uint64_t /*source*/) { return false; }
  // Whether a new (full) claim could be granted now.
  virtual bool can_claim() { return true; }
  virtual bool can_claim_full() { return true; }
};

// The chain's key-frame recovery owner behind the interface the capture
// chains and the feedback hub use.
class ChainRecovery final : public RecoveryOwner {
 public:
  explicit ChainRecovery(recovery_publication::Owner owner) : owner_(std::move(owner)) {}
  const recovery_publication::Owner& owner() const noexcept { return owner_; }

  void register_reporter(std::uint64_t reporter_id, std::uint32_t epoch) override;
  void viewer_fact_observed(std::uint64_t reporter_id, std::uint32_t epoch,
                            std::optional<std::uint64_t> decoded_source_generation,
                            const recovery_publication::LaneFacts& facts, bool reference,
                            std::uint64_t wallclock_us) override;
  void detach(std::uint64_t reporter_id, std::uint32_t epoch) override;
  void invalidate_with(const std::function<void()>& bump) override;
  bool needs_capture() override;
  bool managed() override;
  Decision request_for_source(const std::function<std::uint64_t()>& generation, const LaneFact& lane,
                              tavric_host_control::ports::dispatch::KeyframeReason reason,
                              const Evidence& evidence) override;
  std::pair<bool, std::optional<recovery_publication::Selection>> take_key_request(std::uint64_t source,
                                                                                   bool caller_key) override;
  std::optional<recovery_publication::Selection> join_structural_request(std::uint64_t source) override;
  void reference_fact(std::uint64_t source, std::uint64_t encoder, std::uint32_t fid, std::uint64_t now_us) override;
  std::optional<recovery_publication::NativeReceipt> claim_native_with_source(std::uint64_t source,
                                                                              std::uint64_t wall_now_us,
                                                                              std::uint64_t window_us) override;
  std::optional<recovery_publication::Token> claim_full_source(std::uint64_t source) override;
  std::optional<recovery_publication::Token> adopt_standing_source_claim(std::uint64_t source) override;
  bool native_key_pending_for(std::uint64_t source) override;
  bool can_claim() override;
  bool can_claim_full() override;

 private:
  recovery_publication::Owner owner_;
};

class ChainFactSink {
 public:
  virtual ~ChainFactSink() = default;
  virtual std::shared_ptr<RecoveryOwner> recovery_publication() { return nullptr; }
  virtual void ready(SourceKind kind, std::uint32_t id) = 0;
  virtual void frame(bool key, std::uint64_t src_gen) = 0;
  virtual void start_failed(std::string reason) = 0;
  virtual void producer_exited() = 0;
  virtual void primary_resolved(SourceKind kind, std::uint32_t id, std::string label) = 0;
  virtual void primary_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) = 0;
};

// The reference-mode sink of one stream: an exited producer fails the stream's
// row, a resolved primary registers its source; both republish the workspace
// on the generation the sink is built with (none: nothing is republished).
class Reference final : public ChainFactSink {
 public:
  Reference(std::uint32_t sid, std::shared_ptr<workspace_gen::WorkspaceGeneration> workspace)
      : sid_(sid), workspace_(std::move(workspace)) {}
  void ready(SourceKind, std::uint32_t) override {}
  void frame(bool, std::uint64_t) override {}
  void start_failed(std::string) override {}
  void producer_exited() override;
  void primary_resolved(SourceKind kind, std::uint32_t id, std::string label) override;
  void primary_rect(std::int32_t, std::int32_t, std::int32_t, std::int32_t) override {}

 private:
  void republish() const;

  std::uint32_t sid_;
  std::shared_ptr<workspace_gen::WorkspaceGeneration> workspace_;
};

using SinkMap = std::unordered_map<std::uint32_t, std::shared_ptr<ChainFactSink>>;

class SinkTable;

// Delivers to the sink installed for `sid` in `sinks`; without a table or a
// sink logs the composition error and drops the fact.
void primary_resolved(SinkTable* sinks, std::uint32_t sid, SourceKind kind, std::uint32_t id, std::string label);

// The chain fact sink of each stream id of one host, with the lock that
// guards the map. Shared by the host's chains and sessions: a chain keeps it
// as long as capture threads may report on it.
class SinkTable {
 public:
  SinkTable() = default;
  SinkTable(const SinkTable&) = delete;
  SinkTable& operator=(const SinkTable&) = delete;

  // Makes `sink` the one for `sid`; the one it replaces is released outside
  // the lock.
  void install(std::uint32_t sid, std::shared_ptr<ChainFactSink> sink);
  // Removes the entry only when it is this very sink.
  void uninstall(std::uint32_t sid, const std::shared_ptr<ChainFactSink>& sink);
  std::shared_ptr<ChainFactSink> sink(std::uint32_t sid);
  std::shared_ptr<RecoveryOwner> recovery_owner(std::uint32_t sid);
  // Delivers to the installed sink; without one logs the composition error
  // and drops the fact.
  void primary_resolved(std::uint32_t sid, SourceKind kind, std::uint32_t id, std::string label) {
    chain_facts::primary_resolved(this, sid, kind, id, std::move(label));
  }

  // Runs `f` under the table lock only while `token` is the sink installed
  // for `sid`; none otherwise.
  template <typename F>
  auto with_current(std::uint32_t sid, const std::shared_ptr<ChainFactSink>& token, F&& f)
      -> std::optional<std::invoke_result_t<F&>> {
    std::lock_guard lock(mutex_);
    const auto it = map_.find(sid);
    if (it == map_.end() || !token || it->second.get() != token.get()) return std::nullopt;
    return f();
  }

 private:
  std::mutex mutex_;
  SinkMap map_;
};

}  // namespace tavric_host::chain_facts
