/*
 * Generates valid and broken JSON messages from a table of kinds and checks what
 * decode_client_message makes of each. An entry in the table gives a tag, the kind's name and its
 * members with their types and presence rules; matrix turns it into cases, each pairing a JSON
 * text with the expected kind name or the exact error message. every_case joins the cases of all
 * entries. One test checks every outcome, the other checks that the accepted texts reach every
 * tagged kind, so a new kind needs its own entry here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/viewer_control/input/decode.h"

namespace tavric_host::input {
namespace {

// One decoder input with the single result it must give; matrix builds these and expect_outcome
// checks them.
struct Case {
  std::string json;
  std::string outcome;  // the kind's name, or the error message
};

// Decodes one case and compares the result with its outcome. The ASSERT macros return from this
// helper only, so a failed case doesn't keep the caller's loop from trying the remaining ones.
void expect_outcome(const Case& c) {
  auto r = decode_client_message(c.json);
  // One string field serves both results: kind names such as PointerMove hold no space, while the
  // expected error messages all do, as in "missing field `x`". An expected message of a single
  // word would be taken for a kind name.
  bool is_kind = c.outcome.find(' ') == std::string_view::npos;
  if (is_kind) {
    ASSERT_TRUE(r) << c.json << "\n  " << r.error().to_string();
    EXPECT_EQ(r->kind_name(), c.outcome) << c.json;
  } else {
    ASSERT_FALSE(r) << c.json << "\n  decoded as " << r->kind_name();
    EXPECT_EQ(r.error().message(), c.outcome) << c.json;
    // A Data error means the text was well-formed JSON whose content didn't fit the message, so a
    // case that fails for broken syntax doesn't pass here.
    EXPECT_EQ(r.error().category(), strict_json::error::Category::Data) << c.json;
  }
}

// A member's JSON type: a valid sample, the type a wrong value is told it
// expected, the sample's array form where it differs, the wrong value (a map
// for booleans, `true` for the rest) and the first integer above its range.
struct JsonType {
  // Raw JSON text, pasted into messages as it stands; a string sample therefore carries its own
  // quotation marks.
  std::string_view sample;
  std::string_view expected;
  // Empty when the sample is the same in both forms; matrix then falls back to the sample.
  std::string_view positional = {};
  // Must be either true or {}, the two values matrix knows how to describe in the expected
  // message.
  std::string_view wrong = "true";
  // Empty leaves the member out of the range cases. Where it is set, -1 is tried as well, so it
  // belongs on unsigned types only.
  std::string_view too_big = {};
};

// The smallest value that no longer fits: 8 bits end at 255, so 256 must be refused.
constexpr JsonType u8{"7", "u8", {}, "true", "256"};
// The sample 300 is above 255, so a member read as u8 by mistake would refuse it.
constexpr JsonType u16{"300", "u16", {}, "true", "65536"};
// In the same way, 70000 is above 65535 and exposes a member read as u16.
constexpr JsonType u32{"70000", "u32", {}, "true", "4294967296"};
// The sample is above 4294967295, so it exposes a member read as u32. With no upper bound given,
// this type gets no range cases.
constexpr JsonType u64{"5000000000", "u64"};
constexpr JsonType usize{"3", "usize"};
// A negative sample shows that the member is read as a signed number.
constexpr JsonType i16{"-5", "i16"};
constexpr JsonType f64{"1.5", "f64"};
// Since true is a valid value here, the wrong value has to be an object, which the decoder reports
// as a map.
constexpr JsonType boolean{"true", "a boolean", {}, "{}"};
constexpr JsonType text{R"("a")", "a string"};
constexpr JsonType u16_list{"[1,2]", "a sequence"};
// The alternative may be written as a name or as an object with that name as its member, hence an
// expected type that names both.
constexpr JsonType transport{R"("rtp")", "string or map"};
constexpr JsonType media_kind{R"("audio")", "string or map"};
// The array form drops the member names, so the values must stand in the order x, y, w, h.
constexpr JsonType position{R"({"x":1,"y":2,"w":3,"h":4})", "struct PointerPosition", "[1,2,3,4]"};
constexpr JsonType reference{R"({"dfid":40,"dgen":7})", "struct RecoveryReference", "[40,7]"};
// Five of the members are numbers written as strings and only seq is a bare number; the array form
// keeps that difference.
constexpr JsonType hole{R"({"session":"1","clock":"2","lane_inc":"3","source_gen":"4","wire_gen":"5","seq":6})",
                        "struct RequestHole", R"(["1","2","3","4","5",6])"};
// The list is an array in both forms; what changes is each point inside it, from an object to the
// values id, s, x, y.
constexpr JsonType touch_points{R"([{"id":1,"s":0,"x":1.5,"y":2}])", "a sequence", "[[1,0,1.5,2]]"};
// In the array form the value of op comes first and selects the action, as the tag does for a
// whole message.
constexpr JsonType sign_in_action{R"({"op":"click","x":1,"y":2})", "internally tagged enum WindowsSignInAction",
                                  R"(["click",1,2])"};

// required: must be present; defaulted: may be absent, null is a wrong type;
// nullable: may be absent or null.
enum class Presence { required, defaulted, nullable };
// Short names that keep the table rows readable; required needs none because it is the default of
// Member.
constexpr Presence defaulted = Presence::defaulted;
constexpr Presence nullable = Presence::nullable;

// One member of a kind as the table describes it: its name in the JSON, a JsonType with samples
// and errors, and whether it may be absent or null.
struct Member {
  std::string_view name;
  JsonType type;
  Presence presence = Presence::required;
};

constexpr bool kObjectOnly = false;  // the kind has no array form

// One row of the table, from which matrix derives all the cases of a kind.
struct Kind {
  std::string_view tag;
  // Has to match kind_name() exactly; it is also the name that error messages give after
  // ClientMessage::.
  std::string_view name;
  // The order matters: array texts are built from it, and the number of members appears in the
  // length errors.
  std::vector<Member> members;  // in declaration order
  bool array_form = true;
};

// Every kind of control message with its members.
const std::vector<Kind> kinds = {
    {"control_ready", "ControlReady", {{"version", u32}, {"binding", text}}},
    {"control_pong", "ControlPong", {{"binding", text}, {"id", text}}},
    {"support_video",
     "SupportVideo",
     {{"transport", transport},
      {"received", u32, nullable},
      {"decoded", u32, nullable},
      {"painted", u32},
      {"decoder_errors", u32},
      {"first_paint_ms", u32, nullable},
      {"paint_estimated", boolean},
      {"visible", boolean}}},
    {"pmove", "PointerMove", {{"x", f64}, {"y", f64}, {"w", f64}, {"h", f64}, {"sid", u32, defaulted}}},
    {"prel", "PointerMoveRel", {{"dx", f64}, {"dy", f64}, {"sid", u32, defaulted}}},
    {"pbutton", "PointerButton", {{"b", u32}, {"s", u32}, {"sid", u32, defaulted}}},
    {"pclick",
     "PointerClick",
     {{"b", u32, defaulted},
      {"n", u32, defaulted},
      {"x", f64},
      {"y", f64},
      {"w", f64},
      {"h", f64},
      {"sid", u32, defaulted}}},
    {"paxis", "PointerAxis", {{"axis", u32}, {"v", f64}, {"sid", u32, defaulted}, {"at", position, nullable}}},
    {"key", "Key", {{"c", u32}, {"s", u32}}},
    {"mods", "Mods", {{"d", u32}, {"l", u32, defaulted}, {"k", u32, defaulted}, {"g", u32, defaulted}}},
    {"request_chroma_keyframe",
     "RequestChromaKeyframe",
     {{"sid", u32},
      {"epoch", u32},
      {"token", text},
      {"seq", u32, nullable},
      {"reason", text, nullable},
      {"request_rev", u32, nullable}}},
    {"request_keyframe",
     "RequestKeyframe",
     {{"sid", u32, defaulted},
      {"epoch", u32, nullable},
      {"hole", hole, nullable},
      {"reference", reference, nullable},
      {"dgen", u64, nullable}}},
    {"claim", "Claim", {}},
    {"set_capture", "SetCapture", {{"mode", text}}},
    {"link_fb",
     "LinkFeedback",
     {{"sid", u32, defaulted},
      {"epoch", u32, nullable},
      {"pts", u64, defaulted},
      {"rfid", u32, defaulted},
      {"rcts", u64, defaulted},
      {"seq", u64, defaulted},
      {"dfid", u32, nullable},
      {"dcount", u64, nullable},
      {"dgen", u64, nullable}}},
    {"dc_repair_clock", "DcRepairClock", {{"session", text}, {"clock", text}, {"lane_inc", text}, {"nonce", u32}}},
    {"dc_repair",
     "DcRepair",
     {{"chunk_version", u8, nullable},
      {"session", text},
      {"clock", text},
      {"lane_inc", text},
      {"sid", u32},
      {"epoch", u32},
      {"source_gen", text},
      {"wire_gen", text},
      {"seq", u32},
      {"whole", u8, nullable},
      {"count", u16, nullable},
      {"missing", u16_list, nullable},
      {"request", u32}}},
    {"quality_ceiling", "SetQualityCeiling", {{"step", usize, defaulted}}},
    {"caps",
     "Caps",
     {{"av1", boolean, defaulted},
      {"hevc", boolean, defaulted},
      {"max_streams", u32, defaulted},
      {"multistream", boolean, defaulted},
      {"probe_units", boolean, defaulted},
      {"wt_frame_probe_units", boolean, defaulted},
      {"wt_single_mixed_units", boolean, defaulted},
      {"mixed_chroma_receipts", boolean, defaulted},
      {"dc_chunk_repair_v1", boolean, defaulted},
      {"dc_chunk_repair_v2", boolean, defaulted},
      {"dc_chunk_repair_whole", boolean, defaulted},
      {"dc_outage_holes", boolean, defaulted}}},
    {"chroma_caps",
     "ChromaCaps",
     {{"sid", u32}, {"epoch", u32}, {"w", u32}, {"h", u32}, {"offer", u64}, {"rev", u64}, {"hevc", boolean}}},
    {"probe_receipt", "ProbeReceipt", {{"sid", u32}, {"epoch", u32}, {"id", u32}, {"seq", u16}, {"recv_us", u64}}},
    {"wt_single_marker_receipt",
     "WtSingleMarkerReceipt",
     {{"sid", u32}, {"epoch", u32}, {"id", u32}, {"seq", u16}, {"recv_us", u64}}},
    {"wt_single_media_receipt", "WtSingleMediaReceipt", {{"sid", u32}, {"epoch", u32}, {"fid", u32}, {"recv_us", u64}}},
    {"wt_single_chroma_receipt",
     "WtSingleChromaReceipt",
     {{"sid", u32}, {"epoch", u32}, {"fid", u32}, {"recv_us", u64}}},
    {"dc_probe_receipt", "DcProbeReceipt", {{"sid", u32}, {"epoch", u32}, {"id", u32}, {"seq", u16}, {"recv_us", u64}}},
    {"dc_media_receipt", "DcMediaReceipt", {{"sid", u32}, {"epoch", u32}, {"fid", u32}, {"recv_us", u64}}},
    {"dc_chroma_receipt", "DcChromaReceipt", {{"sid", u32}, {"epoch", u32}, {"fid", u32}, {"recv_us", u64}}},
    {"wt_frame_probe_receipt",
     "WtFrameProbeReceipt",
     {{"sid", u32}, {"epoch", u32}, {"id", u32}, {"seq", u16}, {"recv_us", u64}}},
    {"wt_frame_media_receipt", "WtFrameMediaReceipt", {{"sid", u32}, {"epoch", u32}, {"fid", u32}, {"recv_us", u64}}},
    {"wt_frame_chroma_receipt", "WtFrameChromaReceipt", {{"sid", u32}, {"epoch", u32}, {"fid", u32}, {"recv_us", u64}}},
    {"native_presented", "NativePresented", {{"rtp_ts", u32}}},
    {"native_present_ready", "NativePresentReady", {{"version", u32}, {"binding", text}}},
    {"native_present_report",
     "NativePresentReport",
     {{"binding", text},
      {"id", text},
      {"rtp_ts", u32},
      {"episode", text, nullable},
      {"unavailable", boolean, defaulted}},
     kObjectOnly},
    {"viewport",
     "Viewport",
     {{"w", u32, defaulted}, {"h", u32, defaulted}, {"adaptive", boolean, defaulted}, {"fit", boolean, defaulted}}},
    {"hello",
     "Hello",
     {{"mode", text, defaulted},
      {"ctu", u16, defaulted},
      {"caps_pending", boolean, defaulted},
      {"fps_cap", u32, nullable}}},
    {"probe_result", "ProbeResult", {{"mode", text, defaulted}, {"model", text, defaulted}, {"drift", f64, defaulted}}},
    {"enh_reset", "EnhReset", {}},
    {"clipboard", "Clipboard", {{"text", text}}},
    {"audio", "Audio", {{"on", boolean}, {"kbps", u32, defaulted}}},
    {"dictation", "Dictation", {{"id", u32}, {"action", media_kind}, {"pcm", text, defaulted}}},
    {"miccap", "MicCapture", {{"on", boolean}}},
    {"camcap", "CameraCapture", {{"on", boolean}, {"codec", text, defaulted}}},
    {"chroma", "Chroma", {{"on", boolean}}},
    {"fps_cap", "FpsCap", {{"fps", u32, defaulted}}},
    {"reducemotion", "ReduceMotion", {{"on", boolean}}},
    {"vis", "Visible", {{"on", boolean}}},
    {"stream_vis", "StreamVisible", {{"sid", u32}, {"gen", u32}, {"on", boolean}}},
    {"ka", "KeepAlive", {}},
    {"logout", "Logout", {}},
    {"hostcmd", "HostCmd", {{"cmd", text, defaulted}}},
    {"rdp_transfer", "RdpTransfer", {{"op", text}, {"id", u64}}},
    {"windows_sign_in", "WindowsSignIn", {{"id", u64}, {"action", sign_in_action}}},
    {"text", "Text", {{"text", text}}},
    {"touch", "Touch", {{"sid", u32, defaulted}, {"w", f64}, {"h", f64}, {"pts", touch_points}}},
    {"kbd_layout", "KbdLayout", {{"layout", text}, {"variant", text, defaulted}}},
    {"gpad",
     "Gpad",
     {{"i", u8, defaulted},
      {"b", u32, defaulted},
      {"lt", u8, defaulted},
      {"rt", u8, defaulted},
      {"lx", i16, defaulted},
      {"ly", i16, defaulted},
      {"rx", i16, defaulted},
      {"ry", i16, defaulted},
      {"g", u64, defaulted}}},
    {"gpad_arrive", "GpadArrive", {{"i", u8, defaulted}, {"rumble", boolean, defaulted}, {"g", u64, defaulted}}},
    {"gpad_depart", "GpadDepart", {{"i", u8, defaulted}, {"g", u64, defaulted}}},
    {"xrlog", "XrLog", {{"k", text, defaulted}, {"d", text, defaulted}}},
    {"refocus", "Refocus", {{"sid", u32, defaulted}, {"gen", u32, nullable}}},
    {"window_resize", "WindowResize", {{"sid", u32}, {"gen", u32}, {"w", u32}, {"h", u32}, {"op", text}}},
    {"set_display", "SetDisplay", {{"id", u32}}},
    {"wd", "WebData", {{"id", u32}, {"method", text}, {"target", text}}},
    {"set_source", "SetSource", {{"kind", text, defaulted}, {"id", u64, defaulted}}},
    {"stream_add", "StreamAdd", {{"op", text, defaulted}, {"kind", text, defaulted}, {"id", u64, defaulted}}},
    {"stream_remove", "StreamRemove", {{"op", text, defaulted}, {"sid", u32, defaulted}}},
    {"stream_swap",
     "StreamSwap",
     {{"op", text, defaulted}, {"sid", u32, defaulted}, {"kind", text, defaulted}, {"id", u64, defaulted}}},
    {"stream_focus", "StreamFocus", {{"op", text, defaulted}, {"sid", u32, defaulted}}},
    {"stream_sub", "StreamSub", {{"op", text, defaulted}, {"sids", u16_list, defaulted}}},
    {"primary_capture", "PrimaryCapture", {{"op", text}, {"enabled", boolean}}},
    {"set_target_rect", "SetTargetRect", {{"x", f64}, {"y", f64}, {"w", f64}, {"h", f64}}},
    {"skew", "Skew", {{"t0", u64, defaulted}}},
};

using Members = std::vector<std::pair<std::string_view, std::string_view>>;

// Puts the tag first and then the members in the given order, with values pasted unquoted. For tag
// key and members c=30, s=1 the text is {"t":"key","c":30,"s":1}. Repeated names are kept, which
// the duplicate case relies on.
std::string object_text(std::string_view tag, const Members& members) {
  std::string out = "{\"t\":\"" + std::string(tag) + "\"";
  for (const auto& [name, value] : members) out += ",\"" + std::string(name) + "\":" + std::string(value);
  return out + "}";
}

// Writes the tag and then bare values, so their position alone says which member they are: tag key
// with 30 and 1 gives ["key",30,1].
std::string array_text(std::string_view tag, const std::vector<std::string_view>& values) {
  std::string out = "[\"" + std::string(tag) + "\"";
  for (std::string_view v : values) out += "," + std::string(v);
  return out + "]";
}

// The decoder's messages use the singular for one, so a kind with a single member expects "1
// element".
std::string elements(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

// For one kind: the object form (all members, required members only, reversed
// order, an undeclared member), the array form (exact, one too many, one too
// few), the first required member missing, the first member twice, a wrong
// type for each of the first three members, the first bounded integer just
// outside its range, and null for the first defaulted and the first nullable
// member.
std::vector<Case> matrix(const Kind& k) {
  const std::string ok(k.name);
  std::vector<Case> out;
  // Without members there is nothing to omit, repeat or mistype, so four cases cover the kind. The
  // tag isn't counted in the length: one value after it is already "invalid length 1".
  if (k.members.empty()) {
    return {{object_text(k.tag, {}), ok},
            {array_text(k.tag, {}), ok},
            {object_text(k.tag, {{"x", R"([1,{"y":null}])"}}), ok},
            {array_text(k.tag, {"1"}), "invalid length 1, expected 0 elements in sequence"}};
  }
  Members all;
  Members required;
  std::vector<std::string_view> positional;
  for (const Member& m : k.members) {
    all.emplace_back(m.name, m.type.sample);
    if (m.presence == Presence::required) required.emplace_back(m.name, m.type.sample);
    // Only the array form of the whole message uses the array form of nested values; object texts
    // keep the plain sample.
    positional.push_back(m.type.positional.empty() ? m.type.sample : m.type.positional);
  }
  // Builds the object with every member valid except the named one, which gets the given value. As
  // nothing else is wrong, the error can only come from that member.
  auto all_but = [&](std::string_view name, std::string_view value) {
    Members changed = all;
    for (auto& [n, v] : changed) {
      if (n == name) v = value;
    }
    return object_text(k.tag, changed);
  };

  out.push_back({object_text(k.tag, all), ok});
  out.push_back({object_text(k.tag, required), ok});
  // Only the members are reversed; object_text still writes the tag first.
  out.push_back({object_text(k.tag, Members(all.rbegin(), all.rend())), ok});
  Members extra = required;
  // The undeclared value is nested, so the decoder has to skip a whole structure, not just one
  // token.
  extra.emplace_back("zz_extra", R"([1,{"a":null}])");
  out.push_back({object_text(k.tag, extra), ok});

  const std::size_t n = k.members.size();
  if (!k.array_form) {
    // All values are valid, so what is refused is the array form itself.
    out.push_back(
        {array_text(k.tag, positional), "invalid type: sequence, expected struct variant ClientMessage::" + ok});
  } else {
    out.push_back({array_text(k.tag, positional), ok});
    std::vector<std::string_view> longer = positional;
    longer.push_back("0");
    // For key, with 2 members, three values give "invalid length 3, expected 2 elements in
    // sequence".
    out.push_back({array_text(k.tag, longer),
                   "invalid length " + std::to_string(n + 1) + ", expected " + elements(n) + " in sequence"});
    // For pclick the last required member is h, the sixth of 7, so least is 6 and only the
    // trailing sid may be left off. Members b and n can't be, although they have defaults, because
    // a later value is required.
    std::size_t least = 0;  // the array form may stop after the last required member
    for (std::size_t i = 0; i < n; ++i) {
      if (k.members[i].presence == Presence::required) least = i + 1;
    }
    // With no required member the tag alone is a complete message, as in ["viewport"], and there
    // is no shorter array to refuse.
    if (least == 0) {
      out.push_back({array_text(k.tag, {}), ok});
    } else {
      // Stops one value before the last required member. For pclick that is five values and the
      // message "invalid length 5, expected struct variant ClientMessage::PointerClick with 7
      // elements"; this wording differs from the one for too many values.
      out.push_back({array_text(k.tag, {positional.begin(), positional.begin() + (least - 1)}),
                     "invalid length " + std::to_string(least - 1) + ", expected struct variant ClientMessage::" + ok +
                         " with " + elements(n)});
    }
  }

  if (!required.empty()) {
    // The first required member is dropped and the others stay, so the error has to name exactly
    // that one.
    out.push_back({object_text(k.tag, Members(required.begin() + 1, required.end())),
                   "missing field `" + std::string(required.front().first) + "`"});
  }
  Members twice = all;
  // The copy goes in front of a complete list, so the same name comes twice in a row with a valid
  // value both times; only the repetition is wrong.
  twice.insert(twice.begin(), all.front());
  out.push_back({object_text(k.tag, twice), "duplicate field `" + std::string(all.front().first) + "`"});
  // A kind may have fewer than three members, so the limit is the smaller of the two.
  for (std::size_t i = 0; i < std::min<std::size_t>(3, n); ++i) {
    const Member& m = k.members[i];
    // Names the wrong value the way the decoder does: {} is a "map", and true becomes "boolean
    // `true`".
    const std::string what = m.type.wrong == "{}" ? "map" : "boolean `" + std::string(m.type.wrong) + "`";
    out.push_back(
        {all_but(m.name, m.type.wrong), "invalid type: " + what + ", expected " + std::string(m.type.expected)});
  }
  // Takes the first member with an upper bound; kinds without one, such as skew, skip the range
  // cases.
  const auto bounded =
      std::find_if(k.members.begin(), k.members.end(), [](const Member& m) { return !m.type.too_big.empty(); });
  if (bounded != k.members.end()) {
    // Both ends are tried: a u32 member gets 4294967296 and -1. Either one is an integer, so the
    // error speaks of an invalid value and not of an invalid type.
    for (std::string_view v : {bounded->type.too_big, std::string_view("-1")}) {
      out.push_back({all_but(bounded->name, v), "invalid value: integer `" + std::string(v) + "`, expected " +
                                                    std::string(bounded->type.expected)});
    }
  }
  // Finds the first member with the given presence, or the end of the list if the kind has none,
  // which both callers check before using it.
  const auto first = [&](Presence p) {
    return std::find_if(k.members.begin(), k.members.end(), [p](const Member& m) { return m.presence == p; });
  };
  if (auto m = first(Presence::defaulted); m != k.members.end()) {
    // A default replaces an absent member only; a null that is written out is still a value of the
    // wrong type.
    out.push_back({all_but(m->name, "null"), "invalid type: null, expected " + std::string(m->type.expected)});
  }
  // Here null is accepted, and the message decodes to the same kind as without the member.
  if (auto m = first(Presence::nullable); m != k.members.end()) out.push_back({all_but(m->name, "null"), ok});
  return out;
}

std::vector<Case> every_case() {
  std::vector<Case> out;
  for (const Kind& k : kinds) {
    // The loop takes the cases by mutable reference so that their strings can be moved out of the
    // temporary list.
    for (Case& c : matrix(k)) out.push_back(std::move(c));
  }
  return out;
}

TEST(MessageKinds, EveryKindInBothFormsAndItsMemberRules) {
  for (const auto& c : every_case()) expect_outcome(c);
}

TEST(MessageKinds, TheTableCoversEveryTag) {
  // One kind has no tag and can't be reached from JSON, so there is one flag fewer than there are
  // kinds.
  std::vector<bool> seen(ClientMessage::kind_count - 1);
  for (const auto& c : every_case()) {
    auto r = decode_client_message(c.json);
    // Cases that are meant to fail give no message and are passed over; the index check keeps the
    // access within the flags.
    if (r && r->index() < seen.size()) seen[r->index()] = true;
  }
  // A flag still unset means that no accepted text produced that kind; the failure names its tag,
  // which shows the entry to add to the table.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << client_message_tags[i];
}

}  // namespace
}  // namespace tavric_host::input
