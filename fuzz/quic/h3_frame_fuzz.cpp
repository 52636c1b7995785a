// HTTP/3 streams as a peer sends them, read by the server's own stream
// parsers. The first byte picks the stream (0: a request stream; 1: a control
// stream, its type byte implied; 2: a unidirectional stream of any type) and
// how the rest is cut into deliveries. Every input is read twice, whole and
// in pieces; both readings must give the same events, or the fuzzer stops.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "platform/quic/internal/request_stream.h"
#include "platform/quic/internal/uni_stream.h"

using namespace platform::quic;
using namespace platform::quic::internal;

namespace {

// Small limits, so that the refusals of oversize sections and bodies are
// reached by short inputs.
constexpr RequestStreamLimits kLimits{.max_field_section_size = 2048, .max_request_body = 4096};

// Events with the application data of a WebTransport stream gathered into
// its first event, so that readings cut differently compare equal.
template <typename Parser, typename Event, typename Stream, typename Data, typename NeedMore>
void drain(Parser& p, std::vector<Event>& out) {
  for (;;) {
    auto ev = p.next();
    if (std::holds_alternative<NeedMore>(ev)) return;
    if (auto* d = std::get_if<Data>(&ev)) {
      for (auto it = out.rbegin(); it != out.rend(); ++it) {
        if (auto* s = std::get_if<Stream>(&*it)) {
          s->data += d->data;
          break;
        }
      }
      continue;
    }
    out.push_back(std::move(ev));
  }
}

struct RequestReading {
  std::vector<RequestStreamParser::Event> events;
  RequestStreamParser::End end;
  bool operator==(const RequestReading&) const = default;
};

RequestReading read_request(std::span<const std::uint8_t> in, std::size_t piece) {
  RequestStreamParser p(kLimits);
  RequestReading r;
  for (std::size_t pos = 0; pos < in.size(); pos += piece) {
    p.feed(in.subspan(pos, std::min(piece, in.size() - pos)));
    drain<RequestStreamParser, RequestStreamParser::Event, request_event::WebTransportStream,
          request_event::WebTransportData, request_event::NeedMore>(p, r.events);
  }
  r.end = p.finish();
  return r;
}

std::vector<UniStreamParser::Event> read_uni(const std::vector<std::uint8_t>& in, std::size_t piece) {
  UniStreamParser p;
  std::vector<UniStreamParser::Event> events;
  for (std::size_t pos = 0; pos < in.size(); pos += piece) {
    p.feed(std::span(in).subspan(pos, std::min(piece, in.size() - pos)));
    drain<UniStreamParser, UniStreamParser::Event, uni_event::WebTransportStream, uni_event::WebTransportData,
          uni_event::NeedMore>(p, events);
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 3;
  const std::size_t piece = 1 + (data[0] / 3) % 16;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  if (mode == 0) {
    if (read_request(in, in.size() + 1) != read_request(in, piece)) std::abort();
    return 0;
  }
  std::vector<std::uint8_t> bytes;
  if (mode == 1) bytes.push_back(static_cast<std::uint8_t>(h3::stream_type::control));
  bytes.insert(bytes.end(), in.begin(), in.end());
  if (read_uni(bytes, bytes.size() + 1) != read_uni(bytes, piece)) std::abort();
  return 0;
}
