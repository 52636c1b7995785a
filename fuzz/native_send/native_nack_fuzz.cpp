// NACK lists from a hostile viewer into the native pump's inbox. Every
// generic NACK of an RTCP compound that parses is handed over, a floor byte
// moves the floor between hand-overs and takes drain it; the inbox never
// holds more than 1,024 numbers, a take never hands over more than 64, and
// no number is handed over twice without being reported again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <unordered_set>
#include <variant>

#include "host/platform/native_nack_inbox/nack_inbox.h"
#include "platform/webrtc/rtcp/packet.h"

namespace inbox = tavric_host::native_nack_inbox;
using namespace std::chrono_literals;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  auto [tx, rx] = inbox::channel();
  const auto floor = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
  const std::uint8_t mode = data[2];
  const auto packets = platform::webrtc::rtcp::parse_compound(std::span(data + 3, size - 3));
  if (!packets) return 0;
  const auto at = platform::runtime::Instant(1h);
  for (const auto& p : *packets) {
    const auto* nack = std::get_if<platform::webrtc::rtcp::Nack>(&p);
    if (nack == nullptr) continue;
    for (int round = 0; round < 3; ++round) {
      (void)tx.try_send(nack->lost_sequence_numbers(), at);
      if ((mode & 1) != 0) rx.set_floor((mode & 2) != 0, static_cast<std::uint16_t>(floor + round * 97));
      if ((mode & 4) != 0) {
        std::unordered_set<std::uint16_t> seen;
        while (auto batch = rx.take_timed()) {
          if (batch->size() > inbox::kTakeLimit) std::abort();
          for (const auto& n : *batch) {
            if (!seen.insert(n.seq).second) std::abort();
          }
        }
      }
    }
  }
  std::size_t total = 0;
  while (auto batch = rx.take_timed()) total += batch->size();
  if (total > inbox::kPendingLimit) std::abort();
  return 0;
}
