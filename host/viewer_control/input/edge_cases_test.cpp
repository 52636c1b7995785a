#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "host/viewer_control/input/decode.h"

namespace tavric_host::input {
namespace {

struct Case {
  std::string_view json;
  std::string_view outcome;  // the kind's name, or the error message
};

void expect_outcomes(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = decode_client_message(c.json);
    if (c.outcome.find(' ') == std::string_view::npos) {
      ASSERT_TRUE(r) << c.json << "\n  " << r.error().to_string();
      EXPECT_EQ(r->kind_name(), c.outcome) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json << "\n  decoded as " << r->kind_name();
      EXPECT_EQ(r.error().message(), c.outcome) << c.json;
    }
  }
}

constexpr std::string_view long_array_5_4 = "invalid length 5, expected 4 elements in sequence";

TEST(EdgeCases, SessionHandshakeAndLiveness) {
  expect_outcomes({
      {R"({"t":"control_ready","version":1,"binding":"b"})", "ControlReady"},
      {R"({"t":"control_ready","version":1})", "missing field `binding`"},
      {R"({"t":"control_ready","version":1.0,"binding":"b"})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"t":"control_ready","version":-1,"binding":"b"})", "invalid value: integer `-1`, expected u32"},
      {R"(["control_ready",1,"b"])", "ControlReady"},
      {R"(["control_ready",1,"b",3])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"t":"control_pong","binding":"b","id":"42"})", "ControlPong"},
      {R"({"t":"control_pong","binding":"b","id":42})", "invalid type: integer `42`, expected a string"},
      {R"({"t":"hello"})", "Hello"},
      {R"({"t":"hello","fps_cap":null})", "Hello"},
      {R"({"t":"hello","ctu":null})", "invalid type: null, expected u16"},
      {R"({"t":"hello","mode":"b3","caps_pending":true,"fps_cap":30})", "Hello"},
      {R"(["hello"])", "Hello"},
      {R"(["caps"])", "Caps"},
      {R"(["hello","b3",0,true,30,1])", long_array_5_4},
      {R"({"t":"caps","av1":true,"hevc":false,"multistream":true,"max_streams":3})", "Caps"},
      {R"({"t":"caps","av1":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"caps","max_streams":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"chroma_caps","sid":0,"epoch":2,"w":1920,"h":1080,"offer":5,"rev":1,"hevc":true})", "ChromaCaps"},
      {R"({"t":"chroma_caps","epoch":2,"w":1920,"h":1080,"offer":5,"hevc":true})", "missing field `sid`"},
      {R"({"t":"chroma_caps","sid":0,"epoch":2,"w":1,"h":1,"offer":18446744073709551615,"rev":1,"hevc":true})",
       "ChromaCaps"},
      {R"(["chroma_caps",0,2,1920])",
       "invalid length 3, expected struct variant ClientMessage::ChromaCaps with 7 elements"},
      {R"({"t":"claim","x":1})", "Claim"},
      {R"({"t":"ka"})", "KeepAlive"},
      {R"({"t":"enh_reset"})", "EnhReset"},
      {R"({"t":"logout"})", "Logout"},
      {R"(["ka",0])", "invalid length 1, expected 0 elements in sequence"},
  });
}

TEST(EdgeCases, PointerKeyboardTextTouch) {
  expect_outcomes({
      {R"({"t":"pmove","x":10,"y":20,"w":1920,"h":1080})", "PointerMove"},
      {R"({"t":"pmove","x":10,"y":20,"w":1920,"h":1080,"sid":null})", "invalid type: null, expected u32"},
      {R"({"t":"pmove","x":10,"y":20,"w":1920,"h":1080,"sid":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"t":"pmove","x":10,"y":20,"w":1920,"h":1080,"sid":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"pmove","x":10,"y":20,"w":1920,"h":1080,"sid":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"t":"pmove","x":10,"y":20,"w":1920,"h":1080,"sid":-0})",
       "invalid type: floating point `-0.0`, expected u32"},
      {R"({"t":"pmove","x":"10","y":20,"w":1920,"h":1080})", "invalid type: string \"10\", expected f64"},
      {R"({"t":"pmove","x":10,"y":20,"w":1920})", "missing field `h`"},
      {R"({"t":"pmove","y":20,"w":1920})", "missing field `x`"},
      {R"({"t":"pclick","x":5,"y":6,"w":100,"h":100})", "PointerClick"},
      {R"({"t":"paxis","axis":0,"v":-3.5})", "PointerAxis"},
      {R"({"t":"paxis","axis":0,"v":-3.5,"at":null})", "PointerAxis"},
      {R"({"t":"paxis","axis":0,"v":-3.5,"at":[1,2,3,4]})", "PointerAxis"},
      {R"({"t":"paxis","axis":0,"v":-3.5,"at":{"x":1,"y":2,"w":3}})", "missing field `h`"},
      {R"({"t":"paxis","axis":0,"v":-3.5,"at":5})", "invalid type: integer `5`, expected struct PointerPosition"},
      {R"({"t":"paxis","axis":0,"v":1,"at":[1,2]})",
       "invalid length 2, expected struct PointerPosition with 4 elements"},
      {R"({"t":"mods","d":4})", "Mods"},
      {R"({"t":"kbd_layout","layout":"us"})", "KbdLayout"},
      {R"({"t":"kbd_layout","layout":"us","variant":null})", "invalid type: null, expected a string"},
      {R"({"t":"touch","w":640,"h":480,"pts":[]})", "Touch"},
      {R"({"t":"touch","w":640,"h":480,"pts":{}})", "invalid type: map, expected a sequence"},
      {R"({"t":"touch","w":640,"h":480,"pts":[[7,0,10.5,20]]})", "Touch"},
      {R"({"t":"touch","w":640,"h":480,"pts":[{"id":1,"s":256,"x":1,"y":1}]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"t":"touch","w":640,"h":480,"pts":[{"s":1,"x":1,"y":1}]})", "missing field `id`"},
      {R"({"t":"touch","w":640,"h":480,"pts":[7]})", "invalid type: integer `7`, expected struct TouchPoint"},
      {R"({"t":"key","c":30,"s":2,"other":{"deep":[[[]]]}})", "Key"},
      {R"({"t":"key","c":30,"s":2,"s":1})", "duplicate field `s`"},
      {R"({"t":"text","text":""})", "Text"},
      {R"({"t":"key","c":30,"s":2})", "Key"},
      {R"(["pmove",1,2,3,4])", "PointerMove"},
      {R"(["pmove",1,2,3])", "invalid length 3, expected struct variant ClientMessage::PointerMove with 5 elements"},
      {R"(["pmove",1,2,3,4,5,6])", "invalid length 6, expected 5 elements in sequence"},
      {R"(["touch"])", "invalid length 1, expected struct variant ClientMessage::Touch with 4 elements"},
      {R"(["pclick"])", "invalid length 2, expected struct variant ClientMessage::PointerClick with 7 elements"},
      {R"(["text"])", "invalid length 0, expected struct variant ClientMessage::Text with 1 element"},
  });
}

TEST(EdgeCases, GamepadDictationClipboardSignInWindows) {
  expect_outcomes({
      {R"({"t":"gpad"})", "Gpad"},
      {R"({"t":"gpad","i":1,"b":4097,"lt":255,"lx":-32768,"ry":32767})", "Gpad"},
      {R"({"t":"gpad","lt":256})", "invalid value: integer `256`, expected u8"},
      {R"({"t":"gpad","lx":32768})", "invalid value: integer `32768`, expected i16"},
      {R"({"t":"gpad","i":null})", "invalid type: null, expected u8"},
      {R"({"t":"gpad","b":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"t":"gpad_arrive","i":2,"rumble":true})", "GpadArrive"},
      {R"({"t":"gpad_arrive","rumble":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"gpad_arrive","rumble":null})", "invalid type: null, expected a boolean"},
      {R"({"t":"gpad_depart"})", "GpadDepart"},
      {R"({"t":"dictation","id":3,"action":"start"})", "Dictation"},
      {R"({"t":"dictation","id":3,"action":{"start":null}})", "Dictation"},
      {R"({"t":"dictation","id":3,"action":{"start":{}}})", "Dictation"},
      {R"({"t":"dictation","id":3,"action":{"start":[]}})", "invalid type: sequence, expected unit"},
      {R"({"t":"dictation","id":3,"action":{}})", "invalid value: map, expected map with a single key"},
      {R"({"t":"dictation","id":3,"action":{"start":null,"finish":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"t":"dictation","id":3,"action":2})", "invalid type: integer `2`, expected string or map"},
      {R"({"t":"dictation","id":3,"action":null})", "invalid type: null, expected string or map"},
      {R"({"t":"dictation","id":3,"action":"Start"})",
       "unknown variant `Start`, expected one of `prepare`, `start`, `audio`, `finish`, `cancel`"},
      {R"({"t":"dictation","id":3,"action":{"stop":1}})",
       "unknown variant `stop`, expected one of `prepare`, `start`, `audio`, `finish`, `cancel`"},
      {R"({"t":"dictation","action":"start"})", "missing field `id`"},
      {R"({"t":"dictation"})", "missing field `id`"},
      {R"({"t":"dictation","id":3,"action":"audio","pcm":null})", "invalid type: null, expected a string"},
      {R"({"t":"clipboard","text":""})", "Clipboard"},
      {R"({"t":"clipboard"})", "missing field `text`"},
      {R"({"t":"xrlog"})", "XrLog"},
      {R"({"t":"xrlog","k":"a","d":"[]"})", "XrLog"},
      {R"({"t":"windows_sign_in","id":7,"action":{"op":"open"}})", "WindowsSignIn"},
      {R"({"t":"windows_sign_in","id":7,"action":{"op":"close","extra":[1,2]}})", "WindowsSignIn"},
      {R"({"t":"windows_sign_in","id":7,"action":{"x":1,"op":"click","y":2}})", "WindowsSignIn"},
      {R"({"t":"windows_sign_in","id":7,"action":{"op":"click","x":65536,"y":2}})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"t":"windows_sign_in","id":7,"action":{"op":"click","x":1}})", "missing field `y`"},
      {R"({"t":"windows_sign_in","id":7,"action":{"op":"key","key":"a"}})", "WindowsSignIn"},
      {R"({"t":"windows_sign_in","id":7,"action":{"op":3,"x":1,"y":2}})", "WindowsSignIn"},
      {R"({"t":"windows_sign_in","id":7,"action":{"op":5}})",
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {R"({"t":"windows_sign_in","id":7,"action":{"op":-1}})",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"t":"windows_sign_in","id":7,"action":{"op":true}})",
       "invalid type: boolean `true`, expected variant identifier"},
      {R"({"t":"windows_sign_in","id":7,"action":{"op":"Open"}})",
       "unknown variant `Open`, expected one of `open`, `close`, `frame`, `click`, `key`"},
      {R"({"t":"windows_sign_in","id":7,"action":{"x":1}})", "missing field `op`"},
      {R"({"t":"windows_sign_in","id":7,"action":{"op":"open","op":"close"}})", "duplicate field `op`"},
      {R"({"t":"windows_sign_in","id":7,"action":"open"})",
       "invalid type: string \"open\", expected internally tagged enum WindowsSignInAction"},
      {R"({"t":"windows_sign_in","id":7,"action":["click",10,20]})", "WindowsSignIn"},
      {R"({"t":"windows_sign_in","id":7,"action":["key","a"]})", "WindowsSignIn"},
      {R"({"t":"windows_sign_in","id":7,"action":["open"]})", "WindowsSignIn"},
      {R"({"t":"windows_sign_in","id":7,"action":["open",1]})", "invalid length 1, expected 0 elements in sequence"},
      {R"({"t":"windows_sign_in","id":7,"action":["click",10]})",
       "invalid length 1, expected struct variant WindowsSignInAction::Click with 2 elements"},
      {R"({"t":"windows_sign_in","id":7,"action":[]})", "missing field `op`"},
      {R"({"t":"windows_sign_in","action":{"op":"open"}})", "missing field `id`"},
      {R"({"t":"rdp_transfer","op":"status","id":1})", "RdpTransfer"},
      {R"({"t":"rdp_transfer","op":"anything","id":1})", "RdpTransfer"},
      {R"({"t":"rdp_transfer","op":"status"})", "missing field `id`"},
      {R"({"t":"refocus"})", "Refocus"},
      {R"({"t":"refocus","gen":null})", "Refocus"},
      {R"({"t":"refocus","sid":null})", "invalid type: null, expected u32"},
      {R"({"t":"refocus","gen":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"window_resize","op":"a","sid":1,"gen":2,"w":800,"h":600})", "WindowResize"},
      {R"({"t":"window_resize","op":"a","sid":1,"w":800,"h":600})", "missing field `gen`"},
      {R"({"t":"window_resize","gen":2,"w":800,"h":600})", "missing field `sid`"},
      {R"(["window_resize",1,2,800,600,"a"])", "WindowResize"},
      {R"(["window_resize",1,2,800,600])",
       "invalid length 4, expected struct variant ClientMessage::WindowResize with 5 elements"},
      {R"(["gpad"])", "Gpad"},
      {R"(["gpad",0,0,0,0,0,0,0,0,0,0])", "invalid length 10, expected 9 elements in sequence"},
      {R"(["refocus",2])", "Refocus"},
      {R"(["dictation",3,"audio"])", "Dictation"},
      {R"(["dictation"])", "invalid length 0, expected struct variant ClientMessage::Dictation with 3 elements"},
      {R"(["dictation",3])", "invalid length 1, expected struct variant ClientMessage::Dictation with 3 elements"},
  });
}

TEST(EdgeCases, StreamSourceDisplayCapture) {
  expect_outcomes({
      {R"({"t":"stream_sub"})", "StreamSub"},
      {R"({"t":"stream_sub","op":"a","sids":[2,0,2]})", "StreamSub"},
      {R"({"t":"stream_sub","sids":null})", "invalid type: null, expected a sequence"},
      {R"({"t":"stream_sub","sids":[1,-1]})", "invalid value: integer `-1`, expected u32"},
      {R"({"t":"stream_remove","op":"a"})", "StreamRemove"},
      {R"({"t":"stream_add"})", "StreamAdd"},
      {R"({"t":"set_source","kind":"window","id":4294967296})", "SetSource"},
      {R"({"t":"set_source","kind":"window","id":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"t":"stream_swap","id":2,"kind":"display","sid":1,"extra":{"a":[1]}})", "StreamSwap"},
      {R"({"t":"primary_capture","enabled":true})", "missing field `op`"},
      {R"({"t":"primary_capture","op":"x"})", "missing field `enabled`"},
      {R"({"t":"primary_capture"})", "missing field `op`"},
      {R"({"t":"stream_vis","sid":1,"gen":7,"on":true,"on":false})", "duplicate field `on`"},
      {R"({"t":"stream_vis","on":true})", "missing field `sid`"},
      {R"({"t":"set_target_rect","x":10,"y":-20,"w":1280.5,"h":720})", "SetTargetRect"},
      {R"({"t":"set_target_rect","x":10,"y":-20,"w":1280.5})", "missing field `h`"},
      {R"({"t":"set_target_rect","x":10,"w":1280.5})", "missing field `y`"},
      {R"({"t":"set_target_rect","x":"1","y":0,"w":1,"h":1})", "invalid type: string \"1\", expected f64"},
      {R"({"t":"reducemotion","on":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"vis","on":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"t":"fps_cap"})", "FpsCap"},
      {R"({"t":"fps_cap","fps":30.0})", "invalid type: floating point `30.0`, expected u32"},
      {R"({"t":"fps_cap","fps":30})", "FpsCap"},
      {R"({"t":"viewport","w":1920,"h":1080})", "Viewport"},
      {R"({"t":"viewport","adaptive":null})", "invalid type: null, expected a boolean"},
      {R"({"t":"set_capture"})", "missing field `mode`"},
      {R"({"t":"set_capture","mode":""})", "SetCapture"},
      {R"(["stream_swap","a",1])", "StreamSwap"},
      {R"(["stream_swap","a",1,"display",2,5])", long_array_5_4},
      {R"(["set_target_rect",1,2,3])",
       "invalid length 3, expected struct variant ClientMessage::SetTargetRect with 4 elements"},
      {R"(["vis"])", "invalid length 0, expected struct variant ClientMessage::Visible with 1 element"},
      {R"(["fps_cap"])", "FpsCap"},
  });
}

TEST(EdgeCases, MediaDeviceHostCommandWebDataSupport) {
  expect_outcomes({
      {R"({"t":"audio","on":true})", "Audio"},
      {R"({"t":"audio","on":false,"kbps":64})", "Audio"},
      {R"({"t":"audio","kbps":64})", "missing field `on`"},
      {R"({"t":"audio","on":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"audio","on":true,"kbps":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"t":"audio","on":true,"kbps":null})", "invalid type: null, expected u32"},
      {R"(["audio",true])", "Audio"},
      {R"(["audio"])", "invalid length 0, expected struct variant ClientMessage::Audio with 2 elements"},
      {R"(["audio",true,64,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"t":"miccap","on":true})", "MicCapture"},
      {R"({"t":"miccap"})", "missing field `on`"},
      {R"({"t":"miccap","on":true,"on":false})", "duplicate field `on`"},
      {R"({"t":"miccap","on":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"t":"miccap","on":true,"x":[1,{}]})", "MicCapture"},
      {R"(["miccap"])", "invalid length 0, expected struct variant ClientMessage::MicCapture with 1 element"},
      {R"(["miccap",true,false])", "invalid length 2, expected 1 element in sequence"},
      {R"({"t":"camcap","on":true})", "CameraCapture"},
      {R"({"t":"camcap","on":false,"codec":""})", "CameraCapture"},
      {R"({"t":"camcap","on":true,"codec":null})", "invalid type: null, expected a string"},
      {R"({"t":"camcap","codec":"avc1"})", "missing field `on`"},
      {R"({"t":"hostcmd"})", "HostCmd"},
      {R"(["hostcmd"])", "HostCmd"},
      {R"({"t":"hostcmd","cmd":"mission_control"})", "HostCmd"},
      {R"(["hostcmd","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"({"t":"hostcmd","cmd":5})", "invalid type: integer `5`, expected a string"},
      {R"({"t":"wd","id":1,"method":"GET","target":"/"})", "WebData"},
      {R"({"t":"wd","id":1})", "missing field `method`"},
      {R"({"t":"wd","method":"GET","target":"/"})", "missing field `id`"},
      {R"({"t":"wd","id":4294967296,"method":"GET","target":"/"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"(["wd",1,"GET"])", "invalid length 2, expected struct variant ClientMessage::WebData with 3 elements"},
      {R"({"t":"wd","id":1,"method":"POST","target":"/"})", "WebData"},
      {R"({"t":"support_video","transport":"wt","painted":0,"decoder_errors":0,"paint_estimated":false,"visible":true})",
       "SupportVideo"},
      {R"({"t":"support_video","transport":"wt","received":null,"painted":0,"decoder_errors":0,"paint_estimated":false,"visible":true})",
       "SupportVideo"},
      {R"({"t":"support_video","transport":"wt","painted":null,"decoder_errors":0,"paint_estimated":false,"visible":true})",
       "invalid type: null, expected u32"},
      {R"({"t":"support_video","transport":"WT"})", "unknown variant `WT`, expected one of `wt`, `dc`, `rtp`"},
      {R"({"t":"support_video","transport":{"rtp":null},"painted":0,"decoder_errors":0,"paint_estimated":false,"visible":true})",
       "SupportVideo"},
      {R"({"t":"support_video","transport":{"rtp":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"t":"support_video","transport":{}})", "invalid value: map, expected map with a single key"},
      {R"({"t":"support_video","transport":{"wt":null,"dc":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"t":"support_video","transport":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"t":"support_video","transport":null})", "invalid type: null, expected string or map"},
      {R"({"t":"support_video","transport":{"tcp":null}})", "unknown variant `tcp`, expected one of `wt`, `dc`, `rtp`"},
      {R"({"t":"support_video","painted":0,"decoder_errors":0,"paint_estimated":false})", "missing field `transport`"},
      {R"({"t":"support_video","transport":"dc","decoder_errors":0,"paint_estimated":false})",
       "missing field `painted`"},
      {R"(["support_video","dc",null,null,5,0,null,true,true])", "SupportVideo"},
      {R"(["support_video","dc",null,null,5,0,null,true])",
       "invalid length 7, expected struct variant ClientMessage::SupportVideo with 8 elements"},
      {R"(["support_video","dc",null,null,5,0,null,true,true,1])", "invalid length 9, expected 8 elements in sequence"},
  });
}

TEST(EdgeCases, RecoveryRepairLinkFeedbackQuality) {
  constexpr std::string_view hole =
      R"({"session":"1","clock":"2","lane_inc":"3","source_gen":"4","wire_gen":"5","seq":6})";
  std::string with_hole =
      R"({"t":"request_keyframe","sid":2,"epoch":5,"dgen":7,"reference":{"dfid":40,"dgen":7},"hole":)" +
      std::string(hole) + "}";
  expect_outcomes({
      {R"({"t":"request_keyframe"})", "RequestKeyframe"},
      {R"({"t":"link_fb"})", "LinkFeedback"},
      {R"({"t":"skew"})", "Skew"},
      {R"({"t":"probe_result"})", "ProbeResult"},
      {R"({"t":"quality_ceiling"})", "SetQualityCeiling"},
      {with_hole, "RequestKeyframe"},
      {R"({"t":"request_keyframe","hole":null,"reference":null})", "RequestKeyframe"},
      {R"({"t":"request_keyframe","reference":{"dfid":40}})", "missing field `dgen`"},
      {R"({"t":"request_keyframe","reference":[40,7]})", "RequestKeyframe"},
      {R"({"t":"request_keyframe","reference":[40]})",
       "invalid length 1, expected struct RecoveryReference with 2 elements"},
      {R"({"t":"request_keyframe","reference":40})", "invalid type: integer `40`, expected struct RecoveryReference"},
      {R"({"t":"request_keyframe","hole":"x"})", "invalid type: string \"x\", expected struct RequestHole"},
      {R"({"t":"request_keyframe","hole":{"session":"1","clock":"2","lane_inc":"3","source_gen":"4","wire_gen":"5","seq":"6"}})",
       "invalid type: string \"6\", expected u32"},
      {R"({"t":"request_keyframe","hole":{"session":12,"clock":"2","lane_inc":"3","source_gen":"4","wire_gen":"5","seq":6}})",
       "invalid type: integer `12`, expected a string"},
      {R"({"t":"request_keyframe","hole":{"session":"1","clock":"2","lane_inc":"3","source_gen":"4"}})",
       "missing field `wire_gen`"},
      {R"({"t":"request_keyframe","epoch":null,"epoch":5})", "duplicate field `epoch`"},
      {R"({"t":"request_chroma_keyframe","sid":1,"epoch":2,"token":"3"})", "RequestChromaKeyframe"},
      {R"({"t":"request_chroma_keyframe","sid":1,"epoch":2,"token":"3","fid":9})", "RequestChromaKeyframe"},
      {R"({"t":"request_chroma_keyframe","sid":1,"epoch":2})", "missing field `token`"},
      {R"(["request_chroma_keyframe",1,2,"3"])", "RequestChromaKeyframe"},
      {R"(["request_chroma_keyframe",1,2])",
       "invalid length 2, expected struct variant ClientMessage::RequestChromaKeyframe with 6 elements"},
      {R"({"t":"request_chroma_keyframe","sid":1,"epoch":2,"token":123})",
       "invalid type: integer `123`, expected a string"},
      {R"({"t":"request_chroma_keyframe","sid":1,"epoch":2,"token":"007"})", "RequestChromaKeyframe"},
      {R"({"t":"link_fb","pts":18446744073709551615})", "LinkFeedback"},
      {R"({"t":"link_fb","rfid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"link_fb","dcount":null})", "LinkFeedback"},
      {R"({"t":"link_fb","rcts":null})", "invalid type: null, expected u64"},
      {R"({"t":"dc_repair_clock","session":"1","clock":"2","lane_inc":"3"})", "missing field `nonce`"},
      {R"({"t":"dc_repair_clock","session":"1","clock":"2","lane_inc":"3","nonce":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"t":"dc_repair_clock","session":1,"clock":"2","lane_inc":"3","nonce":1})",
       "invalid type: integer `1`, expected a string"},
      {R"({"t":"dc_repair","session":"1","clock":"2","lane_inc":"3","sid":0,"epoch":1,"source_gen":"4","wire_gen":"5","seq":9,"request":1})",
       "DcRepair"},
      {R"({"t":"dc_repair","session":"1","clock":"2","lane_inc":"3","sid":0,"epoch":1,"source_gen":"4","wire_gen":"5","seq":9,"request":1,"missing":[0,3,65535]})",
       "DcRepair"},
      {R"({"t":"dc_repair","session":"1","clock":"2","lane_inc":"3","sid":0,"epoch":1,"source_gen":"4","wire_gen":"5","seq":9,"request":1,"missing":[65536]})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"t":"dc_repair","session":"1","clock":"2","lane_inc":"3","sid":0,"epoch":1,"source_gen":"4","wire_gen":"5","seq":9,"request":1,"missing":3})",
       "invalid type: integer `3`, expected a sequence"},
      {R"({"t":"dc_repair","session":"1","clock":"2","lane_inc":"3","sid":0,"epoch":1,"source_gen":"4","wire_gen":"5","seq":9,"request":1,"whole":256})",
       "invalid value: integer `256`, expected u8"},
      {R"(["dc_repair",null,"1","2","3",0,1,"4","5",9,null,null,null,1])", "DcRepair"},
      {R"(["dc_repair"])", "invalid length 1, expected struct variant ClientMessage::DcRepair with 13 elements"},
      {R"(["dc_repair",null,"1","2","3",0,1,"4","5",9])",
       "invalid length 12, expected struct variant ClientMessage::DcRepair with 13 elements"},
      {R"(["dc_repair",null,"1","2","3",0,1,"4","5",9,null,null,null,1,0])",
       "invalid length 14, expected 13 elements in sequence"},
      {R"({"t":"dc_repair","clock":"2","lane_inc":"3","sid":0,"epoch":1,"source_gen":"4","wire_gen":"5","seq":9})",
       "missing field `session`"},
      {R"({"t":"chroma","on":true})", "Chroma"},
      {R"({"t":"chroma","on":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"chroma","on":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"t":"chroma","on":null})", "invalid type: null, expected a boolean"},
      {R"({"t":"chroma"})", "missing field `on`"},
      {R"(["chroma"])", "invalid length 0, expected struct variant ClientMessage::Chroma with 1 element"},
      {R"({"t":"skew","t0":18446744073709551615})", "Skew"},
      {R"({"t":"skew","t0":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"(["skew",5])", "Skew"},
      {R"(["skew",5,6])", "invalid length 2, expected 1 element in sequence"},
      {R"({"t":"probe_result","drift":-2})", "ProbeResult"},
      {R"({"t":"probe_result","drift":0.25})", "ProbeResult"},
      {R"({"t":"probe_result","drift":3e2})", "ProbeResult"},
      {R"({"t":"probe_result","drift":"1"})", "invalid type: string \"1\", expected f64"},
      {R"({"t":"quality_ceiling","step":3})", "SetQualityCeiling"},
      {R"({"t":"quality_ceiling","step":-1})", "invalid value: integer `-1`, expected usize"},
  });
}

TEST(EdgeCases, ReceiptProbePresentation) {
  expect_outcomes({
      {R"({"t":"probe_receipt","sid":0,"epoch":3,"id":9,"seq":4,"recv_us":123456})", "ProbeReceipt"},
      {R"({"t":"probe_receipt","recv_us":123456,"seq":4,"id":9,"epoch":3,"sid":0})", "ProbeReceipt"},
      {R"({"t":"wt_single_marker_receipt","sid":0,"epoch":3,"id":9,"seq":4,"recv_us":1})", "WtSingleMarkerReceipt"},
      {R"({"t":"dc_probe_receipt","sid":0,"epoch":3,"id":9,"seq":4,"recv_us":1})", "DcProbeReceipt"},
      {R"({"t":"wt_frame_probe_receipt","sid":0,"epoch":3,"id":9,"seq":4,"recv_us":1})", "WtFrameProbeReceipt"},
      {R"({"t":"dc_media_receipt","sid":0,"epoch":3,"id":9,"seq":4,"recv_us":1})", "missing field `fid`"},
      {R"({"t":"probe_receipt","sid":0,"epoch":3,"id":9,"seq":65535,"recv_us":18446744073709551615})", "ProbeReceipt"},
      {R"({"t":"probe_receipt","sid":0,"epoch":3,"id":9,"seq":65536,"recv_us":1})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"t":"probe_receipt","sid":0,"epoch":3,"epoch":3,"id":9,"seq":4,"recv_us":1})", "duplicate field `epoch`"},
      {R"({"t":"probe_receipt","sid":0,"epoch":3,"seq":4})", "missing field `id`"},
      {R"(["probe_receipt",0,3,9,4])",
       "invalid length 4, expected struct variant ClientMessage::ProbeReceipt with 5 elements"},
      {R"(["probe_receipt",0,3,9,4,1,2])", "invalid length 6, expected 5 elements in sequence"},
      {R"(["probe_receipt",0,3,9,4,1])", "ProbeReceipt"},
      {R"(["native_presented",7])", "NativePresented"},
      {R"(["native_presented"])",
       "invalid length 0, expected struct variant ClientMessage::NativePresented with 1 element"},
      {R"({"t":"native_present_ready","version":2,"binding":"b"})", "NativePresentReady"},
      {R"({"t":"native_present_ready"})", "missing field `version`"},
      {R"({"t":"native_present_report","binding":"b","id":"1","rtp_ts":5,"episode":null,"seq":3})",
       "NativePresentReport"},
      {R"({"t":"native_present_report","binding":"b","id":"1","rtp_ts":5,"unavailable":null})",
       "invalid type: null, expected a boolean"},
      {R"({"t":"native_present_report","binding":"b","id":"1","rtp_ts":5,"episode":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"t":"native_present_report","rtp_ts":5})", "missing field `binding`"},
      {R"({"t":"native_present_report","report":{"binding":"b","id":"1","rtp_ts":5}})", "missing field `binding`"},
      {R"(["native_present_report","b","1",5])",
       "invalid type: sequence, expected struct variant ClientMessage::NativePresentReport"},
  });
}

TEST(DecodedValues, PointerAndTouch) {
  auto m = decode_client_message(R"({"t":"pmove","x":10,"y":20.5,"w":1920,"h":1080})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m->get_if<ClientMessage::PointerMove>(), (ClientMessage::PointerMove{10, 20.5, 1920, 1080, 0}));

  auto click = decode_client_message(R"({"t":"pclick","x":5,"y":6,"w":100,"h":100})");
  ASSERT_TRUE(click);
  EXPECT_EQ(*click->get_if<ClientMessage::PointerClick>(), (ClientMessage::PointerClick{0, 1, 5, 6, 100, 100, 0}));

  auto axis = decode_client_message(R"(["paxis",1,-3.5,2,[1,2,3,4]])");
  ASSERT_TRUE(axis);
  const auto& a = *axis->get_if<ClientMessage::PointerAxis>();
  EXPECT_EQ(a.axis, 1u);
  EXPECT_EQ(a.v, -3.5);
  EXPECT_EQ(a.sid, 2u);
  EXPECT_EQ(a.at, (PointerPosition{1, 2, 3, 4}));

  auto touch =
      decode_client_message(R"({"t":"touch","w":640,"h":480,"pts":[[7,0,10.5,20],{"y":1,"x":2,"s":3,"id":4}]})");
  ASSERT_TRUE(touch);
  EXPECT_EQ(touch->get_if<ClientMessage::Touch>()->pts,
            (std::vector<TouchPoint>{TouchPoint{7, 0, 10.5, 20}, TouchPoint{4, 3, 2, 1}}));
}

TEST(DecodedValues, NestedAndEnumeratedMembers) {
  auto kf =
      decode_client_message(R"({"t":"request_keyframe","sid":2,"epoch":5,"dgen":7,"reference":{"dfid":40,"dgen":7},)"
                            R"("hole":["1","2","3","4","5",6]})");
  ASSERT_TRUE(kf);
  const auto& k = *kf->get_if<ClientMessage::RequestKeyframe>();
  EXPECT_EQ(k.sid, 2u);
  EXPECT_EQ(k.epoch, 5u);
  EXPECT_EQ(k.dgen, 7u);
  EXPECT_EQ(k.reference, (RecoveryReference{40, 7}));
  EXPECT_EQ(k.hole, (dc_outage::RequestHole{"1", "2", "3", "4", "5", 6}));

  auto sign_in =
      decode_client_message(R"({"t":"windows_sign_in","id":7,"action":{"shift":true,"op":"key","key":"\u00e9"}})");
  ASSERT_TRUE(sign_in);
  const auto& action = sign_in->get_if<ClientMessage::WindowsSignIn>()->action;
  EXPECT_EQ(action.value.index(), 4u);
  EXPECT_EQ(std::get<WindowsSignInAction::Key>(action.value), (WindowsSignInAction::Key{"\xC3\xA9", true}));
  auto by_index = decode_client_message(R"({"t":"windows_sign_in","id":7,"action":{"op":3,"x":1,"y":2}})");
  ASSERT_TRUE(by_index);
  EXPECT_EQ(std::get<WindowsSignInAction::Click>(by_index->get_if<ClientMessage::WindowsSignIn>()->action.value),
            (WindowsSignInAction::Click{1, 2}));

  auto dictation = decode_client_message(R"(["dictation",3,{"finish":{}}])");
  ASSERT_TRUE(dictation);
  EXPECT_EQ(dictation->get_if<ClientMessage::Dictation>()->action, dictation::Action::Finish);
  EXPECT_EQ(dictation->get_if<ClientMessage::Dictation>()->pcm, "");

  auto video = decode_client_message(R"(["support_video",{"rtp":{}},null,4,5,0,null,true,true])");
  ASSERT_TRUE(video);
  const auto& v = *video->get_if<ClientMessage::SupportVideo>();
  EXPECT_EQ(v.transport, SupportVideoTransport::Rtp);
  EXPECT_EQ(static_cast<int>(v.transport), 3);
  EXPECT_FALSE(v.received);
  EXPECT_EQ(v.decoded, 4u);

  auto report = decode_client_message(
      R"({"seq":9,"t":"native_present_report","binding":"b","id":"18446744073709551615","rtp_ts":4294967295,"episode":"3"})");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->get_if<ClientMessage::NativePresentReport>()->report,
            (native_present::PresentationReport{"b", "18446744073709551615", 4294967295u, "3", false}));

  auto sub = decode_client_message(R"({"t":"stream_sub","op":"a","sids":[2,0,2]})");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->get_if<ClientMessage::StreamSub>()->sids, (std::vector<std::uint32_t>{2, 0, 2}));

  auto gpad = decode_client_message(R"({"t":"gpad","i":1,"b":4097,"lt":255,"lx":-32768,"ry":32767})");
  ASSERT_TRUE(gpad);
  EXPECT_EQ(*gpad->get_if<ClientMessage::Gpad>(), (ClientMessage::Gpad{1, 4097, 255, 0, -32768, 0, 0, 32767, 0}));
}

}  // namespace
}  // namespace tavric_host::input
