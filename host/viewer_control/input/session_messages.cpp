// Session handshake and liveness messages: the viewer's hello, capabilities,
// chroma capabilities and its answers to the control liveness frames.
#include <string_view>
#include <tuple>

#include "host/viewer_control/input/kind_reader_impl.h"
#include "strict-json/record.h"
#include "strict-json/unexpected.h"

namespace strict_json::record {

template <>
struct Record<ClientMessage::ControlReady> {
  static constexpr std::string_view expected = "struct variant ClientMessage::ControlReady";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::ControlReady::version>("version", Presence::required),
                      field<&ClientMessage::ControlReady::binding>("binding", Presence::required));
};

template <>
struct Record<ClientMessage::ControlPong> {
  static constexpr std::string_view expected = "struct variant ClientMessage::ControlPong";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::ControlPong::binding>("binding", Presence::required),
                      field<&ClientMessage::ControlPong::id>("id", Presence::required));
};

template <>
struct Record<ClientMessage::Caps> {
  static constexpr std::string_view expected = "struct variant ClientMessage::Caps";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::Caps::av1>("av1", Presence::defaulted),
                      field<&ClientMessage::Caps::hevc>("hevc", Presence::defaulted),
                      field<&ClientMessage::Caps::max_streams>("max_streams", Presence::defaulted),
                      field<&ClientMessage::Caps::multistream>("multistream", Presence::defaulted),
                      field<&ClientMessage::Caps::probe_units>("probe_units", Presence::defaulted),
                      field<&ClientMessage::Caps::wt_frame_probe_units>("wt_frame_probe_units", Presence::defaulted),
                      field<&ClientMessage::Caps::wt_single_mixed_units>("wt_single_mixed_units", Presence::defaulted),
                      field<&ClientMessage::Caps::mixed_chroma_receipts>("mixed_chroma_receipts", Presence::defaulted),
                      field<&ClientMessage::Caps::dc_chunk_repair_v1>("dc_chunk_repair_v1", Presence::defaulted),
                      field<&ClientMessage::Caps::dc_chunk_repair_v2>("dc_chunk_repair_v2", Presence::defaulted),
                      field<&ClientMessage::Caps::dc_chunk_repair_whole>("dc_chunk_repair_whole", Presence::defaulted),
                      field<&ClientMessage::Caps::dc_outage_holes>("dc_outage_holes", Presence::defaulted));
};

template <>
struct Record<ClientMessage::ChromaCaps> {
  static constexpr std::string_view expected = "struct variant ClientMessage::ChromaCaps";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::ChromaCaps::sid>("sid", Presence::required),
                                                 field<&ClientMessage::ChromaCaps::epoch>("epoch", Presence::required),
                                                 field<&ClientMessage::ChromaCaps::w>("w", Presence::required),
                                                 field<&ClientMessage::ChromaCaps::h>("h", Presence::required),
                                                 field<&ClientMessage::ChromaCaps::offer>("offer", Presence::required),
                                                 field<&ClientMessage::ChromaCaps::rev>("rev", Presence::required),
                                                 field<&ClientMessage::ChromaCaps::hevc>("hevc", Presence::required));
};

template <>
struct Record<ClientMessage::Hello> {
  static constexpr std::string_view expected = "struct variant ClientMessage::Hello";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::Hello::mode>("mode", Presence::defaulted),
                      field<&ClientMessage::Hello::ctu>("ctu", Presence::defaulted),
                      field<&ClientMessage::Hello::caps_pending>("caps_pending", Presence::defaulted),
                      field<&ClientMessage::Hello::fps_cap>("fps_cap", Presence::defaulted));
};

}  // namespace strict_json::record

namespace tavric_host::input::detail {

template struct KindReader<ClientMessage::ControlReady>;
template struct KindReader<ClientMessage::ControlPong>;
template struct KindReader<ClientMessage::Caps>;
template struct KindReader<ClientMessage::ChromaCaps>;
template struct KindReader<ClientMessage::Hello>;

}  // namespace tavric_host::input::detail
