// Viewer feedback into the native send ledger. The input is a header of
// writes (each 4 bytes: TWCC sequence, class and size) followed by RTCP
// compound bytes; every transport-wide feedback packet that parses is
// observed, out of order and repeated as a hostile viewer may send them.
// The ledger's queues stay within their bounds and its window's counts
// never pass the reports it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "host/policy/native_rtp_feedback/send_book.h"
#include "platform/webrtc/rtcp/packet.h"

namespace {

namespace nrf = tavric_host::native_rtp_feedback;
using namespace std::chrono_literals;

void check_bounds(const nrf::SendBook& book) {
  if (book.records() > nrf::SendBook::kSendOrderLimit || book.negatives() > nrf::SendBook::kNegativeLimit ||
      book.registrations() > nrf::SendBook::kRegistrationLimit) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> input(data, size);
  const std::size_t writes = std::min<std::size_t>(input[0], (size - 1) / 4);
  nrf::SendBook book(nrf::Instant(1h));
  nrf::DeliveryWindow window;
  nrf::Instant now = nrf::Instant(1h);
  const nrf::RepairIdentity repair{.obligation = 1, .osn = 9, .klass = nrf::PhysicalClass::Rtx};
  book.set_probe_window(now, now + 50ms, 3, 2'000'000);
  for (std::size_t i = 0; i < writes; ++i) {
    const auto* w = data + 1 + 4 * i;
    const auto seq = static_cast<std::uint16_t>((w[0] << 8) | w[1]);
    const auto klass = static_cast<nrf::PhysicalClass>(w[2] % 5);
    now += std::chrono::microseconds(w[3] * 100);
    if (klass == nrf::PhysicalClass::Rtx) {
      (void)book.register_repair_packet(now, klass, seq, 5, 90'000, repair);
    }
    book.sent(now, seq, klass, klass == nrf::PhysicalClass::Filler, 100 + w[3] * 4);
    if (klass == nrf::PhysicalClass::Rtx) book.bind_repair_packet(now, seq, klass, 5, seq, 90'000);
  }
  const auto rest = input.subspan(1 + 4 * writes);
  const auto packets = platform::webrtc::rtcp::parse_compound(rest);
  if (!packets) return 0;
  std::uint64_t reports = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto& p : *packets) {
      if (const auto* f = std::get_if<platform::webrtc::rtcp::TransportFeedback>(&p)) {
        now += 3ms;
        book.observe(*f, now, window);
        reports += f->statuses.size();
        check_bounds(book);
      }
    }
  }
  if (window.received_packets() + window.lost_packets() > reports) std::abort();
  (void)window.take_all(now);
  (void)book.drain_repair_events(now);
  (void)book.caught_up(now, 1s);
  return 0;
}
