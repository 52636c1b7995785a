// `RelayBody`: the rest of a relayed request's stream, after its head, as
// the body of the request a handler reads. It is streamed in reads of at
// most 16,384 bytes and never buffered whole; it ends when the peer finishes
// its sending side, and after its end or a failure it yields nothing more.
//
//   request.set_body(std::make_unique<RelayBody>(std::move(reader)));
//   auto chunk = co_await body.next_chunk(65536);   // at most 16384 bytes; none at the end
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/body.h"
#include "velid-transport-core/streams/stream_io.h"

namespace velid_expose::body {

inline constexpr std::size_t kChunk = 16'384;

class RelayBody final : public platform::http::BodySource {
 public:
  explicit RelayBody(std::unique_ptr<velid_transport_core::stream_io::VelidRead> reader, std::size_t chunk = kChunk)
      : reader_(std::move(reader)), chunk_(chunk) {}

  platform::runtime::Task<platform::http::Result<std::optional<std::string>>> next_chunk(
      std::size_t max_bytes) override;

 private:
  std::unique_ptr<velid_transport_core::stream_io::VelidRead> reader_;  // empty once the body is over
  std::size_t chunk_;
};

}  // namespace velid_expose::body
