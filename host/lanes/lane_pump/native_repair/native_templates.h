// Padding and probes on the native path are RTX copies of recent originals:
// a filler that carries a real packet helps a viewer that lost it. The
// history publishes two templates into the session's padding slot: the
// original just written ("current") and a packet of the frame the viewer's
// presentation last covered ("discovery", the smallest of that frame). Each
// carries a check the slot asks before use, so a template never outlives its
// original's use: the session, game mode off, the same primary source and
// generation, open source work, the same RTX stream and route, and an
// original younger than the repair bound.
//
//   publish_padding_template_kind(history, seq, src_gen, ports, TemplateKind::Current);
//   refresh_discovery_template(history, ports, presentation.covered_original());
//
// A missing piece (packet, lease, write time, RTX writer, deadline, parent)
// ends a publication silently; the previous template stays until its own
// check fails. Pump task only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "host/lanes/lane_pump/native_repair/native_repair_history.h"
#include "host/platform/native_padding_policy/slot.h"
#include "host/policy/native_rtp_feedback/rtx_tap.h"
#include "host/policy/native_rtp_feedback/send_book.h"

namespace tavric_host::lane_pump::native_templates {

using native_repair_history::NativeRepairHistory;
using platform::runtime::Instant;

enum class TemplateKind : std::uint8_t { Current = 0, Discovery = 1 };

// The primary capture chain's source as the templates compare it.
struct SourceState {
  std::uint64_t generation = 0;
  std::uint64_t kind = 0;  // none, display or window
  std::uint64_t id = 0;
  friend bool operator==(const SourceState&, const SourceState&) = default;
};

// The frame the viewer's presentation covered last.
struct CoveredOriginal {
  std::uint64_t source_generation = 0;
  std::uint32_t rtp_timestamp = 0;
};

struct TemplatePorts {
  // Weak: a template never keeps a finished session alive.
  std::weak_ptr<native_rtp_feedback::SendBookCell> send_book;
  std::shared_ptr<native_rtp_feedback::RtxSlot> rtx;
  std::shared_ptr<native_padding_policy::Slot> slot;
  std::function<bool()> game_mode;
  std::function<SourceState()> source;
  std::function<bool()> source_work_open;
  std::function<Instant()> clock;
};

// The packet of the covered frame a discovery template is made of: of the
// newest run with that timestamp, the owned, non-padding packet with the
// smallest payload (the newer on equal sizes).
std::optional<std::uint16_t> discovery_choice(const NativeRepairHistory& history, std::uint32_t rtp_timestamp);

// True when the slot took a template.
bool publish_padding_template_kind(NativeRepairHistory& history, std::uint16_t seq, std::uint64_t src_gen,
                                   const TemplatePorts& ports, TemplateKind kind);
bool refresh_discovery_template(NativeRepairHistory& history, const TemplatePorts& ports,
                                const std::optional<CoveredOriginal>& covered);

}  // namespace tavric_host::lane_pump::native_templates
