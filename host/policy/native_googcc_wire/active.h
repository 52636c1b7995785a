// The write context in force for a session's physical writes. The release
// owner makes a released packet's context active for exactly the one write
// that sends it; the session's writers open their bracket through this slot.
// A session writes one packet at a time (its wire turn), so one slot serves
// all of its writers.
//
//   auto writes = std::make_shared<native_googcc_wire::ActiveWrites>();   // handed to the writers
//   {
//     auto scope = writes->activate(context);
//     co_await track_writer->write(packet);   // bracketed: S, then W or Z
//   }                                         // later writes are not bracketed
#pragma once

#include <memory>
#include <mutex>

#include "host/policy/native_googcc_wire/bracket.h"
#include "host/policy/native_rtp_feedback/physical_writer.h"

namespace tavric_host::native_googcc_wire {

class ActiveWrites final : public native_rtp_feedback::BracketSource,
                           public std::enable_shared_from_this<ActiveWrites> {
 public:
  // Clears the slot when it ends, if the slot still holds its context.
  class Scope {
   public:
    Scope(std::shared_ptr<ActiveWrites> owner, std::shared_ptr<Context> context)
        : owner_(std::move(owner)), context_(std::move(context)) {}
    Scope(Scope&&) noexcept = default;
    Scope& operator=(Scope&&) = delete;
    Scope(const Scope&) = delete;
    ~Scope();

   private:
    std::shared_ptr<ActiveWrites> owner_;
    std::shared_ptr<Context> context_;
  };

  [[nodiscard]] Scope activate(std::shared_ptr<Context> context);
  std::shared_ptr<Context> active() const;

  platform::runtime::Task<Result<std::unique_ptr<native_rtp_feedback::OpenBracket>>> begin(
      const platform::webrtc::rtp::Header& header, std::optional<std::uint16_t> twcc) override;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Context> active_;
};

}  // namespace tavric_host::native_googcc_wire
