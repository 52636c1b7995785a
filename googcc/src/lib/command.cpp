#include "googcc/src/lib/command.h"

#include <string>

namespace tavric_googcc {

namespace {

constexpr size_t kMaxRtcpBytes = 32'700;

template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

class Line {
 public:
  Line(const char* letter, TimeUs time) : text_(letter) { Add(time.value()); }
  template <typename T>
  Line& Add(T value) {
    text_ += ' ';
    text_ += std::to_string(value);
    return *this;
  }
  Line& Raw(std::string_view token) {
    text_ += ' ';
    text_ += token;
    return *this;
  }
  Line& Template(const probe::PaddingTemplate& t) {
    return Add(t.template_id)
        .Add(t.original_id)
        .Add(t.media_ssrc)
        .Add(t.original_sequence)
        .Add(t.rtx_ssrc)
        .Add(t.stamped_header_bytes)
        .Add(t.payload_bytes)
        .Add(uint32_t{t.max_padding_bytes})
        .Add(t.expires.value());
  }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

ffi::Error Invalid(const char* message) { return invalid(message); }

bool Identities(std::initializer_list<uint64_t> values) {
  for (const uint64_t value : values) {
    if (value > kNativeMax) return false;
  }
  return true;
}

ffi::Result<std::string> RenderEnqueue(const command::Enqueue& c, TimeUs time) {
  const ffi::Error range = invalid("identity exceeds native range");
  if (c.packets.empty() || c.packets.size() > 256) {
    return std::unexpected(Invalid("enqueue batch outside1..256"));
  }
  Line line("E", time);
  line.Add(c.packets.size());
  for (const command::EnqueuedPacket& p : c.packets) {
    if (!Identities({p.packet_id, p.frame_id})) return std::unexpected(range);
    line.Add(p.packet_id).Add(p.frame_id);
    const int type = static_cast<int>(p.kind.index());
    static constexpr int kTypes[] = {0, 1, 3, 4, 5};
    if (const auto* r = std::get_if<command::Retransmission>(&p.kind)) {
      if (!Identities({r->original_id})) return std::unexpected(range);
      line.Add(r->original_id);
    } else {
      line.Raw("-1");
    }
    line.Add(p.ip_size).Add(kTypes[type]).Add(p.ssrc).Add(int{p.key_frame}).Add(int{p.first_of_frame});
    line.Add(int{p.third_flag});
    if (const auto* r = std::get_if<command::Retransmission>(&p.kind)) {
      line.Add(r->original_ssrc).Add(r->original_sequence).Add(r->expiry.value());
    } else if (const auto* f = std::get_if<command::Protection>(&p.kind); f != nullptr && f->expiry) {
      line.Raw("-1").Raw("-1").Add(f->expiry->value());
    } else {
      line.Raw("-1").Raw("-1").Raw("-1");
    }
  }
  return line.Take();
}

ffi::Result<std::string> RenderCompletion(const command::Completion& c, TimeUs time) {
  const ffi::Error range = invalid("identity exceeds native range");
  if (!Identities({c.emission})) return std::unexpected(range);
  Line line("W", time);
  line.Add(c.emission);
  if (!c.written) return line.Raw("0 -1 0").Add(time.value()).Raw("0 0 0 0").Take();
  const command::Written& w = *c.written;
  return line.Add(1)
      .Add(w.transport_sequence)
      .Add(w.network_bytes)
      .Add(w.send_time.value())
      .Add(w.stamped_rtp_bytes)
      .Add(w.rtp_sequence)
      .Add(w.rtp_timestamp)
      .Add(w.ssrc)
      .Take();
}

ffi::Result<std::string> RenderRawRtcp(const command::RawRtcp& c, TimeUs time) {
  if (c.bytes.empty() || c.bytes.size() > kMaxRtcpBytes) {
    return std::unexpected(Invalid("RTCP outside bounded input size"));
  }
  Line line("X", time);
  line.Add(c.arrival.value());
  if (c.compact_ntp) {
    line.Add(*c.compact_ntp);
  } else {
    line.Raw("-1");
  }
  std::string hex;
  hex.reserve(c.bytes.size() * 2);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const uint8_t byte : c.bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return line.Raw(hex).Take();
}

ffi::Result<std::string> Render(const Command& command, TimeUs time) {
  using R = ffi::Result<std::string>;
  const ffi::Error range = invalid("identity exceeds native range");
  return std::visit(
      Overloaded{
          [&](const command::Configure& c) -> R {
            if (c.owned_ssrcs.empty() || c.owned_ssrcs.size() > 8 || c.min_bps > c.start_bps ||
                c.start_bps > c.max_bps) {
              return std::unexpected(Invalid("invalid configuration"));
            }
            Line line("C", time);
            line.Add(c.start_bps).Add(c.min_bps).Add(c.max_bps).Add(1).Add(c.transport_overhead).Add(c.ip_mtu);
            line.Add(c.owned_ssrcs.size());
            for (const uint32_t ssrc : c.owned_ssrcs) line.Add(ssrc);
            return line.Add(uint32_t{c.playout}).Take();
          },
          [&](const command::Enqueue& c) -> R { return RenderEnqueue(c, time); },
          [&](const command::ProcessInterval&) -> R { return Line("P", time).Raw("-1").Take(); },
          [&](const command::PacerTick&) -> R { return Line("T", time).Take(); },
          [&](const command::SwitchProbeOwnership&) -> R { return Line("J", time).Take(); },
          [&](const command::AdmitProbe& c) -> R {
            if (c.cluster < 0 || c.byte_cap < 1 || c.byte_cap > 2'147'483'647) {
              return std::unexpected(Invalid("invalid finite probe admission"));
            }
            if (!Identities({c.padding_template.template_id, c.padding_template.original_id})) {
              return std::unexpected(range);
            }
            return Line("G", time)
                .Add(c.cluster)
                .Add(c.deadline.value())
                .Add(c.byte_cap)
                .Template(c.padding_template)
                .Take();
          },
          [&](const command::AbortProbe& c) -> R { return Line("V", time).Add(c.probe).Take(); },
          [&](const command::ClockTick&) -> R { return Line("Z", time).Take(); },
          [&](const command::OptionalPadding& c) -> R {
            if (!Identities({c.permit, c.padding_template.template_id, c.padding_template.original_id})) {
              return std::unexpected(range);
            }
            return Line("O", time).Add(c.permit).Add(c.deadline.value()).Template(c.padding_template).Take();
          },
          [&](const command::ImmediatePadding& c) -> R {
            if (!Identities({c.permit, c.padding_template.template_id, c.padding_template.original_id})) {
              return std::unexpected(range);
            }
            return Line("OD", time).Add(c.permit).Add(c.deadline.value()).Template(c.padding_template).Take();
          },
          [&](const command::WithdrawPadding& c) -> R {
            if (!Identities({c.permit})) return std::unexpected(range);
            return Line("Q", time).Add(c.permit).Take();
          },
          [&](const command::StreamsConfig& c) -> R {
            return Line("U", time).Add(c.min_total_bps).Add(c.max_total_bps).Add(c.max_padding_bps).Take();
          },
          [&](const command::TargetConstraints& c) -> R {
            if (c.max_bps == 0 || c.max_bps < c.min_bps) return std::unexpected(Invalid("invalid target constraints"));
            return Line("Y", time).Add(c.min_bps).Add(c.max_bps).Take();
          },
          [&](const command::Availability& c) -> R { return Line("A", time).Add(int{c.available}).Take(); },
          [&](const command::ProbeWithoutMedia& c) -> R { return Line("B", time).Add(int{c.allow}).Take(); },
          [&](const command::RecoveryPadding& c) -> R { return Line("H", time).Add(int{c.blocked}).Take(); },
          [&](const command::WriteStart& c) -> R {
            if (!Identities({c.emission})) return std::unexpected(range);
            return Line("S", time).Add(c.emission).Add(c.wire_sequence).Take();
          },
          [&](const command::Completion& c) -> R { return RenderCompletion(c, time); },
          [&](const command::RawRtcp& c) -> R { return RenderRawRtcp(c, time); },
          [&](const command::CancelRepair& c) -> R {
            if (!Identities({c.repair})) return std::unexpected(range);
            return Line("K", time).Add(c.repair).Take();
          },
          [&](const command::RetireOriginal& c) -> R {
            if (!Identities({c.original})) return std::unexpected(range);
            return Line("D", time).Add(c.original).Take();
          },
      },
      command);
}

}  // namespace

ffi::Result<PreparedCommand> prepare(const Command& command, TimeUs time) {
  ffi::Result<std::string> line = Render(command, time);
  if (!line) return std::unexpected(line.error());
  if (line->size() > kMaxCommandBytes) return std::unexpected(invalid("encoded command too large"));
  return PreparedCommand(std::move(*line), time);
}

}  // namespace tavric_googcc
