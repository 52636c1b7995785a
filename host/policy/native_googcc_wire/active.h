// The write context in force for a physical write. The release owner makes a
// released packet's context active for exactly the one write that sends it;
// the writers open their bracket through `ActiveWrites`, which reads the
// context from the writing task (`ACTIVE`). The context is task-local, so it
// is seen only by code the write runs (the track's writers down to the
// physical write) and never by a concurrent write of another task.
//
//   auto writes = std::make_shared<native_googcc_wire::ActiveWrites>();   // handed to the writers
//   {
//     const ActiveWrites::Scope scope = writes->activate(context);
//     co_await track_writer->write(packet);   // bracketed: S, then W or Z
//   }                                         // later writes are not bracketed
#pragma once

#include <memory>

#include "host/policy/native_googcc_wire/bracket.h"
#include "host/policy/native_rtp_feedback/physical_writer.h"
#include "platform/runtime/task_local.h"

namespace tavric_host::native_googcc_wire {

// The context of the write the running task is making, if any.
inline constexpr platform::runtime::TaskLocal<std::shared_ptr<Context>> ACTIVE{};

class ActiveWrites final : public native_rtp_feedback::BracketSource {
 public:
  // Makes a context the running task's active one while it lives; the one
  // before (none, for a well-formed write) is back when it ends.
  class Scope {
   public:
    explicit Scope(std::shared_ptr<Context> context) : bound_(ACTIVE, std::move(context)) {}
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    platform::runtime::TaskLocal<std::shared_ptr<Context>>::Binding bound_;
  };

  [[nodiscard]] Scope activate(std::shared_ptr<Context> context) { return Scope(std::move(context)); }
  // The running task's active context, if any.
  std::shared_ptr<Context> active() const;

  platform::runtime::Task<Result<std::unique_ptr<native_rtp_feedback::OpenBracket>>> begin(
      const platform::webrtc::rtp::Header& header, std::optional<std::uint16_t> twcc) override;
};

}  // namespace tavric_host::native_googcc_wire
