// The write bracket of a paced native packet: the congestion controller must
// learn when a released packet really reached the network, so its physical
// write opens with "S" (write start: session time, emission id, the
// transport-wide sequence) and closes with "W" (what was written, or the
// not-written form) or, when the controller did not accept the start, "Z".
//
//   auto open = co_await native_googcc_wire::begin(active, packet.header, twcc);  // none: not bracketed
//   if (auto entering = open->entering_wire(packet, extra); !entering) result = entering.error();
//   auto accounted = co_await native_googcc_wire::complete(std::move(*open), packet, result, rtp_bytes, overhead);
//
// `active` is the release owner's context of the packet being written, given
// for exactly one physical write. Every refusal is a stack error with a fixed
// text; those that leave the controller's view of the wire unknowable close
// its session (a custody mismatch, a missing sequence, a bracket dropped or
// failed at completion).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "googcc/src/session.h"
#include "host/policy/native_rtp_feedback/send_book.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/error.h"
#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::native_googcc_wire {

using platform::webrtc::Result;

platform::webrtc::Error error(std::string text);

// The wire geometry a generated packet (a probe pad) was announced with.
struct Geometry {
  std::size_t marshalled = 0, header = 0, payload = 0;
  std::uint8_t padding = 0;
  std::size_t extra = 0;
};

enum class Admission : std::uint8_t { Admitted, SourceRetired, BindingRetired };

struct Custody {
  std::uint32_t ssrc = 0;
  std::uint32_t timestamp = 0;
  std::uint16_t sequence = 0;
};

// The controller's answers to "S" and to the completion, with the write's
// own times on the controller's clock: when the bytes entered the wire (none
// when the write never got there) and when the completion was taken, and the
// transport-wide number it went under.
struct Answers {
  tavric_googcc::Response start;
  tavric_googcc::Response completion;
  std::optional<std::uint64_t> entered_us;
  std::uint64_t completed_us = 0;
  std::uint16_t sequence = 0;
};

// The write context of one released packet, shared by the release owner and
// the writer.
class Context {
 public:
  Context(tavric_googcc::session::Session session, std::uint64_t emission, Custody custody)
      : session(std::move(session)), emission(emission), custody(custody) {}

  tavric_googcc::session::Session session;
  std::uint64_t emission = 0;  // the controller's emission id of the released packet
  Custody custody;
  std::optional<native_rtp_feedback::PhysicalClass> physical_class;
  std::optional<Geometry> geometry;
  std::function<Admission()> admission;
  std::atomic<bool> write_started{false};
  std::atomic<bool> retired{false};

  void store(Answers answers);
  std::optional<Answers> answers() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Answers> answers_;
};

struct Accounted {
  Result<std::size_t> written;
  std::uint64_t completed_at_us = 0;
};

// The open bracket of one write.
class Pending {
 public:
  Pending(std::shared_ptr<Context> context, tavric_googcc::session::PhysicalWrite write, std::uint16_t twcc)
      : context_(std::move(context)), write_(std::move(write)), twcc_(twcc) {}

  // Stamps the write-entry clock and checks, just before the bytes go out,
  // that the start was accepted, the packet matches its template and its
  // source is still admitted.
  Result<void> entering_wire(const platform::webrtc::rtp::Packet& packet, std::size_t extra);

  Context& context() const noexcept { return *context_; }
  std::uint16_t twcc() const noexcept { return twcc_; }
  std::optional<std::uint64_t> entry_us() const noexcept { return entry_us_; }

 private:
  friend platform::runtime::Task<Result<Accounted>> complete(Pending, const platform::webrtc::rtp::Packet&,
                                                             Result<std::size_t>, std::uint64_t, std::uint64_t);
  std::shared_ptr<Context> context_;
  tavric_googcc::session::PhysicalWrite write_;
  std::uint16_t twcc_ = 0;
  std::optional<std::uint64_t> entry_us_;
};

// Opens the bracket of `header`'s write under `active` (none: the write is
// not a released packet's, and is not bracketed).
platform::runtime::Task<Result<std::optional<Pending>>> begin(std::shared_ptr<Context> active,
                                                              const platform::webrtc::rtp::Header& header,
                                                              std::optional<std::uint16_t> twcc);

// Closes the bracket with what the write did: the bytes the transport
// accepted or its error, the packet's RTP size and the per-packet overhead
// the writer adds.
platform::runtime::Task<Result<Accounted>> complete(Pending pending, const platform::webrtc::rtp::Packet& packet,
                                                    Result<std::size_t> written, std::uint64_t rtp_bytes,
                                                    std::uint64_t overhead);

}  // namespace tavric_host::native_googcc_wire
