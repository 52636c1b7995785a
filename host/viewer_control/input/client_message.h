// The messages a viewer sends to the host on the control channel and the
// unreliable feedback lane, decoded from JSON by their tag "t".
//
// `ClientMessage` holds exactly one kind. The kinds are numbered 0 to 72 in
// declaration order (the number is `index()`, and is what the tag matcher
// returns); 72 is `Unknown`, the result for any tag this host does not know.
// A decoded message owns all its data and shares nothing with the input
// bytes. It is moved to whoever acts on it and copied only with `clone()`.
//
// Decoding is in decode.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "host/viewer_control/dictation/action.h"
#include "host/viewer_feedback/dc_outage/request_hole.h"
#include "host/viewer_feedback/native_present/presentation_report.h"

namespace tavric_host::input {

// A position in source-frame pixels, with the frame's size.
struct PointerPosition {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  bool operator==(const PointerPosition&) const = default;
};

// One touch contact; `s` is the phase: 0 starts, 1 moves, 2 ends, 3 cancelled.
struct TouchPoint {
  std::uint32_t id = 0;
  std::uint8_t s = 0;
  double x = 0;
  double y = 0;
  bool operator==(const TouchPoint&) const = default;
};

// The last base frame a viewer decoded and the decoder generation it belongs to.
struct RecoveryReference {
  std::uint32_t dfid = 0;
  std::uint64_t dgen = 0;
  bool operator==(const RecoveryReference&) const = default;
};

// The transport carrying a viewer's video; the number is what support logs record.
enum class SupportVideoTransport : std::uint8_t { Wt = 1, Dc = 2, Rtp = 3 };

// One step on the sign-in screen of a disconnected Windows session.
struct WindowsSignInAction {
  struct Open {
    bool operator==(const Open&) const = default;
  };
  struct Close {
    bool operator==(const Close&) const = default;
  };
  struct Frame {
    bool operator==(const Frame&) const = default;
  };
  // A primary click; 0..65535 spans the picture's width and height.
  struct Click {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const Click&) const = default;
  };
  // One key, as a key value of the UI Events standard.
  struct Key {
    std::string key;
    bool shift = false;
    bool operator==(const Key&) const = default;
  };
  std::variant<Open, Close, Frame, Click, Key> value;
  bool operator==(const WindowsSignInAction&) const = default;
};

class ClientMessage {
 public:
  // 0: "control_ready"
  struct ControlReady {
    std::uint32_t version = 0;
    std::string binding;
    bool operator==(const ControlReady&) const = default;
  };

  // 1: "control_pong"
  struct ControlPong {
    std::string binding;
    std::string id;
    bool operator==(const ControlPong&) const = default;
  };

  // 2: "support_video"
  struct SupportVideo {
    SupportVideoTransport transport = SupportVideoTransport::Wt;
    std::optional<std::uint32_t> received;
    std::optional<std::uint32_t> decoded;
    std::uint32_t painted = 0;
    std::uint32_t decoder_errors = 0;
    std::optional<std::uint32_t> first_paint_ms;
    bool paint_estimated = false;
    bool visible = false;
    bool operator==(const SupportVideo&) const = default;
  };

  // 3: "pmove"
  struct PointerMove {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
    std::uint32_t sid = 0;
    bool operator==(const PointerMove&) const = default;
  };

  // 4: "prel"
  struct PointerMoveRel {
    double dx = 0;
    double dy = 0;
    std::uint32_t sid = 0;
    bool operator==(const PointerMoveRel&) const = default;
  };

  // 5: "pbutton"
  struct PointerButton {
    std::uint32_t b = 0;
    std::uint32_t s = 0;
    std::uint32_t sid = 0;
    bool operator==(const PointerButton&) const = default;
  };

  // 6: "pclick"
  struct PointerClick {
    std::uint32_t b = 0;
    std::uint32_t n = 1;
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
    std::uint32_t sid = 0;
    bool operator==(const PointerClick&) const = default;
  };

  // 7: "paxis"
  struct PointerAxis {
    std::uint32_t axis = 0;
    double v = 0;
    std::uint32_t sid = 0;
    std::optional<PointerPosition> at;
    bool operator==(const PointerAxis&) const = default;
  };

  // 8: "key"
  struct Key {
    std::uint32_t c = 0;
    std::uint32_t s = 0;
    bool operator==(const Key&) const = default;
  };

  // 9: "mods"
  struct Mods {
    std::uint32_t d = 0;
    std::uint32_t l = 0;
    std::uint32_t k = 0;
    std::uint32_t g = 0;
    bool operator==(const Mods&) const = default;
  };

  // 10: "request_chroma_keyframe"
  struct RequestChromaKeyframe {
    std::uint32_t sid = 0;
    std::uint32_t epoch = 0;
    std::string token;
    std::optional<std::uint32_t> seq;
    std::optional<std::string> reason;
    std::optional<std::uint32_t> request_rev;
    bool operator==(const RequestChromaKeyframe&) const = default;
  };

  // 11: "request_keyframe"
  struct RequestKeyframe {
    std::uint32_t sid = 0;
    std::optional<std::uint32_t> epoch;
    std::optional<dc_outage::RequestHole> hole;
    std::optional<RecoveryReference> reference;
    std::optional<std::uint64_t> dgen;
    bool operator==(const RequestKeyframe&) const = default;
  };

  // 12: "claim"
  struct Claim {
    bool operator==(const Claim&) const = default;
  };

  // 13: "set_capture"
  struct SetCapture {
    std::string mode;
    bool operator==(const SetCapture&) const = default;
  };

  // 14: "link_fb"
  struct LinkFeedback {
    std::uint32_t sid = 0;
    std::optional<std::uint32_t> epoch;
    std::uint64_t pts = 0;
    std::uint32_t rfid = 0;
    std::uint64_t rcts = 0;
    std::uint64_t seq = 0;
    std::optional<std::uint32_t> dfid;
    std::optional<std::uint64_t> dcount;
    std::optional<std::uint64_t> dgen;
    bool operator==(const LinkFeedback&) const = default;
  };

  // 15: "dc_repair_clock"
  struct DcRepairClock {
    std::string session;
    std::string clock;
    std::string lane_inc;
    std::uint32_t nonce = 0;
    bool operator==(const DcRepairClock&) const = default;
  };

  // 16: "dc_repair"
  struct DcRepair {
    std::optional<std::uint8_t> chunk_version;
    std::string session;
    std::string clock;
    std::string lane_inc;
    std::uint32_t sid = 0;
    std::uint32_t epoch = 0;
    std::string source_gen;
    std::string wire_gen;
    std::uint32_t seq = 0;
    std::optional<std::uint8_t> whole;
    std::optional<std::uint16_t> count;
    std::optional<std::vector<std::uint16_t>> missing;
    std::uint32_t request = 0;
    bool operator==(const DcRepair&) const = default;
  };

  // 17: "quality_ceiling"
  struct SetQualityCeiling {
    std::uint64_t step = 0;
    bool operator==(const SetQualityCeiling&) const = default;
  };

  // 18: "caps"
  struct Caps {
    bool av1 = false;
    bool hevc = false;
    std::uint32_t max_streams = 0;
    bool multistream = false;
    bool probe_units = false;
    bool wt_frame_probe_units = false;
    bool wt_single_mixed_units = false;
    bool mixed_chroma_receipts = false;
    bool dc_chunk_repair_v1 = false;
    bool dc_chunk_repair_v2 = false;
    bool dc_chunk_repair_whole = false;
    bool dc_outage_holes = false;
    bool operator==(const Caps&) const = default;
  };

  // 19: "chroma_caps"
  struct ChromaCaps {
    std::uint32_t sid = 0;
    std::uint32_t epoch = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::uint64_t offer = 0;
    std::uint64_t rev = 0;
    bool hevc = false;
    bool operator==(const ChromaCaps&) const = default;
  };

  // 20: "probe_receipt"
  struct ProbeReceipt {
    std::uint32_t sid = 0;
    std::uint32_t epoch = 0;
    std::uint32_t id = 0;
    std::uint16_t seq = 0;
    std::uint64_t recv_us = 0;
    bool operator==(const ProbeReceipt&) const = default;
  };

  // 21: "wt_single_marker_receipt"
  struct WtSingleMarkerReceipt {
    std::uint32_t sid = 0;
    std::uint32_t epoch = 0;
    std::uint32_t id = 0;
    std::uint16_t seq = 0;
    std::uint64_t recv_us = 0;
    bool operator==(const WtSingleMarkerReceipt&) const = default;
  };

  // 22: "wt_single_media_receipt"
  struct WtSingleMediaReceipt {
    std::uint32_t sid = 0;
    std::uint32_t epoch = 0;
    std::uint32_t fid = 0;
    std::uint64_t recv_us = 0;
    bool operator==(const WtSingleMediaReceipt&) const = default;
  };

  // 23: "wt_single_chroma_receipt"
  struct WtSingleChromaReceipt {
    std::uint32_t sid = 0;
    std::uint32_t epoch = 0;
    std::uint32_t fid = 0;
    std::uint64_t recv_us = 0;
    bool operator==(const WtSingleChromaReceipt&) const = default;
  };

  // 24: "dc_probe_receipt"
  struct DcProbeReceipt {
    std::uint32_t sid = 0;
    std::uint32_t epoch = 0;
    std::uint32_t id = 0;
    std::uint16_t seq = 0;
    std::uint64_t recv_us = 0;
    bool operator==(const DcProbeReceipt&) const = default;
  };

  // 25: "dc_media_receipt"
  struct DcMediaReceipt {
    std::uint32_t sid = 0;
    std::uint32_t epoch = 0;
    std::uint32_t fid = 0;
    std::uint64_t recv_us = 0;
    bool operator==(const DcMediaReceipt&) const = default;
  };

  // 26: "dc_chroma_receipt"
  struct DcChromaReceipt {
    std::uint32_t sid = 0;
    std::uint32_t epoch = 0;
    std::uint32_t fid = 0;
    std::uint64_t recv_us = 0;
    bool operator==(const DcChromaReceipt&) const = default;
  };

  // 27: "wt_frame_probe_receipt"
  struct WtFrameProbeReceipt {
    std::uint32_t sid = 0;
    std::uint32_t epoch = 0;
    std::uint32_t id = 0;
    std::uint16_t seq = 0;
    std::uint64_t recv_us = 0;
    bool operator==(const WtFrameProbeReceipt&) const = default;
  };

  // 28: "wt_frame_media_receipt"
  struct WtFrameMediaReceipt {
    std::uint32_t sid = 0;
    std::uint32_t epoch = 0;
    std::uint32_t fid = 0;
    std::uint64_t recv_us = 0;
    bool operator==(const WtFrameMediaReceipt&) const = default;
  };

  // 29: "wt_frame_chroma_receipt"
  struct WtFrameChromaReceipt {
    std::uint32_t sid = 0;
    std::uint32_t epoch = 0;
    std::uint32_t fid = 0;
    std::uint64_t recv_us = 0;
    bool operator==(const WtFrameChromaReceipt&) const = default;
  };

  // 30: "native_presented"
  struct NativePresented {
    std::uint32_t rtp_ts = 0;
    bool operator==(const NativePresented&) const = default;
  };

  // 31: "native_present_ready"
  struct NativePresentReady {
    std::uint32_t version = 0;
    std::string binding;
    bool operator==(const NativePresentReady&) const = default;
  };

  // 32: "native_present_report"; the report's members stand beside "t".
  struct NativePresentReport {
    native_present::PresentationReport report;
    bool operator==(const NativePresentReport&) const = default;
  };

  // 33: "viewport"
  struct Viewport {
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    bool adaptive = false;
    bool fit = false;
    bool operator==(const Viewport&) const = default;
  };

  // 34: "hello"
  struct Hello {
    std::string mode;
    std::uint16_t ctu = 0;
    bool caps_pending = false;
    std::optional<std::uint32_t> fps_cap;
    bool operator==(const Hello&) const = default;
  };

  // 35: "probe_result"
  struct ProbeResult {
    std::string mode;
    std::string model;
    double drift = 0;
    bool operator==(const ProbeResult&) const = default;
  };

  // 36: "enh_reset"
  struct EnhReset {
    bool operator==(const EnhReset&) const = default;
  };

  // 37: "clipboard"
  struct Clipboard {
    std::string text;
    bool operator==(const Clipboard&) const = default;
  };

  // 38: "audio"
  struct Audio {
    bool on = false;
    std::uint32_t kbps = 0;
    bool operator==(const Audio&) const = default;
  };

  // 39: "dictation"
  struct Dictation {
    std::uint32_t id = 0;
    dictation::Action action = dictation::Action::Prepare;
    std::string pcm;
    bool operator==(const Dictation&) const = default;
  };

  // 40: "miccap"
  struct MicCapture {
    bool on = false;
    bool operator==(const MicCapture&) const = default;
  };

  // 41: "camcap"
  struct CameraCapture {
    bool on = false;
    std::string codec;
    bool operator==(const CameraCapture&) const = default;
  };

  // 42: "chroma"
  struct Chroma {
    bool on = false;
    bool operator==(const Chroma&) const = default;
  };

  // 43: "fps_cap"
  struct FpsCap {
    std::uint32_t fps = 0;
    bool operator==(const FpsCap&) const = default;
  };

  // 44: "reducemotion"
  struct ReduceMotion {
    bool on = false;
    bool operator==(const ReduceMotion&) const = default;
  };

  // 45: "vis"
  struct Visible {
    bool on = false;
    bool operator==(const Visible&) const = default;
  };

  // 46: "stream_vis"
  struct StreamVisible {
    std::uint32_t sid = 0;
    std::uint32_t gen = 0;
    bool on = false;
    bool operator==(const StreamVisible&) const = default;
  };

  // 47: "ka"
  struct KeepAlive {
    bool operator==(const KeepAlive&) const = default;
  };

  // 48: "logout"
  struct Logout {
    bool operator==(const Logout&) const = default;
  };

  // 49: "hostcmd"
  struct HostCmd {
    std::string cmd;
    bool operator==(const HostCmd&) const = default;
  };

  // 50: "rdp_transfer"
  struct RdpTransfer {
    std::string op;
    std::uint64_t id = 0;
    bool operator==(const RdpTransfer&) const = default;
  };

  // 51: "windows_sign_in"
  struct WindowsSignIn {
    std::uint64_t id = 0;
    WindowsSignInAction action;
    bool operator==(const WindowsSignIn&) const = default;
  };

  // 52: "text"
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };

  // 53: "touch"
  struct Touch {
    std::uint32_t sid = 0;
    double w = 0;
    double h = 0;
    std::vector<TouchPoint> pts;
    bool operator==(const Touch&) const = default;
  };

  // 54: "kbd_layout"
  struct KbdLayout {
    std::string layout;
    std::string variant;
    bool operator==(const KbdLayout&) const = default;
  };

  // 55: "gpad"
  struct Gpad {
    std::uint8_t i = 0;
    std::uint32_t b = 0;
    std::uint8_t lt = 0;
    std::uint8_t rt = 0;
    std::int16_t lx = 0;
    std::int16_t ly = 0;
    std::int16_t rx = 0;
    std::int16_t ry = 0;
    std::uint64_t g = 0;
    bool operator==(const Gpad&) const = default;
  };

  // 56: "gpad_arrive"
  struct GpadArrive {
    std::uint8_t i = 0;
    bool rumble = false;
    std::uint64_t g = 0;
    bool operator==(const GpadArrive&) const = default;
  };

  // 57: "gpad_depart"
  struct GpadDepart {
    std::uint8_t i = 0;
    std::uint64_t g = 0;
    bool operator==(const GpadDepart&) const = default;
  };

  // 58: "xrlog"
  struct XrLog {
    std::string k;
    std::string d;
    bool operator==(const XrLog&) const = default;
  };

  // 59: "refocus"
  struct Refocus {
    std::uint32_t sid = 0;
    std::optional<std::uint32_t> gen;
    bool operator==(const Refocus&) const = default;
  };

  // 60: "window_resize"
  struct WindowResize {
    std::uint32_t sid = 0;
    std::uint32_t gen = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    std::string op;
    bool operator==(const WindowResize&) const = default;
  };

  // 61: "set_display"
  struct SetDisplay {
    std::uint32_t id = 0;
    bool operator==(const SetDisplay&) const = default;
  };

  // 62: "wd"
  struct WebData {
    std::uint32_t id = 0;
    std::string method;
    std::string target;
    bool operator==(const WebData&) const = default;
  };

  // 63: "set_source"
  struct SetSource {
    std::string kind;
    std::uint64_t id = 0;
    bool operator==(const SetSource&) const = default;
  };

  // 64: "stream_add"
  struct StreamAdd {
    std::string op;
    std::string kind;
    std::uint64_t id = 0;
    bool operator==(const StreamAdd&) const = default;
  };

  // 65: "stream_remove"
  struct StreamRemove {
    std::string op;
    std::uint32_t sid = 0;
    bool operator==(const StreamRemove&) const = default;
  };

  // 66: "stream_swap"
  struct StreamSwap {
    std::string op;
    std::uint32_t sid = 0;
    std::string kind;
    std::uint64_t id = 0;
    bool operator==(const StreamSwap&) const = default;
  };

  // 67: "stream_focus"
  struct StreamFocus {
    std::string op;
    std::uint32_t sid = 0;
    bool operator==(const StreamFocus&) const = default;
  };

  // 68: "stream_sub"
  struct StreamSub {
    std::string op;
    std::vector<std::uint32_t> sids;
    bool operator==(const StreamSub&) const = default;
  };

  // 69: "primary_capture"
  struct PrimaryCapture {
    std::string op;
    bool enabled = false;
    bool operator==(const PrimaryCapture&) const = default;
  };

  // 70: "set_target_rect"
  struct SetTargetRect {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
    bool operator==(const SetTargetRect&) const = default;
  };

  // 71: "skew"
  struct Skew {
    std::uint64_t t0 = 0;
    bool operator==(const Skew&) const = default;
  };

  // 72: any other tag; neither the tag nor the members are kept.
  struct Unknown {
    bool operator==(const Unknown&) const = default;
  };

  using Variant =
      std::variant<ControlReady, ControlPong, SupportVideo, PointerMove, PointerMoveRel, PointerButton, PointerClick,
                   PointerAxis, Key, Mods, RequestChromaKeyframe, RequestKeyframe, Claim, SetCapture, LinkFeedback,
                   DcRepairClock, DcRepair, SetQualityCeiling, Caps, ChromaCaps, ProbeReceipt, WtSingleMarkerReceipt,
                   WtSingleMediaReceipt, WtSingleChromaReceipt, DcProbeReceipt, DcMediaReceipt, DcChromaReceipt,
                   WtFrameProbeReceipt, WtFrameMediaReceipt, WtFrameChromaReceipt, NativePresented, NativePresentReady,
                   NativePresentReport, Viewport, Hello, ProbeResult, EnhReset, Clipboard, Audio, Dictation, MicCapture,
                   CameraCapture, Chroma, FpsCap, ReduceMotion, Visible, StreamVisible, KeepAlive, Logout, HostCmd,
                   RdpTransfer, WindowsSignIn, Text, Touch, KbdLayout, Gpad, GpadArrive, GpadDepart, XrLog, Refocus,
                   WindowResize, SetDisplay, WebData, SetSource, StreamAdd, StreamRemove, StreamSwap, StreamFocus,
                   StreamSub, PrimaryCapture, SetTargetRect, Skew, Unknown>;

  static constexpr std::size_t kind_count = std::variant_size_v<Variant>;
  static constexpr std::size_t unknown_index = kind_count - 1;

  // Constrained to the kinds, so moves of a ClientMessage still take the
  // move constructor.
  template <class K>
  requires(std::is_constructible_v<Variant, K&&> &&
           !std::is_same_v<
               std::remove_cvref_t<K>,
               ClientMessage>) explicit ClientMessage(K&& kind)  // NOLINT(bugprone-forwarding-reference-overload)
      : value_(std::in_place_type<std::remove_cvref_t<K>>, std::forward<K>(kind)) {}

  // Moves, the destructor and == are defined in client_message.cpp: each is a
  // visit over all the kinds, which every includer would otherwise compile.
  ClientMessage(ClientMessage&&) noexcept;
  ClientMessage& operator=(ClientMessage&&) noexcept;
  // Copies are explicit: see clone().
  ClientMessage(const ClientMessage&) = delete;
  ClientMessage& operator=(const ClientMessage&) = delete;
  ~ClientMessage();

  // The declaration index of the kind, 0 to 72.
  std::size_t index() const { return value_.index(); }
  // The kind's name, such as "PointerMove".
  std::string_view kind_name() const;

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(value_);
  }
  template <class K>
  const K* get_if() const {
    return std::get_if<K>(&value_);
  }
  template <class K>
  K* get_if() {
    return std::get_if<K>(&value_);
  }
  const Variant& value() const { return value_; }
  Variant& value() { return value_; }

  // An independent deep copy: its own texts, lists and nested records.
  ClientMessage clone() const;

  bool operator==(const ClientMessage& other) const;

 private:
  Variant value_;
};

// The tag text ("t") of each kind but `Unknown`, by declaration index.
inline constexpr std::array<std::string_view, ClientMessage::kind_count - 1> client_message_tags = {
    "control_ready",
    "control_pong",
    "support_video",
    "pmove",
    "prel",
    "pbutton",
    "pclick",
    "paxis",
    "key",
    "mods",
    "request_chroma_keyframe",
    "request_keyframe",
    "claim",
    "set_capture",
    "link_fb",
    "dc_repair_clock",
    "dc_repair",
    "quality_ceiling",
    "caps",
    "chroma_caps",
    "probe_receipt",
    "wt_single_marker_receipt",
    "wt_single_media_receipt",
    "wt_single_chroma_receipt",
    "dc_probe_receipt",
    "dc_media_receipt",
    "dc_chroma_receipt",
    "wt_frame_probe_receipt",
    "wt_frame_media_receipt",
    "wt_frame_chroma_receipt",
    "native_presented",
    "native_present_ready",
    "native_present_report",
    "viewport",
    "hello",
    "probe_result",
    "enh_reset",
    "clipboard",
    "audio",
    "dictation",
    "miccap",
    "camcap",
    "chroma",
    "fps_cap",
    "reducemotion",
    "vis",
    "stream_vis",
    "ka",
    "logout",
    "hostcmd",
    "rdp_transfer",
    "windows_sign_in",
    "text",
    "touch",
    "kbd_layout",
    "gpad",
    "gpad_arrive",
    "gpad_depart",
    "xrlog",
    "refocus",
    "window_resize",
    "set_display",
    "wd",
    "set_source",
    "stream_add",
    "stream_remove",
    "stream_swap",
    "stream_focus",
    "stream_sub",
    "primary_capture",
    "set_target_rect",
    "skew"};

// The kind names, by declaration index.
inline constexpr std::array<std::string_view, ClientMessage::kind_count> client_message_kind_names = {
    "ControlReady",
    "ControlPong",
    "SupportVideo",
    "PointerMove",
    "PointerMoveRel",
    "PointerButton",
    "PointerClick",
    "PointerAxis",
    "Key",
    "Mods",
    "RequestChromaKeyframe",
    "RequestKeyframe",
    "Claim",
    "SetCapture",
    "LinkFeedback",
    "DcRepairClock",
    "DcRepair",
    "SetQualityCeiling",
    "Caps",
    "ChromaCaps",
    "ProbeReceipt",
    "WtSingleMarkerReceipt",
    "WtSingleMediaReceipt",
    "WtSingleChromaReceipt",
    "DcProbeReceipt",
    "DcMediaReceipt",
    "DcChromaReceipt",
    "WtFrameProbeReceipt",
    "WtFrameMediaReceipt",
    "WtFrameChromaReceipt",
    "NativePresented",
    "NativePresentReady",
    "NativePresentReport",
    "Viewport",
    "Hello",
    "ProbeResult",
    "EnhReset",
    "Clipboard",
    "Audio",
    "Dictation",
    "MicCapture",
    "CameraCapture",
    "Chroma",
    "FpsCap",
    "ReduceMotion",
    "Visible",
    "StreamVisible",
    "KeepAlive",
    "Logout",
    "HostCmd",
    "RdpTransfer",
    "WindowsSignIn",
    "Text",
    "Touch",
    "KbdLayout",
    "Gpad",
    "GpadArrive",
    "GpadDepart",
    "XrLog",
    "Refocus",
    "WindowResize",
    "SetDisplay",
    "WebData",
    "SetSource",
    "StreamAdd",
    "StreamRemove",
    "StreamSwap",
    "StreamFocus",
    "StreamSub",
    "PrimaryCapture",
    "SetTargetRect",
    "Skew",
    "Unknown"};

}  // namespace tavric_host::input
