#include "host/viewer_control/control/push_frames.h"

#include "host/viewer_control/control/control_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavric_host::control {
namespace {

std::string body(const FrameBuf& f) { return std::string(frame_body(f)); }

TEST(PushFrames, PrefixIsTheBigEndianLengthOfTheJson) {
  const FrameBuf f = clipboard_frame(std::string(70000, 'x')).value();
  ASSERT_GE(f.size(), 4U);
  const std::uint32_t n = (std::uint32_t{f[0]} << 24) | (std::uint32_t{f[1]} << 16) | (std::uint32_t{f[2]} << 8) | f[3];
  EXPECT_EQ(n, f.size() - 4);
  EXPECT_EQ(n, std::string(R"({"t":"clipboard","text":"")").size() + 70000 + 1);
}

TEST(PushFrames, PayloadsTheLengthPrefixCannotCarryAreRefused) {
  // Sizes only: a payload of 4 GiB + 5 bytes would wrap the prefix to 5.
  struct LengthCase {
    std::uint64_t size;
    std::optional<std::uint32_t> prefix;
  };
  const LengthCase lengths[] = {
      {0, 0u},
      {65537, 65537u},
      {0xFFFF'FFFFull, 0xFFFF'FFFFu},
      {0x1'0000'0000ull, std::nullopt},
      {0x1'0000'0005ull, std::nullopt},
  };
  for (const LengthCase& c : lengths) {
    const auto r = prefixed_length(c.size);
    EXPECT_EQ(r.has_value(), c.prefix.has_value()) << c.size;
    if (r && c.prefix) EXPECT_EQ(*r, *c.prefix) << c.size;
  }
  EXPECT_EQ(prefixed_length(0x1'0000'0000ull).error().text,
            "a frame payload of 4294967296 bytes is longer than its length prefix can carry (at most 4294967295 "
            "bytes)");

  // The clipboard frame against a lowered limit: the text alone may fit and
  // its escaped JSON not.
  struct ClipCase {
    std::string text;
    std::uint64_t max;
    bool framed;
  };
  const ClipCase clips[] = {
      {"abcd", 31, true},       // {"t":"clipboard","text":"abcd"} is 31 bytes
      {"abcd", 30, false},      // refused before the JSON is built
      {"\x01\x01", 39, true},   // two \u0001 escapes: 39 bytes
      {"\x01\x01", 38, false},  // refused once escaped
  };
  for (const ClipCase& c : clips) {
    const auto f = clipboard_frame(c.text, c.max);
    EXPECT_EQ(f.has_value(), c.framed) << c.max;
    if (f) EXPECT_EQ(f->size(), c.max + 4) << c.max;
  }
}

struct StringCase {
  std::string in;
  std::string out;
};

TEST(PushFrames, JsonStringEscapesControlsAndKeepsTheRest) {
  const StringCase cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c\td\ne\x07", R"("a\"b\\c\td\ne\u0007")"},
      {"\r\b\f\x1b", R"("\r\u0008\u000c\u001b")"},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"Gr\xc3\xbc\xc3\x9f \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"Gr\xc3\xbc\xc3\x9f \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      // Bytes that are not UTF-8 would make the whole frame unreadable.
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
      {"cut\xe6\x97", "\"cut\xef\xbf\xbd\xef\xbf\xbd\""},
      {"over\xc0\xaf", "\"over\xef\xbf\xbd\xef\xbf\xbd\""},
      {"surr\xed\xa0\x80", "\"surr\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"", R"("")"},
  };
  for (const StringCase& c : cases) {
    EXPECT_EQ(json_string(c.in), c.out) << c.in;
  }
}

TEST(PushFrames, FixedMessages) {
  EXPECT_EQ(body(auth_ok_frame()), R"({"t":"auth_ok"})");
  EXPECT_EQ(body(auth_ok_frame()).size(), 15U);
  EXPECT_EQ(body(typed_paste_frame()).size(), 19U);
  EXPECT_EQ(body(logout_ok_frame()), R"({"t":"logout_ok"})");
  EXPECT_EQ(body(role_frame(Role::controller, 18446744073709551615ULL)),
            R"({"t":"role","role":"controller","gen":18446744073709551615})");
  EXPECT_EQ(body(role_frame(Role::rider, 0)), R"({"t":"role","role":"rider","gen":0})");
  EXPECT_EQ(body(rumble_frame({.lo = 65535, .hi = 7, .i = 3})), R"({"t":"rumble","i":3,"lo":65535,"hi":7})");
  EXPECT_EQ(body(cursor_frame(12)), R"({"t":"cursor","shape":12})");
  EXPECT_EQ(body(serialize_sources({.current = {SourceKind::window, 42}})),
            R"({"t":"sources","current":{"kind":"window","id":42}})");
}

TEST(PushFrames, LadderCodecsAndFloor) {
  LadderState s{.step = 2,
                .max_step = 9,
                .ceiling = 7,
                .rung_kbps = 4000,
                .top_kbps = 20000,
                .fps_cap = 30,
                .codec = LadderCodec::av1,
                .chroma = true,
                .sharp = false,
                .eco_default = true};
  EXPECT_EQ(body(ladder_frame(s, std::nullopt)),
            R"({"t":"ladder","step":2,"maxStep":9,"rungKbps":4000,"topKbps":20000,"codec":"av1","chroma":true,)"
            R"("ceiling":7,"sharp":false,"floorW":0,"floorH":0,"ecoDefault":true,"fpsCap":30})");
  s.codec = LadderCodec::hevc;
  EXPECT_NE(body(ladder_frame(s, FloorDims{1280, 720})).find(R"("codec":"h265")"), std::string::npos);
  EXPECT_NE(body(ladder_frame(s, FloorDims{1280, 720})).find(R"("floorW":1280,"floorH":720)"), std::string::npos);
  s.codec = LadderCodec::h264;
  EXPECT_NE(body(ladder_frame(s, std::nullopt)).find(R"("codec":"h264")"), std::string::npos);
}

TEST(PushFrames, TextFocusForms) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    TextFocus in;
    std::string out;
  } cases[] = {
      {{}, R"({"t":"textfocus","active":false,"rects":[],"scroll":[]})"},
      {{.rects = {{0.1F, 0.2F, 0.3F, 0.4F}, {0.5F, 12.0F, -0.25F, 0.0F}},
        .focused = Rect{0.1F, 0.2F, 0.3F, 0.4F},
        .active = true},
       R"({"t":"textfocus","active":true,"rects":[[0.1000,0.2000,0.3000,0.4000],[0.5000,12.0000,-0.2500,0.0000]],)"
       R"("scroll":[],"focused":[0.1,0.2,0.3,0.4]})"},
      {{.scroll = {{1, 2, 3, 4}},
        .window = TextFocusWindow{{12.0F, 0.5F, 3e20F, 1.0F}, 77},
        .focused = Rect{1, 2, 3, 4}},
       R"({"t":"textfocus","active":false,"rects":[],"scroll":[[1.0000,2.0000,3.0000,4.0000]],)"
       R"("focused":[1.0,2.0,3.0,4.0],"window":{"id":77,"rect":[12.0,0.5,3e+20,1.0]}})"},
      // A coordinate that is not a number cannot be written as one.
      {{.rects = {{nan, inf, -inf, 1}}, .focused = Rect{nan, 0, 0, -inf}},
       R"({"t":"textfocus","active":false,"rects":[[null,null,null,1.0000]],"scroll":[],"focused":[null,0.0,0.0,null]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(body(textfocus_frame(c.in)), c.out);
  }
}

TEST(PushFrames, WorkspaceSortsRowsAndWritesReasonsOnlyForPausedRows) {
  std::vector<WorkspaceRow> rows = {
      {.sid = 7, .gen = 1, .state = StreamState::failed, .source = {SourceKind::display, 1}, .label = "Main"},
      {.sid = 2,
       .gen = 3,
       .state = StreamState::paused,
       .reason = PauseReason::minimized,
       .source = {SourceKind::window, 900},
       .label = "Say \"hi\""},
      {.sid = 5,
       .gen = 0,
       .state = StreamState::paused,
       .reason = PauseReason::secure_desktop,
       .source = {SourceKind::display, 2},
       .label = "B"},
  };
  EXPECT_EQ(body(workspace_frame(rows)),
            R"({"t":"workspace","streams":[)"
            R"({"sid":2,"gen":3,"state":"paused","reason":"minimized","kind":"window","id":900,"label":"Say \"hi\""},)"
            R"({"sid":5,"gen":0,"state":"paused","reason":"secure-desktop","kind":"display","id":2,"label":"B"},)"
            R"({"sid":7,"gen":1,"state":"failed","kind":"display","id":1,"label":"Main"}]})");
  EXPECT_EQ(body(workspace_frame({})), R"({"t":"workspace","streams":[]})");
}

TEST(PushFrames, CamCapsListsHardwareDecodersInFixedOrder) {
  EXPECT_EQ(body(cam_caps_frame({})), R"({"t":"camcaps","codecs":[]})");
  EXPECT_EQ(body(cam_caps_frame({.av01 = true, .avc1 = true})), R"({"t":"camcaps","codecs":["av01","avc1"]})");
  EXPECT_EQ(body(cam_caps_frame({true, true, true})), R"({"t":"camcaps","codecs":["av01","hvc1","avc1"]})");
  // A host without a virtual microphone says so after the codecs.
  EXPECT_EQ(body(cam_caps_frame({.avc1 = true}, false)), R"({"t":"camcaps","codecs":["avc1"],"mic":false})");
  EXPECT_EQ(body(cam_caps_frame({}, false)), R"({"t":"camcaps","codecs":[],"mic":false})");
}

// Every frame kind over the values that change its bytes (each state and
// reason, each codec, optional members present and absent, floats that are
// whole, tiny, huge, negative zero or not finite, text that needs escaping or
// is not UTF-8), one body a line.
std::vector<std::string> golden_bodies() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<std::string> out;
  const auto add = [&out](const FrameBuf& f) { out.push_back(body(f)); };
  add(auth_ok_frame());
  add(typed_paste_frame());
  add(logout_ok_frame());
  add(role_frame(Role::controller, 3));
  add(role_frame(Role::rider, std::numeric_limits<std::uint64_t>::max()));
  for (const LadderCodec codec : {LadderCodec::h264, LadderCodec::hevc, LadderCodec::av1}) {
    const LadderState s{.step = 1,
                        .max_step = 8,
                        .ceiling = 6,
                        .rung_kbps = 2500,
                        .top_kbps = 24000,
                        .fps_cap = 60,
                        .codec = codec,
                        .chroma = codec == LadderCodec::hevc,
                        .sharp = codec != LadderCodec::av1,
                        .eco_default = codec == LadderCodec::av1};
    add(ladder_frame(s, std::nullopt));
    add(ladder_frame(s, FloorDims{1920, 1080}));
  }
  add(ladder_frame({.step = std::numeric_limits<std::uint64_t>::max(),
                    .max_step = std::numeric_limits<std::uint64_t>::max(),
                    .ceiling = std::numeric_limits<std::uint64_t>::max(),
                    .rung_kbps = std::numeric_limits<std::uint32_t>::max(),
                    .top_kbps = std::numeric_limits<std::uint32_t>::max(),
                    .fps_cap = std::numeric_limits<std::uint32_t>::max()},
                   FloorDims{std::numeric_limits<std::uint32_t>::max(), 0}));
  add(rumble_frame({}));
  add(rumble_frame({.lo = 65535, .hi = 65535, .i = 255}));
  add(textfocus_frame({}));
  add(textfocus_frame({.rects = {{0.1F, 0.2F, 0.3F, 0.4F}, {-0.0F, 1e-7F, 16777216.0F, 3e20F}},
                       .scroll = {{0.00005F, 0.00004F, -0.00005F, 123456.789F}},
                       .window = TextFocusWindow{{-0.0F, 1e-7F, 16777216.0F, 3e20F}, 0},
                       .focused = Rect{0.1F, -1.5F, 1e-45F, std::numeric_limits<float>::max()},
                       .active = true}));
  add(textfocus_frame({.window = TextFocusWindow{{1, 2, 3, 4}, std::numeric_limits<std::uint32_t>::max()}}));
  add(textfocus_frame({.rects = {{nan, inf, -inf, 1}},
                       .scroll = {{-inf, nan, 0, 0}},
                       .window = TextFocusWindow{{nan, inf, -inf, 0}, 5},
                       .focused = Rect{nan, 0, 0, -inf}}));
  add(serialize_sources({.current = {SourceKind::display, 0}}));
  add(serialize_sources({.current = {SourceKind::window, std::numeric_limits<std::uint64_t>::max()}}));
  add(workspace_frame({}));
  std::vector<WorkspaceRow> rows;
  std::uint32_t sid = 40;
  for (const StreamState state :
       {StreamState::starting, StreamState::active, StreamState::failed, StreamState::stopping}) {
    rows.push_back({.sid = sid--, .gen = 1, .state = state, .source = {SourceKind::display, 1}, .label = "Main"});
  }
  for (const PauseReason reason :
       {PauseReason::minimized, PauseReason::not_visible, PauseReason::secure_desktop, PauseReason::capture_paused}) {
    rows.push_back({.sid = sid--,
                    .gen = 2,
                    .state = StreamState::paused,
                    .reason = reason,
                    .source = {SourceKind::window, 900},
                    .label = "Notes"});
  }
  // Equal ids keep their given order.
  rows.push_back({.sid = 7, .gen = 9, .source = {SourceKind::window, 1}, .label = "first of 7"});
  rows.push_back({.sid = 7, .gen = 8, .source = {SourceKind::window, 2}, .label = "second of 7"});
  rows.push_back({.sid = std::numeric_limits<std::uint32_t>::max(),
                  .gen = std::numeric_limits<std::uint32_t>::max(),
                  .source = {SourceKind::display, std::numeric_limits<std::uint64_t>::max()},
                  .label = "q\"\\/\b\f\n\r\t\x01\x7f Gr\xc3\xbc\xc3\x9f bad\xff cut\xe6\x97"});
  add(workspace_frame(rows));
  for (int bits = 0; bits < 8; ++bits) {
    add(cam_caps_frame({.av01 = (bits & 4) != 0, .hvc1 = (bits & 2) != 0, .avc1 = (bits & 1) != 0}));
  }
  add(cursor_frame(0));
  add(cursor_frame(255));
  add(clipboard_frame("").value());
  add(clipboard_frame("say \"hi\"\n\tC:\\temp \x07\b\f\x7f Gr\xc3\xbc\xc3\x9f bad\xc0\xaf").value());
  return out;
}

// The frames' bytes are what the viewer's readers and their fixtures pin:
// any change to them shows here first. On a difference the bodies this build
// writes are left beside the test's temporary files, to compare or adopt.
TEST(PushFrames, EveryFrameKindKeepsItsPinnedBytes) {
  std::string actual;
  for (const std::string& line : golden_bodies()) actual += line + "\n";
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/push_frames.jsonl", std::ios::binary);
  ASSERT_TRUE(in) << "missing testdata/push_frames.jsonl";
  const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (actual != expected) {
    const std::string written = ::testing::TempDir() + "push_frames.jsonl";
    std::ofstream(written, std::ios::binary) << actual;
    std::istringstream want(expected);
    std::istringstream got(actual);
    std::string w;
    std::string g;
    for (int line = 1; std::getline(want, w) && std::getline(got, g); ++line) {
      EXPECT_EQ(g, w) << "line " << line;
    }
    FAIL() << "the frames differ from testdata/push_frames.jsonl; this build's are in " << written;
  }
}

}  // namespace
}  // namespace tavric_host::control
