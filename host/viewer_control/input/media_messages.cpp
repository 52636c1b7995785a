// Media device, host command, web data and support report messages.
#include <string_view>
#include <tuple>

#include "host/viewer_control/input/kind_reader_impl.h"
#include "strict-json/record.h"
#include "strict-json/unexpected.h"

namespace strict_json::record {

// "string or single-key map" naming the video transport.
template <>
struct Read<SupportVideoTransport> {
  static Status read(BufferedValue v, SupportVideoTransport& out) {
    auto index = tavric_host::input::detail::read_unit_variant(v, {"wt", "dc", "rtp"});
    if (!index) return std::unexpected(std::move(index.error()));
    out = static_cast<SupportVideoTransport>(*index + 1);
    return {};
  }
};

template <>
struct Record<ClientMessage::SupportVideo> {
  static constexpr std::string_view expected = "struct variant ClientMessage::SupportVideo";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::SupportVideo::transport>("transport", Presence::required),
                      field<&ClientMessage::SupportVideo::received>("received", Presence::optional),
                      field<&ClientMessage::SupportVideo::decoded>("decoded", Presence::optional),
                      field<&ClientMessage::SupportVideo::painted>("painted", Presence::required),
                      field<&ClientMessage::SupportVideo::decoder_errors>("decoder_errors", Presence::required),
                      field<&ClientMessage::SupportVideo::first_paint_ms>("first_paint_ms", Presence::optional),
                      field<&ClientMessage::SupportVideo::paint_estimated>("paint_estimated", Presence::required),
                      field<&ClientMessage::SupportVideo::visible>("visible", Presence::required));
};

template <>
struct Record<ClientMessage::Audio> {
  static constexpr std::string_view expected = "struct variant ClientMessage::Audio";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::Audio::on>("on", Presence::required),
                                                 field<&ClientMessage::Audio::kbps>("kbps", Presence::defaulted));
};

template <>
struct Record<ClientMessage::MicCapture> {
  static constexpr std::string_view expected = "struct variant ClientMessage::MicCapture";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::MicCapture::on>("on", Presence::required));
};

template <>
struct Record<ClientMessage::CameraCapture> {
  static constexpr std::string_view expected = "struct variant ClientMessage::CameraCapture";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::CameraCapture::on>("on", Presence::required),
                      field<&ClientMessage::CameraCapture::codec>("codec", Presence::defaulted));
};

template <>
struct Record<ClientMessage::HostCmd> {
  static constexpr std::string_view expected = "struct variant ClientMessage::HostCmd";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::HostCmd::cmd>("cmd", Presence::defaulted));
};

template <>
struct Record<ClientMessage::WebData> {
  static constexpr std::string_view expected = "struct variant ClientMessage::WebData";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<&ClientMessage::WebData::id>("id", Presence::required),
                                                 field<&ClientMessage::WebData::method>("method", Presence::required),
                                                 field<&ClientMessage::WebData::target>("target", Presence::required));
};

}  // namespace strict_json::record

namespace tavric_host::input::detail {

template struct KindReader<ClientMessage::SupportVideo>;
template struct KindReader<ClientMessage::Audio>;
template struct KindReader<ClientMessage::MicCapture>;
template struct KindReader<ClientMessage::CameraCapture>;
template struct KindReader<ClientMessage::HostCmd>;
template struct KindReader<ClientMessage::WebData>;

}  // namespace tavric_host::input::detail
