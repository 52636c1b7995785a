// Recovery, repair, link feedback and quality messages.
#include <string_view>
#include <tuple>

#include "host/viewer_control/input/kind_reader_impl.h"
#include "strict-json/record.h"
#include "strict-json/unexpected.h"

namespace strict_json::record {

template <>
struct Record<RecoveryReference> {
  static constexpr std::string_view expected = "struct RecoveryReference";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&RecoveryReference::dfid>("dfid", Presence::required),
                                                 field<&RecoveryReference::dgen>("dgen", Presence::required));
};

template <>
struct Record<dc_outage::RequestHole> {
  static constexpr std::string_view expected = "struct RequestHole";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&dc_outage::RequestHole::session>("session", Presence::required),
                      field<&dc_outage::RequestHole::clock>("clock", Presence::required),
                      field<&dc_outage::RequestHole::lane_inc>("lane_inc", Presence::required),
                      field<&dc_outage::RequestHole::source_gen>("source_gen", Presence::required),
                      field<&dc_outage::RequestHole::wire_gen>("wire_gen", Presence::required),
                      field<&dc_outage::RequestHole::seq>("seq", Presence::required));
};

template <>
struct Record<ClientMessage::RequestChromaKeyframe> {
  static constexpr std::string_view expected = "struct variant ClientMessage::RequestChromaKeyframe";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::RequestChromaKeyframe::sid>("sid", Presence::required),
                      field<&ClientMessage::RequestChromaKeyframe::epoch>("epoch", Presence::required),
                      field<&ClientMessage::RequestChromaKeyframe::token>("token", Presence::required),
                      field<&ClientMessage::RequestChromaKeyframe::seq>("seq", Presence::defaulted),
                      field<&ClientMessage::RequestChromaKeyframe::reason>("reason", Presence::defaulted),
                      field<&ClientMessage::RequestChromaKeyframe::request_rev>("request_rev", Presence::defaulted));
};

template <>
struct Record<ClientMessage::RequestKeyframe> {
  static constexpr std::string_view expected = "struct variant ClientMessage::RequestKeyframe";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::RequestKeyframe::sid>("sid", Presence::defaulted),
                      field<&ClientMessage::RequestKeyframe::epoch>("epoch", Presence::defaulted),
                      field<&ClientMessage::RequestKeyframe::hole>("hole", Presence::defaulted),
                      field<&ClientMessage::RequestKeyframe::reference>("reference", Presence::defaulted),
                      field<&ClientMessage::RequestKeyframe::dgen>("dgen", Presence::defaulted));
};

template <>
struct Record<ClientMessage::LinkFeedback> {
  static constexpr std::string_view expected = "struct variant ClientMessage::LinkFeedback";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::LinkFeedback::sid>("sid", Presence::defaulted),
                      field<&ClientMessage::LinkFeedback::epoch>("epoch", Presence::defaulted),
                      field<&ClientMessage::LinkFeedback::pts>("pts", Presence::defaulted),
                      field<&ClientMessage::LinkFeedback::rfid>("rfid", Presence::defaulted),
                      field<&ClientMessage::LinkFeedback::rcts>("rcts", Presence::defaulted),
                      field<&ClientMessage::LinkFeedback::seq>("seq", Presence::defaulted),
                      field<&ClientMessage::LinkFeedback::dfid>("dfid", Presence::defaulted),
                      field<&ClientMessage::LinkFeedback::dcount>("dcount", Presence::defaulted),
                      field<&ClientMessage::LinkFeedback::dgen>("dgen", Presence::defaulted));
};

template <>
struct Record<ClientMessage::DcRepairClock> {
  static constexpr std::string_view expected = "struct variant ClientMessage::DcRepairClock";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::DcRepairClock::session>("session", Presence::required),
                      field<&ClientMessage::DcRepairClock::clock>("clock", Presence::required),
                      field<&ClientMessage::DcRepairClock::lane_inc>("lane_inc", Presence::required),
                      field<&ClientMessage::DcRepairClock::nonce>("nonce", Presence::required));
};

template <>
struct Record<ClientMessage::DcRepair> {
  static constexpr std::string_view expected = "struct variant ClientMessage::DcRepair";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::DcRepair::chunk_version>("chunk_version", Presence::defaulted),
                      field<&ClientMessage::DcRepair::session>("session", Presence::required),
                      field<&ClientMessage::DcRepair::clock>("clock", Presence::required),
                      field<&ClientMessage::DcRepair::lane_inc>("lane_inc", Presence::required),
                      field<&ClientMessage::DcRepair::sid>("sid", Presence::required),
                      field<&ClientMessage::DcRepair::epoch>("epoch", Presence::required),
                      field<&ClientMessage::DcRepair::source_gen>("source_gen", Presence::required),
                      field<&ClientMessage::DcRepair::wire_gen>("wire_gen", Presence::required),
                      field<&ClientMessage::DcRepair::seq>("seq", Presence::required),
                      field<&ClientMessage::DcRepair::whole>("whole", Presence::defaulted),
                      field<&ClientMessage::DcRepair::count>("count", Presence::defaulted),
                      field<&ClientMessage::DcRepair::missing>("missing", Presence::defaulted),
                      field<&ClientMessage::DcRepair::request>("request", Presence::required));
};

template <>
struct Record<ClientMessage::SetQualityCeiling> {
  static constexpr std::string_view expected = "struct variant ClientMessage::SetQualityCeiling";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::SetQualityCeiling::step, ReadUsize>("step", Presence::defaulted));
};

template <>
struct Record<ClientMessage::ProbeResult> {
  static constexpr std::string_view expected = "struct variant ClientMessage::ProbeResult";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::ProbeResult::mode>("mode", Presence::defaulted),
                      field<&ClientMessage::ProbeResult::model>("model", Presence::defaulted),
                      field<&ClientMessage::ProbeResult::drift>("drift", Presence::defaulted));
};

template <>
struct Record<ClientMessage::Chroma> {
  static constexpr std::string_view expected = "struct variant ClientMessage::Chroma";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::Chroma::on>("on", Presence::required));
};

template <>
struct Record<ClientMessage::Skew> {
  static constexpr std::string_view expected = "struct variant ClientMessage::Skew";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::Skew::t0>("t0", Presence::defaulted));
};

}  // namespace strict_json::record

namespace tavric_host::input::detail {

template struct KindReader<ClientMessage::RequestChromaKeyframe>;
template struct KindReader<ClientMessage::RequestKeyframe>;
template struct KindReader<ClientMessage::LinkFeedback>;
template struct KindReader<ClientMessage::DcRepairClock>;
template struct KindReader<ClientMessage::DcRepair>;
template struct KindReader<ClientMessage::SetQualityCeiling>;
template struct KindReader<ClientMessage::ProbeResult>;
template struct KindReader<ClientMessage::Chroma>;
template struct KindReader<ClientMessage::Skew>;

}  // namespace tavric_host::input::detail
