// Receipt, probe and presentation messages. The ten receipts share two
// member sets and differ in tag and in the names their errors quote.
#include <string_view>
#include <tuple>

#include "host/viewer_control/input/kind_reader_impl.h"
#include "strict-json/record.h"
#include "strict-json/unexpected.h"

namespace strict_json::record {

template <>
struct Record<native_present::PresentationReport> {
  static constexpr std::string_view expected = "struct variant ClientMessage::NativePresentReport";
  static constexpr bool array_form = false;
  static constexpr auto fields =
      std::make_tuple(field<&native_present::PresentationReport::binding>("binding", Presence::required),
                      field<&native_present::PresentationReport::id>("id", Presence::required),
                      field<&native_present::PresentationReport::rtp_ts>("rtp_ts", Presence::required),
                      field<&native_present::PresentationReport::episode>("episode", Presence::optional),
                      field<&native_present::PresentationReport::unavailable>("unavailable", Presence::defaulted));
};

template <>
struct Record<ClientMessage::ProbeReceipt> {
  static constexpr std::string_view expected = "struct variant ClientMessage::ProbeReceipt";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::ProbeReceipt::sid>("sid", Presence::required),
                      field<&ClientMessage::ProbeReceipt::epoch>("epoch", Presence::required),
                      field<&ClientMessage::ProbeReceipt::id>("id", Presence::required),
                      field<&ClientMessage::ProbeReceipt::seq>("seq", Presence::required),
                      field<&ClientMessage::ProbeReceipt::recv_us>("recv_us", Presence::required));
};

template <>
struct Record<ClientMessage::WtSingleMarkerReceipt> {
  static constexpr std::string_view expected = "struct variant ClientMessage::WtSingleMarkerReceipt";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::WtSingleMarkerReceipt::sid>("sid", Presence::required),
                      field<&ClientMessage::WtSingleMarkerReceipt::epoch>("epoch", Presence::required),
                      field<&ClientMessage::WtSingleMarkerReceipt::id>("id", Presence::required),
                      field<&ClientMessage::WtSingleMarkerReceipt::seq>("seq", Presence::required),
                      field<&ClientMessage::WtSingleMarkerReceipt::recv_us>("recv_us", Presence::required));
};

template <>
struct Record<ClientMessage::WtSingleMediaReceipt> {
  static constexpr std::string_view expected = "struct variant ClientMessage::WtSingleMediaReceipt";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::WtSingleMediaReceipt::sid>("sid", Presence::required),
                      field<&ClientMessage::WtSingleMediaReceipt::epoch>("epoch", Presence::required),
                      field<&ClientMessage::WtSingleMediaReceipt::fid>("fid", Presence::required),
                      field<&ClientMessage::WtSingleMediaReceipt::recv_us>("recv_us", Presence::required));
};

template <>
struct Record<ClientMessage::WtSingleChromaReceipt> {
  static constexpr std::string_view expected = "struct variant ClientMessage::WtSingleChromaReceipt";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::WtSingleChromaReceipt::sid>("sid", Presence::required),
                      field<&ClientMessage::WtSingleChromaReceipt::epoch>("epoch", Presence::required),
                      field<&ClientMessage::WtSingleChromaReceipt::fid>("fid", Presence::required),
                      field<&ClientMessage::WtSingleChromaReceipt::recv_us>("recv_us", Presence::required));
};

template <>
struct Record<ClientMessage::DcProbeReceipt> {
  static constexpr std::string_view expected = "struct variant ClientMessage::DcProbeReceipt";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::DcProbeReceipt::sid>("sid", Presence::required),
                      field<&ClientMessage::DcProbeReceipt::epoch>("epoch", Presence::required),
                      field<&ClientMessage::DcProbeReceipt::id>("id", Presence::required),
                      field<&ClientMessage::DcProbeReceipt::seq>("seq", Presence::required),
                      field<&ClientMessage::DcProbeReceipt::recv_us>("recv_us", Presence::required));
};

template <>
struct Record<ClientMessage::DcMediaReceipt> {
  static constexpr std::string_view expected = "struct variant ClientMessage::DcMediaReceipt";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::DcMediaReceipt::sid>("sid", Presence::required),
                      field<&ClientMessage::DcMediaReceipt::epoch>("epoch", Presence::required),
                      field<&ClientMessage::DcMediaReceipt::fid>("fid", Presence::required),
                      field<&ClientMessage::DcMediaReceipt::recv_us>("recv_us", Presence::required));
};

template <>
struct Record<ClientMessage::DcChromaReceipt> {
  static constexpr std::string_view expected = "struct variant ClientMessage::DcChromaReceipt";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::DcChromaReceipt::sid>("sid", Presence::required),
                      field<&ClientMessage::DcChromaReceipt::epoch>("epoch", Presence::required),
                      field<&ClientMessage::DcChromaReceipt::fid>("fid", Presence::required),
                      field<&ClientMessage::DcChromaReceipt::recv_us>("recv_us", Presence::required));
};

template <>
struct Record<ClientMessage::WtFrameProbeReceipt> {
  static constexpr std::string_view expected = "struct variant ClientMessage::WtFrameProbeReceipt";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::WtFrameProbeReceipt::sid>("sid", Presence::required),
                      field<&ClientMessage::WtFrameProbeReceipt::epoch>("epoch", Presence::required),
                      field<&ClientMessage::WtFrameProbeReceipt::id>("id", Presence::required),
                      field<&ClientMessage::WtFrameProbeReceipt::seq>("seq", Presence::required),
                      field<&ClientMessage::WtFrameProbeReceipt::recv_us>("recv_us", Presence::required));
};

template <>
struct Record<ClientMessage::WtFrameMediaReceipt> {
  static constexpr std::string_view expected = "struct variant ClientMessage::WtFrameMediaReceipt";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::WtFrameMediaReceipt::sid>("sid", Presence::required),
                      field<&ClientMessage::WtFrameMediaReceipt::epoch>("epoch", Presence::required),
                      field<&ClientMessage::WtFrameMediaReceipt::fid>("fid", Presence::required),
                      field<&ClientMessage::WtFrameMediaReceipt::recv_us>("recv_us", Presence::required));
};

template <>
struct Record<ClientMessage::WtFrameChromaReceipt> {
  static constexpr std::string_view expected = "struct variant ClientMessage::WtFrameChromaReceipt";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::WtFrameChromaReceipt::sid>("sid", Presence::required),
                      field<&ClientMessage::WtFrameChromaReceipt::epoch>("epoch", Presence::required),
                      field<&ClientMessage::WtFrameChromaReceipt::fid>("fid", Presence::required),
                      field<&ClientMessage::WtFrameChromaReceipt::recv_us>("recv_us", Presence::required));
};

template <>
struct Record<ClientMessage::NativePresented> {
  static constexpr std::string_view expected = "struct variant ClientMessage::NativePresented";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::NativePresented::rtp_ts>("rtp_ts", Presence::required));
};

template <>
struct Record<ClientMessage::NativePresentReady> {
  static constexpr std::string_view expected = "struct variant ClientMessage::NativePresentReady";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<&ClientMessage::NativePresentReady::version>("version", Presence::required),
                      field<&ClientMessage::NativePresentReady::binding>("binding", Presence::required));
};

}  // namespace strict_json::record

namespace tavric_host::input::detail {

template struct KindReader<ClientMessage::ProbeReceipt>;
template struct KindReader<ClientMessage::WtSingleMarkerReceipt>;
template struct KindReader<ClientMessage::WtSingleMediaReceipt>;
template struct KindReader<ClientMessage::WtSingleChromaReceipt>;
template struct KindReader<ClientMessage::DcProbeReceipt>;
template struct KindReader<ClientMessage::DcMediaReceipt>;
template struct KindReader<ClientMessage::DcChromaReceipt>;
template struct KindReader<ClientMessage::WtFrameProbeReceipt>;
template struct KindReader<ClientMessage::WtFrameMediaReceipt>;
template struct KindReader<ClientMessage::WtFrameChromaReceipt>;
template struct KindReader<ClientMessage::NativePresented>;
template struct KindReader<ClientMessage::NativePresentReady>;
template struct KindReader<ClientMessage::NativePresentReport>;

}  // namespace tavric_host::input::detail
