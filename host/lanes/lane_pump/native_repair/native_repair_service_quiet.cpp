// The write of one quiet repair: the copy of an original the viewer has not
// shown, resent unasked on the RTX stream.
#include "host/lanes/lane_pump/native_repair/native_repair_service.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_repair_service {
namespace {
namespace rt = platform::runtime;
// Compared with a strict less-than, so a copy of the same number is refused 249 ms after the last
// one and allowed again at 250 ms.
constexpr Duration kQuietCopySpacing = std::chrono::milliseconds(250);
}  // namespace

// Empty unless both an RTX writer and its binding are present, so a caller never gets half a pair.
std::optional<native_quiet_repair::QuietBinding> NativeRepairService::rtx_binding() const {
  Bound b = binding();
  if (!b.writer || !b.binding) return std::nullopt;
  return native_quiet_repair::QuietBinding{.binding = *b.binding, .keep = b.writer->writer};
}

// Zero means the copy was not sent and is no error; an error means the write itself failed; any
// other value is the wire size charged. Credit, ticket and copy_sent change only after write_rtx
// reports bytes, so a refused or failed copy uses up none of them.
rt::Task<std::expected<std::size_t, std::string>> NativeRepairService::serve_quiet(
    native_quiet_repair::QuietTicket ticket, std::function<bool()> authority,
    std::map<std::uint16_t, Instant>& copy_sent) {
  using Out = std::expected<std::size_t, std::string>;
  const Bound b = binding();
  if (!b.writer || !b.binding || !obligations_on()) co_return Out{0};
  process_events();
  const Instant now = rt::now();
  const auto snap = rtt(now);
  const Duration span = native_repair_history::repair_bound(history_.stale_bound_override(), snap);
  auto& o = history_.obligations;
  retire_migrated(snap, b);
  const std::uint16_t osn = ticket.tag.osn;
  if (!history_.quiet.quiet_permits(o, ticket, now, span, snap.route_generation, writer_key_, *b.binding)) {
    co_return Out{0};
  }
  if (const auto last = copy_sent.find(osn); last != copy_sent.end() && now - last->second < kQuietCopySpacing) {
    co_return Out{0};
  }
  const rtp::Packet* original = history_.find(osn);
  if (!original) co_return Out{0};
  // The credit check, the spend, the byte counter and the result all use this one figure, not the
  // count write_rtx returns.
  const std::uint64_t wire = ports_.overhead.rtx_wire(original->payload_view().size());
  if (!ticket.exempt && o.copy_credit() < wire) co_return Out{0};
  const std::uint16_t seq = native_wire::next_rtx_seq(*ports_.rtx_counter, rtx_last_);
  const rtp::Packet rtx =
      native_wire::rtx_repair_packet(*original, {.ssrc = b.writer->ssrc, .payload_type = b.writer->payload_type}, seq);
  // Asked last, just before the coroutine can suspend in the write. An empty function counts as
  // consent.
  if (authority && !authority()) co_return Out{0};
  auto wrote = co_await write_rtx(*b.writer, rtx, ticket.tag, false);
  if (!wrote) co_return std::unexpected(std::move(wrote.error()));
  if (*wrote == 0) co_return Out{0};
  // Read again because the write may have suspended: the 250 ms spacing runs from its end, not
  // from `now`.
  const Instant written_at = rt::now();
  // Both were checked before the write and nothing else spends them meanwhile.
  if (!ticket.exempt && !o.spend_copy(wire)) rt::panic("quiet repair's copy credit covers its write");
  // Exempt tickets skip the credit but are still committed.
  if (!history_.quiet.commit_quiet(o, ticket, written_at, *b.binding)) rt::panic("quiet repair commits its write");
  copy_sent.insert_or_assign(osn, written_at);
  ++counters_.resent;
  counters_.repair_bytes += wire;
  if (ports_.departed) ports_.departed(wire, false);
  TAVRIC_INFO(kTarget, "native quiet repair written", {"osn", std::uint64_t{osn}}, {"rtx_seq", std::uint64_t{seq}},
              {"wire", wire}, {"exempt", ticket.exempt});
  co_return Out{wire};
}

}  // namespace tavric_host::lane_pump::native_repair_service
