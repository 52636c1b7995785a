#include <syslog.h>

#include <array>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tavric-virtual-mic/testing/plugin_fixture.h"

namespace tavric_virtual_mic::testing {
namespace {

constexpr UInt32 GLOB = kAudioObjectPropertyScopeGlobal;
constexpr UInt32 INPT = kAudioObjectPropertyScopeInput;
constexpr UInt32 OUTP = kAudioObjectPropertyScopeOutput;

std::vector<std::uint8_t> ids(std::initializer_list<UInt32> list) {
  std::vector<std::uint8_t> out(list.size() * 4);
  std::size_t i = 0;
  for (const UInt32 id : list) std::memcpy(out.data() + (4 * i++), &id, 4);
  return out;
}

template <typename T>
std::vector<std::uint8_t> bytes(const T& v) {
  std::vector<std::uint8_t> out(sizeof v);
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

using PlugInEntry = PlugIn;

TEST_F(PlugInEntry, FactoryAnswersTheSameDriverOnlyForThePlugInType) {
  void* first = server_->create(kAudioServerPlugInTypeUUIDBytes);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(server_->create(kAudioServerPlugInTypeUUIDBytes), first);
  EXPECT_EQ(server_->create(kAudioServerPlugInDriverInterfaceUUIDBytes), nullptr);
  EXPECT_EQ(server_->create(IUnknownUUIDBytes), nullptr);
  // The reference is a cell holding the table's address.
  auto* ref = static_cast<AudioServerPlugInDriverRef>(first);
  EXPECT_EQ((*ref)->_reserved, nullptr);
  EXPECT_NE((*ref)->DoIOOperation, nullptr);
  const auto lines = darwin::testing::log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].text, "TAVRICMIC: factory TavricMicDriver_Create called");
  EXPECT_EQ(lines[0].priority, LOG_WARNING);
}

TEST_F(PlugInEntry, QueryInterfaceAcceptsTheDriverInterfaceAndIUnknownOnly) {
  auto* ref = static_cast<AudioServerPlugInDriverRef>(server_->create(kAudioServerPlugInTypeUUIDBytes));
  const auto& table = **ref;
  const ULONG start = table.AddRef(ref);  // the state starts at 1: this makes 2
  EXPECT_EQ(start, 2U);
  struct Case {
    CFUUIDBytes id;
    HRESULT result;
    ULONG count_after;
  };
  CFUUIDBytes other = kAudioServerPlugInDriverInterfaceUUIDBytes;
  other.byte15 ^= 1U;
  const std::array cases = {Case{kAudioServerPlugInDriverInterfaceUUIDBytes, 0, 3}, Case{IUnknownUUIDBytes, 0, 4},
                            Case{other, E_NOINTERFACE, 4}, Case{kAudioServerPlugInTypeUUIDBytes, E_NOINTERFACE, 4}};
  for (const auto& c : cases) {
    LPVOID out = nullptr;
    EXPECT_EQ(table.QueryInterface(ref, c.id, &out), c.result);
    EXPECT_EQ(out, c.result == 0 ? static_cast<LPVOID>(ref) : nullptr);
    const ULONG now = table.AddRef(ref);
    EXPECT_EQ(now, c.count_after + 1);
    table.Release(ref);
  }
}

TEST_F(PlugInEntry, ReleaseStopsAtZero) {
  open();  // QueryInterface made the count 2
  EXPECT_EQ(t().Release(d()), 1U);
  EXPECT_EQ(t().Release(d()), 0U);
  EXPECT_EQ(t().Release(d()), 0U);
  EXPECT_EQ(t().AddRef(d()), 1U);
}

TEST_F(PlugInEntry, OpenLogsQueryInterfaceAndInitialize) {
  open();
  std::vector<std::string> texts;
  for (const auto& l : darwin::testing::log_lines()) texts.push_back(l.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"TAVRICMIC: factory TavricMicDriver_Create called",
                                             "TAVRICMIC: QueryInterface called", "TAVRICMIC: Initialize called"}));
}

// Every property the walk finds, with its size and value: nothing missing,
// nothing extra.
TEST_F(PlugInEntry, PropertyTableIsExactlyTheObjectModel) {
  open();
  const long live_before = CFLiveObjectCount();
  using Key = std::tuple<AudioObjectID, std::string, UInt32>;
  struct Want {
    std::vector<std::uint8_t> data;
    std::string text;
  };
  std::map<Key, Want> want;
  const auto every_scope = [&](AudioObjectID o, const std::string& s, const Want& w) {
    for (const UInt32 scope : {GLOB, INPT, OUTP}) want[{o, s, scope}] = w;
  };
  const auto u32 = [](UInt32 v) { return Want{bytes(v), {}}; };
  const auto str = [](const std::string& s) { return Want{std::vector<std::uint8_t>(8), s}; };
  const AudioStreamBasicDescription format{48'000.0, four_cc("lpcm"), 9, 8, 1, 8, 2, 32, 0};
  const AudioStreamRangedDescription ranged{format, {48'000.0, 48'000.0}};
  const std::array<std::pair<AudioObjectID, UInt32>, 5> classes = {
      {{1, four_cc("aplg")}, {2, four_cc("abox")}, {3, four_cc("adev")}, {4, four_cc("astr")}, {5, four_cc("astr")}}};
  const std::array<AudioObjectID, 5> owners = {0, 1, 1, 3, 3};
  for (std::size_t i = 0; i < classes.size(); ++i) {
    const auto [o, c] = classes[i];
    every_scope(o, "bcls", u32(four_cc("aobj")));
    every_scope(o, "clas", u32(c));
    every_scope(o, "stdv", u32(owners[i]));
  }
  every_scope(1, "box#", {ids({2}), {}});
  every_scope(1, "dev#", {ids({3}), {}});
  every_scope(1, "lmak", str("Tavric"));
  every_scope(1, "lnam", str("Tavric Desktop Microphone"));
  every_scope(1, "ownd", {ids({2, 3}), {}});
  every_scope(1, "uidd", u32(0));  // no UID given
  every_scope(2, "bdv#", {ids({3}), {}});
  every_scope(2, "buid", str("TavricDesktopMicrophoneBox_UID"));
  every_scope(2, "bxon", u32(1));
  every_scope(2, "lmak", str("Tavric"));
  every_scope(2, "lnam", str("Tavric Desktop Microphone"));
  every_scope(2, "ownd", {});
  every_scope(3, "akin", {ids({3}), {}});
  every_scope(3, "clkd", u32(0));
  every_scope(3, "ctrl", {});
  every_scope(3, "dflt", u32(1));
  every_scope(3, "goin", u32(0));
  every_scope(3, "hidn", u32(0));
  every_scope(3, "livn", u32(1));
  every_scope(3, "lmak", str("Tavric"));
  every_scope(3, "lnam", str("Tavric Desktop Microphone"));
  every_scope(3, "ltnc", u32(0));
  every_scope(3, "muid", str("TavricDesktopMicrophone_UID"));
  every_scope(3, "nsr#", {bytes(AudioValueRange{48'000.0, 48'000.0}), {}});
  every_scope(3, "nsrt", {bytes(Float64{48'000.0}), {}});
  for (const std::string s : {"ownd", "stm#"}) {
    want[{3, s, GLOB}] = {ids({4, 5}), {}};
    want[{3, s, INPT}] = {ids({4}), {}};
    want[{3, s, OUTP}] = {ids({5}), {}};
  }
  every_scope(3, "ring", u32(12'288));
  every_scope(3, "saft", u32(0));
  every_scope(3, "sflt", u32(1));
  every_scope(3, "tran", u32(four_cc("virt")));
  every_scope(3, "uid ", str("TavricDesktopMicrophone_UID"));
  for (const AudioObjectID stream : {4U, 5U}) {
    every_scope(stream, "ltnc", u32(0));
    every_scope(stream, "ownd", {});
    every_scope(stream, "pft ", {bytes(format), {}});
    every_scope(stream, "sfmt", {bytes(format), {}});
    every_scope(stream, "pfta", {bytes(ranged), {}});
    every_scope(stream, "sfma", {bytes(ranged), {}});
    every_scope(stream, "sact", u32(1));
    every_scope(stream, "schn", u32(1));
    every_scope(stream, "sdir", u32(stream == 4 ? 1 : 0));
    every_scope(stream, "term", u32(four_cc("micr")));
  }

  std::map<Key, Want> got;
  for (const auto& p : server_->walk()) {
    const std::array<char, 4> s{static_cast<char>(p.selector >> 24U), static_cast<char>(p.selector >> 16U),
                                static_cast<char>(p.selector >> 8U), static_cast<char>(p.selector)};
    const Key key{p.object, std::string(s.data(), 4), p.scope};
    EXPECT_EQ(p.size, p.data.size()) << std::get<1>(key);
    Want w{p.data, p.text};
    if (!p.text.empty()) w.data.assign(8, 0);
    got[key] = w;
  }
  for (const auto& [key, w] : want) {
    const auto it = got.find(key);
    if (it == got.end()) {
      ADD_FAILURE() << "missing " << std::get<0>(key) << " " << std::get<1>(key) << " " << std::get<2>(key);
      continue;
    }
    EXPECT_EQ(it->second.data, w.data) << std::get<0>(key) << " " << std::get<1>(key);
    EXPECT_EQ(it->second.text, w.text) << std::get<0>(key) << " " << std::get<1>(key);
  }
  for (const auto& [key, w] : got) {
    EXPECT_TRUE(want.contains(key)) << "extra " << std::get<0>(key) << " " << std::get<1>(key);
  }
  EXPECT_EQ(CFLiveObjectCount(), live_before);  // every string handed out was the caller's to release
}

TEST_F(PlugInEntry, PropertyCalls) {
  open();
  struct Case {
    const char* what;
    AudioObjectID object;
    UInt32 selector;
    UInt32 scope;
    UInt32 buffer;
    OSStatus status;
    std::vector<std::uint8_t> data;
  };
  const std::vector<Case> cases = {
      {"input streams", 3, four_cc("stm#"), INPT, 4, 0, ids({4})},
      {"output streams", 3, four_cc("stm#"), OUTP, 4, 0, ids({5})},
      {"all streams, short buffer", 3, four_cc("stm#"), GLOB, 4, kAudioHardwareBadPropertySizeError, {}},
      {"all streams", 3, four_cc("stm#"), GLOB, 8, 0, ids({4, 5})},
      {"class of a stranger", 99, four_cc("clas"), GLOB, 4, 0, bytes(four_cc("astr"))},
      {"owner of a stranger", 99, four_cc("stdv"), GLOB, 4, 0, ids({3})},
      {"base class of a stranger", 99, four_cc("bcls"), GLOB, 4, 0, bytes(four_cc("aobj"))},
      {"name of a stranger", 99, four_cc("lnam"), GLOB, 8, kAudioHardwareUnknownPropertyError, {}},
      {"zero period", 3, four_cc("ring"), GLOB, 4, 0, bytes(UInt32{12'288})},
      {"box owns nothing", 2, four_cc("ownd"), GLOB, 0, 0, {}},
      {"stream owns nothing", 4, four_cc("ownd"), GLOB, 0, 0, {}},
      {"device selector on the plug-in", 1, four_cc("ring"), GLOB, 4, kAudioHardwareUnknownPropertyError, {}},
      {"format, short buffer", 4, four_cc("sfmt"), GLOB, 39, kAudioHardwareBadPropertySizeError, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const AudioObjectPropertyAddress a{c.selector, c.scope, 7};
    std::vector<std::uint8_t> buf(c.buffer + 1, 0xAB);
    UInt32 size = 12345;
    EXPECT_EQ(t().GetPropertyData(d(), c.object, 0, &a, 0, nullptr, c.buffer, &size, buf.data()), c.status);
    if (c.status == 0) {
      EXPECT_EQ(size, c.data.size());
      buf.resize(size);
      EXPECT_EQ(buf, c.data);
    } else {
      EXPECT_EQ(size, 12345U);
      EXPECT_EQ(buf[0], 0xAB);
    }
    EXPECT_EQ(t().HasProperty(d(), c.object, 0, &a), c.status == kAudioHardwareUnknownPropertyError ? 0 : 1);
  }
}

TEST_F(PlugInEntry, NullPointersAndSettersFail) {
  open();
  const AudioObjectPropertyAddress nsrt{four_cc("nsrt"), GLOB, 0};
  const AudioObjectPropertyAddress unknown{four_cc("zzzz"), GLOB, 0};
  Boolean settable = 7;
  EXPECT_EQ(t().IsPropertySettable(d(), 3, 0, &nsrt, &settable), 0);
  EXPECT_EQ(settable, 0);
  EXPECT_EQ(t().IsPropertySettable(d(), 3, 0, &unknown, &settable), kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(t().IsPropertySettable(d(), 3, 0, nullptr, &settable), kAudioHardwareBadObjectError);
  EXPECT_EQ(t().IsPropertySettable(d(), 3, 0, &nsrt, nullptr), kAudioHardwareBadObjectError);
  const Float64 rate = 44'100.0;
  EXPECT_EQ(t().SetPropertyData(d(), 3, 0, &nsrt, 0, nullptr, 8, &rate), kAudioHardwareUnknownPropertyError);
  UInt32 size = 0;
  EXPECT_EQ(t().GetPropertyDataSize(d(), 3, 0, &nsrt, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 8U);
  EXPECT_EQ(t().GetPropertyDataSize(d(), 3, 0, &unknown, 0, nullptr, &size), kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(t().GetPropertyDataSize(d(), 3, 0, nullptr, 0, nullptr, &size), kAudioHardwareBadObjectError);
  EXPECT_EQ(t().GetPropertyDataSize(d(), 3, 0, &nsrt, 0, nullptr, nullptr), kAudioHardwareBadObjectError);
  Float64 out = 0;
  EXPECT_EQ(t().GetPropertyData(d(), 3, 0, nullptr, 0, nullptr, 8, &size, &out), kAudioHardwareBadObjectError);
  EXPECT_EQ(t().GetPropertyData(d(), 3, 0, &nsrt, 0, nullptr, 8, nullptr, &out), kAudioHardwareBadObjectError);
  EXPECT_EQ(t().HasProperty(d(), 3, 0, nullptr), 0);
  AudioObjectID device = 77;
  EXPECT_EQ(t().CreateDevice(d(), nullptr, nullptr, &device), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(device, 77U);
  EXPECT_EQ(t().DestroyDevice(d(), 3), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(t().AddDeviceClient(d(), 3, nullptr), 0);
  EXPECT_EQ(t().RemoveDeviceClient(d(), 3, nullptr), 0);
  EXPECT_EQ(t().PerformDeviceConfigurationChange(d(), 3, 0, nullptr), 0);
  EXPECT_EQ(t().AbortDeviceConfigurationChange(d(), 3, 0, nullptr), 0);
}

// Translating a UID answers this plug-in's device only for its own UID: any
// other UID is not ours to claim.
TEST_F(PlugInEntry, TranslateUidAnswersTheDeviceOnlyForItsOwnUid) {
  open();
  const AudioObjectPropertyAddress a{four_cc("uidd"), GLOB, 0};
  for (const auto& [uid, device] :
       std::vector<std::pair<std::string, AudioObjectID>>{{"TavricDesktopMicrophone_UID", 3},
                                                          {"", 0},
                                                          {"BlackHole2ch_UID", 0},
                                                          {"TavricDesktopMicrophoneBox_UID", 0},
                                                          {"tavricdesktopmicrophone_uid", 0}}) {
    CFStringRef q = CFStringCreateWithCString(nullptr, uid.c_str(), kCFStringEncodingUTF8);
    AudioObjectID out = 99;
    UInt32 size = 0;
    // NOLINTNEXTLINE(bugprone-sizeof-expression): the qualifier is a CFString reference
    EXPECT_EQ(t().GetPropertyData(d(), 1, 0, &a, sizeof q, &q, 4, &size, &out), 0) << uid;
    EXPECT_EQ(out, device) << uid;
    EXPECT_EQ(size, 4U);
    CFRelease(q);
  }
  AudioObjectID out = 99;
  UInt32 size = 0;
  EXPECT_EQ(t().GetPropertyData(d(), 1, 0, &a, 0, nullptr, 4, &size, &out), 0);
  EXPECT_EQ(out, 0U);
}

TEST_F(PlugInEntry, GetPropertyDataLogsPlugInAndDeviceReadsWithTheSelectorAsText) {
  open();
  darwin::testing::clear_log();
  UInt32 v = 0;
  UInt32 size = 0;
  const std::array<std::pair<AudioObjectID, UInt32>, 5> reads = {
      {{3, four_cc("ring")}, {1, four_cc("box#")}, {2, four_cc("bxon")}, {4, four_cc("sact")}, {3, 0x41FF62E9U}}};
  for (const auto& [o, s] : reads) {
    const AudioObjectPropertyAddress a{s, GLOB, 0};
    t().GetPropertyData(d(), o, 0, &a, 0, nullptr, 4, &size, &v);
  }
  std::vector<std::string> texts;
  for (const auto& l : darwin::testing::log_lines()) texts.push_back(l.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"TAVRICMIC: GetPropertyData obj=3 sel=ring",
                                             "TAVRICMIC: GetPropertyData obj=1 sel=box#",
                                             "TAVRICMIC: GetPropertyData obj=3 sel=A\xEF\xBF\xBD"
                                             "b\xEF\xBF\xBD"}));
}

}  // namespace
}  // namespace tavric_virtual_mic::testing
