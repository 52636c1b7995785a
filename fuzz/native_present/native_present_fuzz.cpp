// Viewer presentation messages in any order against one native session: each
// step is one byte of operation and two bytes of argument. The viewer's side
// sends "native_present_ready" (right or wrong version and binding) and
// "native_present_report" (any id, episode, timestamp and unavailability);
// the host's side writes AUs, hands a recovery key to a scripted watch,
// changes its verdict, syncs the owner, drains one outbox frame and moves the
// clock. Whatever arrives, every answer is one of the documented outcome
// texts, the outbox holds at most one message in each of its four slots, and
// a retired protocol never negotiates again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "host/viewer_feedback/native_present/presentation.h"
#include "host/viewer_feedback/native_present/testing/fake_watch.h"

namespace {

using namespace tavric_host::native_present;

constexpr std::string_view kBinding = "0123456789abcdef0123456789abcdef";
constexpr std::array<std::string_view, 6> kOutcomes = {"settled", "already-settled", "unverifiable",
                                                       "retired", "terminal",        "pending"};
constexpr std::array<std::string_view, 6> kIds = {"1", "2", "3", "0", "01", "+1"};

bool documented(std::string_view outcome) {
  for (const std::string_view o : kOutcomes) {
    if (o == outcome) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto protocol = std::make_shared<PresentationProtocol>(std::string(kBinding));
  NativePresentation ledger(protocol);
  auto watch = std::make_shared<testing::FakeWatch>(12);
  Instant now = Instant{} + std::chrono::seconds(100);
  std::uint32_t next_fid = 1;
  std::uint64_t next_id = 4;
  ledger.begin_pump(7);
  for (std::size_t at = 0; at + 3 <= size; at += 3) {
    const std::uint8_t op = data[at] % 9;
    const std::uint16_t arg = static_cast<std::uint16_t>((data[at + 1] << 8) | data[at + 2]);
    const std::uint32_t ts = 3000u * (arg % 8);
    switch (op) {
      case 0: protocol->ready((arg & 1) != 0 ? 1 : 2, (arg & 2) != 0 ? kBinding : std::string_view("x"), now); break;
      case 1: {
        PresentationReport r{std::string((arg & 0x100) != 0 ? kBinding : "y"),
                             (arg & 0x200) != 0 ? std::to_string(next_id++) : std::string(kIds[arg % kIds.size()]), ts,
                             std::nullopt, (arg & 0x400) != 0};
        if ((arg & 0x800) != 0) r.episode = (arg & 0x1000) != 0 ? "12" : "012";
        if (!documented(ledger.report(r, now))) std::abort();
        break;
      }
      case 2:
        ledger.begin_au(ts);
        if ((arg & 1) != 0) ledger.sent_au(7, next_fid++, ts, now);
        break;
      case 3:
        ledger.observe_recovery_write(
            12, IdleAnchor{7, static_cast<std::uint32_t>(arg % 8), static_cast<std::uint64_t>(arg % 5)}, watch,
            now + std::chrono::milliseconds(arg % 3000));
        break;
      case 4: watch->verdict = static_cast<WatchOutcome>(arg % 5); break;
      case 5: protocol->sync_owner(now, (arg & 1) != 0); break;
      case 6: protocol->take_frame(); break;
      case 7:
        now += std::chrono::milliseconds(arg % 4000);
        protocol->expire_retired_anchor(now);
        break;
      default:
        if ((arg & 0xff) == 0) protocol->retire();
        ledger.presented(ts, now);
        break;
    }
    const auto pending = protocol->pending();
    if (pending.size() > 4 || (!pending.empty() && pending.rbegin()->first > 3)) std::abort();
    if (protocol->retired() && protocol->negotiated()) std::abort();
  }
  return 0;
}
