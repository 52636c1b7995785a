/*
 * Decides whether an access unit gets FlexFEC parity and keeps checking that decision until the
 * unit is done. Admission takes a snapshot of the session: the evidence, allocation, writer
 * binding, overhead figures and RTX debt. The later checks compare the live session with that
 * snapshot and refuse on a difference. Session and frames share the send book, which is read and
 * charged only under its lock, and whose credit account must have been opened by the funding step
 * before a unit can be admitted.
 */
#include "host/lanes/lane_pump/native_fec_pump/protected_frame.h"

#include <algorithm>
#include <limits>

#include "platform/log/log.h"

namespace tavric_host::lane_pump::native_fec_pump {
namespace {

constexpr std::string_view kFrameTarget = "tavric_host::pump_b3::native_fec_pump";
using native_fec::Bits;
using native_policy::NativeCodec;

bool exactly_one(const platform::env::Value& v) { return v.text() == "1"; }

bool starts_with_any(std::string_view s, std::string_view a, std::string_view b) {
  return s.starts_with(a) || s.starts_with(b);
}

std::uint64_t budget_bps(const SourceEvidence& e) {
  return std::visit([](const auto& v) -> std::uint64_t { return v.protection.budget_bps; }, e);
}

// Stops at the top of the range instead of wrapping: max - 5 plus 10 gives max, since max - 5 is
// above max - 10.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

constinit const platform::env::Switch<bool> kH264ReservationOnly("TAVRIC_NATIVE_H264_FEC_RESERVATION_ONLY",
                                                                 exactly_one);

Overhead Overhead::of(const native_rtp_feedback::SendBook& book) {
  return Overhead{.header = book.header_bytes,
                  .rtx_header = book.header_floor,
                  .srtp = book.srtp_bytes,
                  .transport = book.transport_bytes};
}

// The later initializers read evidence_, not the moved-from parameter, so evidence_ must stay
// declared before key_ and generator_. Key evidence marks the unit as key whatever the facts say,
// and the generator is told whether the evidence is frame evidence, as the quote is in begin.
ProtectedFrame::ProtectedFrame(ProtectionSession& session, SourceEvidence evidence, const FrameFacts& facts)
    : session_(&session),
      evidence_(std::move(evidence)),
      fid_(facts.fid),
      src_gen_(facts.source_generation),
      key_(std::holds_alternative<key_budget::ProtectedKeyEvidence>(evidence_) || facts.key),
      generator_(std::holds_alternative<key_budget::ProtectedFrameEvidence>(evidence_)) {}

// The release flag moves as a pointer, so a holder of released_flag() keeps watching the same
// flag. The source is left with a null pointer and must not be asked released() or enter_parity
// afterwards.
ProtectedFrame::ProtectedFrame(ProtectedFrame&& other) noexcept
    : session_(other.session_),
      evidence_(std::move(other.evidence_)),
      fid_(other.fid_),
      src_gen_(other.src_gen_),
      key_(other.key_),
      binding_(other.binding_),
      overhead_(other.overhead_),
      overrun_at_begin_(other.overrun_at_begin_),
      lease_end_(other.lease_end_),
      parity_bytes_(other.parity_bytes_),
      allocation_(other.allocation_),
      planned_network_bytes_(other.planned_network_bytes_),
      written_network_bytes_(other.written_network_bytes_),
      canceled_(other.canceled_),
      released_(std::move(other.released_)),
      admitted_(other.admitted_),
      generator_(std::move(other.generator_)) {
  // begin returns its local frame through this move; without the reset, the emptied local would
  // record a completion of its own on destruction.
  other.admitted_ = false;
}

void ProtectedFrame::record(std::string_view stage, std::string_view reason, std::uint64_t value, std::uint64_t limit) {
  session_->decisions().record(fid_, key_, stage, reason, value, limit);
}

std::optional<ProtectedFrame> ProtectedFrame::begin(ProtectionSession& session, const FrameFacts& facts,
                                                    std::span<const std::uint64_t> packet_sizes, Instant now,
                                                    std::optional<Instant> cap) {
  // Units that the policy does not cover leave no row, here and at the plain nullopt returns
  // below; refuse is for units that were candidates and fell short.
  if (session.game_mode() || !session.protection_enabled()) return std::nullopt;
  const auto codec = session.codec();
  const auto allocation = session.allocation();
  auto refuse = [&](std::string_view reason, std::uint64_t value = 0, std::uint64_t limit = 0) {
    session.decisions().record(facts.fid, facts.key, "admission", reason, value, limit);
    return std::nullopt;
  };
  std::optional<SourceEvidence> evidence;
  if (codec == NativeCodec::H264) {
    if (h264_reservation_only()) return std::nullopt;  // the budget stays reserved, no parity is sent
    if (!facts.identity) return refuse("frame-identity");
    if (!starts_with_any(facts.identity->codec, "avc1", "avc3")) return std::nullopt;
    auto proof = session.frame_evidence(*facts.identity);
    if (!proof) return refuse("frame-budget-proof");
    evidence = std::move(*proof);
  } else if (codec == NativeCodec::Hevc) {
    if (!facts.key || !starts_with_any(facts.codec, "hvc1", "hev1")) return std::nullopt;
    auto proof = session.key_evidence(facts.fid, facts.source_generation);
    // Unlike H.264, a key unit without proof is passed over without a row.
    if (!proof) return std::nullopt;
    evidence = std::move(*proof);
  } else {
    return std::nullopt;
  }
  // Not yet admitted, so each refusal below destroys it without a completion record.
  ProtectedFrame frame(session, std::move(*evidence), facts);
  const auto binding = session.writer_binding();
  if (!binding) return refuse("binding", facts.source_generation);
  if (packet_sizes.empty()) return refuse("empty-packetization");
  std::optional<native_fec::Quote> quote;
  std::uint64_t available = 0;
  {
    // Overheads, quote, credit and debt are read under one lock, so they describe the same moment.
    // The scope closes before the book is locked again for the capture.
    auto locked = session.send_book().lock();
    native_rtp_feedback::SendBook& book = locked.book;
    // One oversized packet rules out the whole unit: sizes 1,172, 1,173 and 900 give no frame at
    // all.
    if (std::ranges::any_of(packet_sizes, [](std::uint64_t n) { return n > kLargestProtectedPacket; })) {
      return std::nullopt;
    }
    frame.overhead_ = Overhead::of(book);
    quote = native_fec::quote_frame(packet_sizes, kQuoteFixedBytes, frame.overhead_.srtp, frame.overhead_.transport,
                                    std::holds_alternative<key_budget::ProtectedFrameEvidence>(frame.evidence_));
    if (!quote) return refuse("quote-bounds");
    if (!book.credit) return refuse("credit-account");
    available = book.credit->available(now);
    // Kept as the baseline: later checks ask whether the debt still equals this figure, not
    // whether it is zero.
    frame.overrun_at_begin_ = book.credit->rtx_debt_bytes();
  }
  const std::uint64_t quoted = saturating_add(quote->original_bytes, quote->parity_bytes);
  // The lease is sized from the quoted originals and parity plus the credit on hand, at the rate
  // the evidence grants.
  const auto lease =
      native_fec::ProtectionLease::create(now, saturating_add(quoted, available), budget_bps(frame.evidence_), cap);
  if (!lease) return refuse("lease");
  // Armed only once nothing can refuse any more, so a refused unit leaves the book's capture
  // alone.
  session.send_book().lock().book.begin_capture(facts.fid, facts.ssrc, facts.rtp_timestamp);
  frame.binding_ = *binding;
  frame.lease_end_ = *lease;
  frame.parity_bytes_ = quote->parity_bytes;
  frame.planned_network_bytes_ = quoted;
  if (allocation) frame.allocation_ = *allocation;
  frame.record("admission", "accepted", available, quote->parity_bytes);
  frame.admitted_ = true;
  return frame;
}

bool ProtectedFrame::evidence_current() {
  // Asks the session for the proof again under the same identity and compares it whole, so a
  // changed budget rate counts as a change just as a missing proof does.
  if (const auto* f = std::get_if<key_budget::ProtectedFrameEvidence>(&evidence_)) {
    const auto again = session_->frame_evidence(f->frame);
    return again && *again == *f;
  }
  const auto& k = std::get<key_budget::ProtectedKeyEvidence>(evidence_);
  const auto again = session_->key_evidence(k.key.fid, k.key.source_generation);
  return again && *again == k;
}

bool ProtectedFrame::owner_current(const std::function<bool()>& media_gate) {
  // The first failing check ends the run, so the order below decides which reason is recorded when
  // several things have changed.
  auto fail = [&](std::string_view reason) {
    record("owner", reason);
    return false;
  };
  // An empty gate counts as open.
  if (media_gate && !media_gate()) return fail("media-gate");
  {
    auto locked = session_->send_book().lock();
    const auto& credit = locked.book.credit;
    // Tested for equality, so a debt that has shrunk since admission refuses as well as one that
    // has grown.
    if (!credit || credit->rtx_debt_bytes() != overrun_at_begin_) return fail("rtx-overrun");
  }
  if (session_->game_mode()) return fail("game-mode");
  const auto allocation = session_->allocation();
  if (!allocation || *allocation != allocation_) return fail("allocation-changed");
  const auto binding = session_->writer_binding();
  if (!binding || *binding != binding_) return fail("writer-changed");
  if (!evidence_current()) return fail("source-proof-changed");
  return true;
}

std::expected<std::vector<native_fec::Packet>, native_fec::FecError> ProtectedFrame::after_original(
    std::span<const std::uint8_t> original, const native_fec::ExtensionMap& extensions, bool last) {
  // An original that cannot be normalized is neither counted as written nor pushed to the
  // generator.
  auto copy = native_fec::normalize_original(original, extensions);
  if (!copy) return std::unexpected(copy.error());
  written_network_bytes_ =
      saturating_add(written_network_bytes_, original.size() + overhead_.srtp + overhead_.transport);
  return generator_.push(std::move(*copy), last);
}

bool ProtectedFrame::enter_parity(Instant now, const native_fec::Packet& parity) {
  // The session itself is the owner here; what the owner check adds (the
  // credit's overrun among them) is judged below as wire or credit.
  const std::uint32_t rate = session_->target_bps();
  // The lease end is exclusive. Passing this check also means the time left, computed below, is
  // positive.
  if (rate == 0 || now >= lease_end_) {
    record("entry", "lease-or-owner");
    return false;
  }
  // This parity's wire cost, as the frame's quote priced each parity.
  const std::uint64_t bytes = parity.size() + kQuoteFixedBytes + overhead_.srtp + overhead_.transport;
  const auto left_ns =
      static_cast<Bits>(std::chrono::duration_cast<std::chrono::nanoseconds>(lease_end_ - now).count());
  // Asks whether the parity fits through the target rate in the time left, cross-multiplied to
  // avoid a rounding division. At 4,000,000 bit/s with 1 ms left, the left side is 4 * 10^12,
  // which admits up to 500 bytes.
  const bool fits = static_cast<Bits>(rate) * left_ns >= static_cast<Bits>(bytes) * 8U * 1'000'000'000U;
  if (fits) {
    auto locked = session_->send_book().lock();
    native_rtp_feedback::SendBook& book = locked.book;
    // The charge stands last so that it is made only when overhead and debt still match the
    // admission; checking and charging share one lock, so neither can change in between.
    if (Overhead::of(book) == overhead_ && book.credit && book.credit->rtx_debt_bytes() == overrun_at_begin_ &&
        book.credit->charge_parity(now, bytes)) {
      // Pairs with the acquire load in released(). The flag is never cleared, so one accepted
      // parity marks the frame as released for good.
      released_->store(true, std::memory_order_release);
      return true;
    }
  }
  record("entry", "wire-or-credit", rate, bytes);
  return false;
}

ProtectedFrame::~ProtectedFrame() {
  if (!admitted_) return;
  record("completed", canceled_ ? "canceled" : "finished", planned_network_bytes_, written_network_bytes_);
  const bool key_evidence = std::holds_alternative<key_budget::ProtectedKeyEvidence>(evidence_);
#define TAVRIC_FRAME_COMPLETED(level_)                                                                             \
  TAVRIC_LOG(level_, kFrameTarget, "native FlexFEC frame service completed", {"fid", fid_}, {"src_gen", src_gen_}, \
             {"allocation", allocation_.key}, {"planned_network_bytes", planned_network_bytes_},                   \
             {"written_network_bytes", written_network_bytes_}, {"canceled", canceled_},                           \
             {"unknown_network_bytes", std::uint64_t{0}}, {"canceled_network_bytes", std::uint64_t{0}})
  // Both branches log the same fields; only the level differs, info for key evidence and debug for
  // frame evidence.
  if (key_evidence) {
    TAVRIC_FRAME_COMPLETED(platform::log::Level::info);
  } else {
    TAVRIC_FRAME_COMPLETED(platform::log::Level::debug);
  }
#undef TAVRIC_FRAME_COMPLETED
}

void update_funding(ProtectionSession& session, Instant now) {
  const auto allocation = session.allocation();
  auto locked = session.send_book().lock();
  native_rtp_feedback::SendBook& book = locked.book;
  // Once open, the account stays open and only its rate follows the allocation; losing the
  // allocation sets the rate to 0.
  if (book.credit) {
    book.credit->set_reservation(now, allocation ? allocation->amount : 0);
    return;
  }
  if (!allocation) return;
  // The account's size comes from a reference frame with the full number of originals at 1,200
  // bytes each, not from real traffic.
  const std::vector<std::uint64_t> reference(native_fec::kFrameOriginals, 1200);
  const auto quote = native_fec::quote_frame(reference, kQuoteFixedBytes, book.srtp_bytes, book.transport_bytes, false);
  if (!quote) return;
  // The RTX header is 0 until known; the media header stands in for it until then.
  const std::uint64_t rtx = book.header_floor != 0 ? book.header_floor : book.header_bytes;
  const Bits per_packet = Bits{1200} + rtx + book.srtp_bytes + book.transport_bytes;
  // With 12 bytes of header, 10 of SRTP and 28 of transport, per_packet is 1,250. The originals'
  // total is held to the 64-bit range before the parity is added.
  const Bits bytes =
      std::min<Bits>(Bits{native_fec::kFrameOriginals} * per_packet, std::numeric_limits<std::uint64_t>::max()) +
      quote->parity_bytes;
  book.credit.emplace(bytes * 8U, allocation->amount, now);
}

}  // namespace tavric_host::lane_pump::native_fec_pump
