// Stream, source, display and capture control messages.
#include <string_view>
#include <tuple>

#include "host/viewer_control/input/kind_reader_impl.h"
#include "strict-json/record.h"
#include "strict-json/unexpected.h"

namespace strict_json::record {

template <>
struct Record<ClientMessage::SetCapture> {
  static constexpr std::string_view expected = "struct variant ClientMessage::SetCapture";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::SetCapture::mode>("mode", Presence::required));
};

template <>
struct Record<ClientMessage::Viewport> {
  static constexpr std::string_view expected = "struct variant ClientMessage::Viewport";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::Viewport::w>("w", Presence::defaulted),
                      field<&ClientMessage::Viewport::h>("h", Presence::defaulted),
                      field<&ClientMessage::Viewport::adaptive>("adaptive", Presence::defaulted),
                      field<&ClientMessage::Viewport::fit>("fit", Presence::defaulted));
};

template <>
struct Record<ClientMessage::FpsCap> {
  static constexpr std::string_view expected = "struct variant ClientMessage::FpsCap";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::FpsCap::fps>("fps", Presence::defaulted));
};

template <>
struct Record<ClientMessage::ReduceMotion> {
  static constexpr std::string_view expected = "struct variant ClientMessage::ReduceMotion";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::ReduceMotion::on>("on", Presence::required));
};

template <>
struct Record<ClientMessage::Visible> {
  static constexpr std::string_view expected = "struct variant ClientMessage::Visible";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::Visible::on>("on", Presence::required));
};

template <>
struct Record<ClientMessage::StreamVisible> {
  static constexpr std::string_view expected = "struct variant ClientMessage::StreamVisible";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::StreamVisible::sid>("sid", Presence::required),
                                                 field<&ClientMessage::StreamVisible::gen>("gen", Presence::required),
                                                 field<&ClientMessage::StreamVisible::on>("on", Presence::required));
};

template <>
struct Record<ClientMessage::SetDisplay> {
  static constexpr std::string_view expected = "struct variant ClientMessage::SetDisplay";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::SetDisplay::id>("id", Presence::required));
};

template <>
struct Record<ClientMessage::SetSource> {
  static constexpr std::string_view expected = "struct variant ClientMessage::SetSource";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::SetSource::kind>("kind", Presence::defaulted),
                                                 field<&ClientMessage::SetSource::id>("id", Presence::defaulted));
};

template <>
struct Record<ClientMessage::StreamAdd> {
  static constexpr std::string_view expected = "struct variant ClientMessage::StreamAdd";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::StreamAdd::op>("op", Presence::defaulted),
                                                 field<&ClientMessage::StreamAdd::kind>("kind", Presence::defaulted),
                                                 field<&ClientMessage::StreamAdd::id>("id", Presence::defaulted));
};

template <>
struct Record<ClientMessage::StreamRemove> {
  static constexpr std::string_view expected = "struct variant ClientMessage::StreamRemove";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::StreamRemove::op>("op", Presence::defaulted),
                                                 field<&ClientMessage::StreamRemove::sid>("sid", Presence::defaulted));
};

template <>
struct Record<ClientMessage::StreamSwap> {
  static constexpr std::string_view expected = "struct variant ClientMessage::StreamSwap";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::StreamSwap::op>("op", Presence::defaulted),
                                                 field<&ClientMessage::StreamSwap::sid>("sid", Presence::defaulted),
                                                 field<&ClientMessage::StreamSwap::kind>("kind", Presence::defaulted),
                                                 field<&ClientMessage::StreamSwap::id>("id", Presence::defaulted));
};

template <>
struct Record<ClientMessage::StreamFocus> {
  static constexpr std::string_view expected = "struct variant ClientMessage::StreamFocus";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::StreamFocus::op>("op", Presence::defaulted),
                                                 field<&ClientMessage::StreamFocus::sid>("sid", Presence::defaulted));
};

template <>
struct Record<ClientMessage::StreamSub> {
  static constexpr std::string_view expected = "struct variant ClientMessage::StreamSub";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::StreamSub::op>("op", Presence::defaulted),
                                                 field<&ClientMessage::StreamSub::sids>("sids", Presence::defaulted));
};

template <>
struct Record<ClientMessage::PrimaryCapture> {
  static constexpr std::string_view expected = "struct variant ClientMessage::PrimaryCapture";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::PrimaryCapture::op>("op", Presence::required),
                      field<&ClientMessage::PrimaryCapture::enabled>("enabled", Presence::required));
};

template <>
struct Record<ClientMessage::SetTargetRect> {
  static constexpr std::string_view expected = "struct variant ClientMessage::SetTargetRect";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::SetTargetRect::x>("x", Presence::required),
                                                 field<&ClientMessage::SetTargetRect::y>("y", Presence::required),
                                                 field<&ClientMessage::SetTargetRect::w>("w", Presence::required),
                                                 field<&ClientMessage::SetTargetRect::h>("h", Presence::required));
};

}  // namespace strict_json::record

namespace tavric_host::input::detail {

template struct KindReader<ClientMessage::SetCapture>;
template struct KindReader<ClientMessage::Viewport>;
template struct KindReader<ClientMessage::FpsCap>;
template struct KindReader<ClientMessage::ReduceMotion>;
template struct KindReader<ClientMessage::Visible>;
template struct KindReader<ClientMessage::StreamVisible>;
template struct KindReader<ClientMessage::SetDisplay>;
template struct KindReader<ClientMessage::SetSource>;
template struct KindReader<ClientMessage::StreamAdd>;
template struct KindReader<ClientMessage::StreamRemove>;
template struct KindReader<ClientMessage::StreamSwap>;
template struct KindReader<ClientMessage::StreamFocus>;
template struct KindReader<ClientMessage::StreamSub>;
template struct KindReader<ClientMessage::PrimaryCapture>;
template struct KindReader<ClientMessage::SetTargetRect>;

}  // namespace tavric_host::input::detail
