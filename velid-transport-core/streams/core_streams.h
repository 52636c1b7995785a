// The two halves of one bidirectional QUIC stream as the framework shares
// them between tasks. Each handle is a shared owner of its half behind a
// one-permit async lock, so the tasks sharing a half never interleave their
// operations; the receive half also keeps a front buffer of bytes pushed
// back (`prepend`), delivered before any new stream data.
//
//   auto [tx, rx] = (co_await conn.open_bi()).value();
//   CoreSendStream send(tx);  CoreRecvStream recv(rx);
//   co_await send.write_all(framing::encode_frame(payload, 0).value());
//   auto frame = co_await recv.read_one_frame_capped(framing::kOpeningFrameCap);
//
// Failures from the QUIC layer keep that layer's error as their source, so
// `stream_io::StreamFailure::of` classifies them. An operation abandoned
// before it completes releases the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "platform/p2p/endpoint.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/task.h"
#include "velid-transport-core/error/error.h"
#include "velid-transport-core/framing/framing.h"
#include "velid-transport-core/streams/stream_io.h"

namespace velid_transport_core {

using Bytes = std::vector<std::uint8_t>;

class CoreSendStream final : public stream_io::ChunkWrite {
 public:
  explicit CoreSendStream(platform::p2p::SendStream stream);

  // Every byte, in order; waits for flow-control credit.
  platform::runtime::Task<Result<void>> write_all(Bytes bytes) const;
  // No more data will follow; a second finish is the closed-stream error.
  platform::runtime::Task<Result<void>> finish() const;
  // Abandons the stream at once with `code`.
  platform::runtime::Task<Result<void>> reset(std::uint32_t code) const;
  // The code the peer sent when it stopped reading, or none.
  platform::runtime::Task<Result<std::optional<std::uint64_t>>> stopped() const;
  // True once the peer acknowledged everything written so far; false when
  // the stream or connection ended first. Await it under a bound before a
  // reset that must not swallow the last frame.
  platform::runtime::Task<bool> delivered() const;
  // The QUIC stream id, the same on both halves.
  std::int64_t id() const;

  platform::runtime::Task<Result<void>> write_chunk(Bytes bytes) override { return write_all(std::move(bytes)); }
  platform::runtime::Task<Result<void>> finish() override { return std::as_const(*this).finish(); }

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// One frame as a reader takes it off the stream.
struct Frame {
  std::uint8_t flags = 0;
  Bytes payload;
};

// A request body frame: its payload, or the report that it was skipped.
struct BodyFrame {
  std::uint8_t flags = 0;
  std::variant<Bytes, framing::FrameOverLimit> body;
};

class CoreRecvStream final : public stream_io::ChunkRead {
 public:
  explicit CoreRecvStream(platform::p2p::RecvStream stream);

  // Fills the whole span: pushed-back bytes first, then the stream.
  platform::runtime::Task<Result<void>> read_exact_into(std::span<std::uint8_t> dst) const;
  // One frame whose length field is at most min(cap, 16,777,216); the
  // payload is returned as it arrived (not inflated).
  platform::runtime::Task<Result<Frame>> read_one_frame_capped(std::uint32_t cap) const;
  // One request body frame against the call's limit: an over-limit payload
  // is read and dropped through a fixed scratch buffer, leaving the stream
  // on the next frame.
  platform::runtime::Task<Result<BodyFrame>> read_body_frame(std::uint32_t limit) const;
  // Replaces the front buffer.
  platform::runtime::Task<void> prepend(Bytes bytes) const;
  // Asks the peer to stop sending; never waits: "recv stream is busy" when
  // another operation holds the half.
  Result<void> stop(std::uint64_t code) const;
  std::int64_t id() const;

  platform::runtime::Task<Result<std::optional<Bytes>>> read_chunk(std::size_t max) override;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace velid_transport_core
