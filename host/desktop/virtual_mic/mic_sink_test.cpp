#include "host/desktop/virtual_mic/mic_sink.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/hash.h"
#include "platform/crypto/hex.h"
#include "platform/env/env.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/tools/testing/fake_tools.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::mic_sink {
namespace {

namespace hal = platform::mac::coreaudio::hal;
namespace fs = std::filesystem;
using platform::env::ScopedVar;

class MicSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hal::testing::reset();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
    builtin_ = hal::testing::add_device({.name = "MacBook Pro Microphone", .output = false});
    hal::testing::user_sets_default_input(builtin_);
  }
  void TearDown() override { hal::testing::reset(); }

  AudioObjectID add_virtual(std::string name = "Tavric Desktop Microphone") {
    return hal::testing::add_device({.name = std::move(name)});
  }
  // A sink whose driver counts as installed (the installed path exists).
  std::unique_ptr<Sink> sink() {
    return std::make_unique<Sink>(
        Sink::Options{.install = {.installed = scratch_.path()}, .start_output_thread = false});
  }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log_ =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  test_support::ScratchDir scratch_{"tavric-mic"};
  AudioObjectID builtin_ = 0;
};

TEST_F(MicSinkTest, DefaultInputIsSwitchedWhileCapturesLiveAndRestoredAtTheLastEnd) {
  const AudioObjectID mic = add_virtual();
  auto s = sink();
  const auto a = s->begin_capture();
  const auto b = s->begin_capture();
  EXPECT_EQ(hal::default_input(), mic);
  s->end_capture(a.capture);
  EXPECT_EQ(hal::default_input(), mic);
  EXPECT_EQ(s->core().generation(), a.generation);
  s->end_capture(b.capture);
  EXPECT_EQ(hal::default_input(), builtin_);
  EXPECT_EQ(s->core().generation(), a.generation + 1);
  EXPECT_EQ(log_->count("mic sink: default input restored"), 1U);
}

TEST_F(MicSinkTest, AUsersOwnChoiceOfDefaultInputIsLeftAlone) {
  add_virtual();
  const AudioObjectID headset = hal::testing::add_device({.name = "Headset", .output = false});
  auto s = sink();
  const auto a = s->begin_capture();
  hal::testing::user_sets_default_input(headset);
  s->end_capture(a.capture);
  EXPECT_EQ(hal::default_input(), headset);
  EXPECT_EQ(log_->count("mic sink: default input changed by host user — leaving it"), 1U);
}

TEST_F(MicSinkTest, WithoutAVirtualDeviceTheDefaultInputIsUntouched) {
  auto s = sink();
  const auto a = s->begin_capture();
  EXPECT_EQ(hal::default_input(), builtin_);
  EXPECT_EQ(log_->count("mic sink: virtual mic device not found"), 1U);
  s->end_capture(a.capture);
  EXPECT_EQ(hal::default_input(), builtin_);
  EXPECT_EQ(log_->count("mic sink: default input"), 0U);
}

TEST_F(MicSinkTest, AMissingEnvironmentDeviceStillSwitchesByTheFixedNames) {
  const AudioObjectID mic = add_virtual("BlackHole 2ch");
  ScopedVar var("TAVRIC_MIC_OUT_DEVICE", "x");
  auto s = sink();
  s->begin_capture();
  EXPECT_EQ(hal::default_input(), mic);
  auto dead = std::make_shared<std::atomic<bool>>(false);
  const auto stream = build_stream(s->core(), dead);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), "TAVRIC_MIC_OUT_DEVICE='x' not found");
}

TEST_F(MicSinkTest, BuildStreamErrors) {
  using hal::testing::Device;
  struct Case {
    const char* what;
    std::vector<Device> devices;
    std::string error;
  };
  const hal::ConfigRange i16{.format = hal::SampleFormat::i16};
  const std::vector<Case> cases = {
      {"no device",
       {{.name = "Speakers"}, {.name = std::nullopt}},
       "no Tavric/BlackHole virtual mic output device — refusing to play the remote mic to the default output "
       "(install the Tavric virtual mic, or set TAVRIC_MIC_OUT_DEVICE)"},
      {"no configuration",
       {{.name = "Tavric Desktop Microphone", .configs = {}, .default_config = std::nullopt}},
       "no usable f32 output config on 'Tavric Desktop Microphone'"},
      {"16-bit only",
       {{.name = "Tavric Desktop Microphone",
         .configs = {i16},
         .default_config = hal::StreamConfig{.format = hal::SampleFormat::i16}}},
       "output device 'Tavric Desktop Microphone' has no f32 config (got i16)"},
      {"open fails",
       {{.name = "Tavric Desktop Microphone", .open_fails = true}},
       "build_output_stream on 'Tavric Desktop Microphone': the device could not be opened"},
  };
  mic_core::MicCore core("test");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hal::testing::reset();
    for (const Device& d : c.devices) hal::testing::add_device(d);
    const auto stream = build_stream(core, std::make_shared<std::atomic<bool>>(false));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), c.error);
  }
}

TEST_F(MicSinkTest, OutputLoopRetriesFindsTheDevicePlaysAndRebuildsADeadStream) {
  mic_core::MicCore core("test");
  std::atomic<bool> live{false};
  std::vector<long> waits;
  AudioObjectID device = 0;
  std::vector<float> rendered;
  const auto wait = [&](std::chrono::milliseconds d) {
    waits.push_back(static_cast<long>(d.count()));
    switch (waits.size()) {
      case 2:  // two failed builds, one warning; the driver appears
        device = hal::testing::add_device(
            {.name = "Tavric Desktop Microphone", .configs = {{.channels = 2, .min_rate = 8'000, .max_rate = 96'000}}});
        break;
      case 3:
        EXPECT_TRUE(live.load());
        EXPECT_EQ(hal::testing::playing_device(), device);
        EXPECT_TRUE(hal::testing::render(256, rendered));
        EXPECT_TRUE(hal::testing::fail_playing_stream("device unplugged"));
        break;
      case 4: EXPECT_FALSE(live.load()); break;
      default: break;
    }
    return waits.size() < 5;
  };
  run_output_loop(core, live, wait);
  EXPECT_EQ(waits, (std::vector<long>{2'000, 2'000, 500, 2'000, 500}));
  EXPECT_EQ(log_->count("mic sink: no Tavric virtual mic output device ("), 1U);
  EXPECT_EQ(log_->count("mic sink: output stream errored — rebuilding"), 1U);
  EXPECT_EQ(log_->count("mic sink: output device"), 2U);
  EXPECT_EQ(rendered.size(), 512U);
  EXPECT_EQ(hal::testing::streams_built(), 2U);
  EXPECT_FALSE(live.load());
}

TEST_F(MicSinkTest, TheStreamPlaysQueuedSamplesAtTheDeviceRate) {
  hal::testing::add_device({.name = "Tavric Desktop Microphone", .configs = {{.channels = 1}}});
  mic_core::MicCore core("test");
  struct Quiet final : mic_core::MicOutput {
    void acquire() override {}
    void release() override {}
    bool live() override { return true; }
  } quiet;
  const auto c = core.begin_capture(quiet);
  std::vector<std::uint8_t> d(mic_core::HEADER_BYTES + 4'096, 0);
  d[0] = mic_core::MIC_MARKER;
  d[1] = mic_core::KIND_PCM;
  for (std::size_t i = mic_core::HEADER_BYTES; i < d.size(); i += 2) d[i + 1] = 0x40;  // 16,384
  core.push_packet(d, c.generation, c.capture, quiet);
  d[6] = 1;  // sequence 1: 4,096 samples queued, past the 2,880 priming
  core.push_packet(d, c.generation, c.capture, quiet);
  auto stream = build_stream(core, std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->play());
  std::vector<float> out;
  ASSERT_TRUE(hal::testing::render(480, out));
  EXPECT_FLOAT_EQ(out[0], 0.5F);
  EXPECT_FLOAT_EQ(out[479], 0.5F);
}

TEST_F(MicSinkTest, TwoSessionsShareTheSinkAndOnlyTheFirstIsHeard) {
  const AudioObjectID mic = add_virtual();
  auto s = sink();
  SessionMicrophone first(*s);
  SessionMicrophone second(*s);
  const std::uint64_t g1 = first.begin_capture();
  const std::uint64_t g2 = second.begin_capture();
  EXPECT_EQ(g1, g2);
  std::vector<std::uint8_t> d(mic_core::HEADER_BYTES + 960, 0);
  d[0] = mic_core::MIC_MARKER;
  d[1] = mic_core::KIND_PCM;
  second.push(d, g2);
  EXPECT_EQ(s->core().queued(), 0U);
  first.push(d, g1);
  EXPECT_EQ(s->core().queued(), 480U);
  first.end_capture();
  first.end_capture();  // a second end of the same session changes nothing
  EXPECT_EQ(hal::default_input(), mic);
  d[6] = 1;
  second.push(d, g2);  // the second session now owns the queue
  EXPECT_EQ(s->core().queued(), 960U);
  second.end_capture();
  EXPECT_EQ(hal::default_input(), builtin_);
}

TEST_F(MicSinkTest, TheOutputThreadStopsWithTheSink) {
  add_virtual();
  auto s = std::make_unique<Sink>(Sink::Options{.install = {.installed = scratch_.path()}});
  const auto c = s->begin_capture();
  s->end_capture(c.capture);
  s.reset();  // joins "tavric-mic-out" without waiting out its 2 s or 500 ms sleeps
  EXPECT_EQ(hal::default_input(), builtin_);
}

// A driver bundle in the layout of the application: <app>/Contents/MacOS/host
// beside <app>/Contents/Resources/Tavric Desktop Microphone.driver.
class InstallTest : public MicSinkTest {
 protected:
  void SetUp() override {
    MicSinkTest::SetUp();
    bundle_ = scratch_.path() / "App.app/Contents/Resources" / DRIVER_NAME;
    fs::create_directories(bundle_ / "Contents/MacOS");
    write(bundle_ / "Contents/Info.plist", "<plist/>");
    write(bundle_ / "Contents/MacOS/Tavric Desktop Microphone",
          "\x7f"
          "ELF driver");
    for (const char* rel : {"Contents/Info.plist", "Contents/MacOS/Tavric Desktop Microphone"}) {
      digests_.push_back({rel, digest(bundle_ / rel)});
    }
  }
  static void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string digest(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    const std::string s{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return platform::crypto::hex_encode(*platform::crypto::sha256(platform::crypto::as_bytes(s)));
  }
  DriverInstaller installer() {
    return DriverInstaller({.installed = scratch_.path() / "HAL" / DRIVER_NAME,
                            .executable = scratch_.path() / "App.app/Contents/MacOS/host",
                            .digests = digests_});
  }
  std::size_t osascript_runs() const {
    std::size_t n = 0;
    for (const auto& e : tools_.log()) n += e.tool == "osascript" ? 1 : 0;
    return n;
  }

  platform::mac::tools::testing::FakeTools tools_;
  fs::path bundle_;
  std::vector<DriverFile> digests_;
};

TEST_F(InstallTest, AVerifiedCopyIsInstalledOnceAndADeclinedPromptIsNotShownAgain) {
  tools_.set_state(R"({"osascript": "fail"})");
  DriverInstaller inst = installer();
  inst.ensure_driver_installed();
  inst.ensure_driver_installed();
  ASSERT_EQ(osascript_runs(), 1U);
  const auto argv = tools_.log().at(0).argv;
  ASSERT_EQ(argv.size(), 3U);
  EXPECT_EQ(argv[0], "-e");
  EXPECT_EQ(argv[1], installer_script());
  EXPECT_EQ(fs::path(argv[2]).filename(), DRIVER_NAME);
  EXPECT_NE(fs::path(argv[2]), bundle_);  // the private copy, removed once the tool ended
  EXPECT_FALSE(fs::exists(fs::path(argv[2]).parent_path()));
  EXPECT_EQ(log_->count("mic sink: driver install failed/declined"), 1U);
  EXPECT_EQ(installer_script().find(bundle_.string()), std::string_view::npos);
}

TEST_F(InstallTest, ATamperedBundleIsRefusedWithOneWarning) {
  write(bundle_ / "Contents/MacOS/Tavric Desktop Microphone", "something else");
  DriverInstaller inst = installer();
  inst.ensure_driver_installed();
  inst.ensure_driver_installed();
  EXPECT_EQ(osascript_runs(), 0U);
  EXPECT_EQ(log_->count("mic sink: the bundled Tavric mic driver does not match"), 1U);
}

TEST_F(InstallTest, VerifyNamesTheFirstDifference) {
  EXPECT_TRUE(verify_driver(bundle_, digests_));
  EXPECT_FALSE(verify_driver(bundle_, {}));
  write(bundle_ / "Contents/extra", "x");
  EXPECT_EQ(verify_driver(bundle_, digests_).error(), "unexpected file Contents/extra");
  fs::remove(bundle_ / "Contents/extra");
  fs::create_symlink("/etc/passwd", bundle_ / "Contents/link");
  EXPECT_EQ(verify_driver(bundle_, digests_).error(), "unexpected link Contents/link");
  fs::remove(bundle_ / "Contents/link");
  fs::remove(bundle_ / "Contents/Info.plist");
  EXPECT_EQ(verify_driver(bundle_, digests_).error(), "missing file Contents/Info.plist");
}

TEST_F(InstallTest, NothingRunsWhenInstalledSwitchedOffOrUnbundled) {
  {
    ScopedVar off("TAVRIC_MIC_NO_AUTOINSTALL", "");
    installer().ensure_driver_installed();
  }
  fs::create_directories(scratch_.path() / "HAL" / DRIVER_NAME);
  installer().ensure_driver_installed();
  fs::remove_all(scratch_.path() / "HAL");
  DriverInstaller loose({.installed = scratch_.path() / "none", .executable = fs::path("host"), .digests = digests_});
  loose.ensure_driver_installed();
  EXPECT_EQ(osascript_runs(), 0U);
  EXPECT_EQ(log_->count("mic sink: no bundled Tavric mic driver to install (running unbundled?)"), 1U);
  EXPECT_EQ(bundled_driver_source("/a/b/c"), fs::path("/a/Resources") / DRIVER_NAME);
}

TEST_F(InstallTest, AnAcceptedPromptIsLoggedAsInstalled) {
  tools_.set_state(R"({"osascript": "ok"})");
  installer().ensure_driver_installed();
  EXPECT_EQ(osascript_runs(), 1U);
  EXPECT_EQ(log_->count("mic sink: Tavric virtual mic driver installed"), 1U);
}

// Viewers are offered a microphone only where it would reach the Mac's
// applications: a virtual output device is there, the driver is installed, or
// a first use may still install a bundle that matches its digests.
TEST_F(InstallTest, TheMicrophoneIsOfferedOnlyWithADeviceADriverOrAnInstallStillToCome) {
  const fs::path installed = scratch_.path() / "HAL" / DRIVER_NAME;
  const fs::path bundled_exe = scratch_.path() / "App.app/Contents/MacOS/host";
  const fs::path loose_exe = scratch_.path() / "loose/bin/host";
  struct Case {
    const char* what;
    const char* device;  // an output device in the audio world; none: only the built-in input
    bool driver_installed;
    bool bundled;
    bool tampered;
    bool no_autoinstall;
    bool offered;
  };
  const Case cases[] = {
      {"the Tavric device", "Tavric Desktop Microphone", false, false, false, false, true},
      {"BlackHole instead", "BlackHole 2ch", false, false, false, false, true},
      {"only speakers, driver installed", "MacBook Pro Speakers", true, false, false, false, true},
      {"only speakers, a bundle to install", "MacBook Pro Speakers", false, true, false, false, true},
      {"only speakers, unbundled", "MacBook Pro Speakers", false, false, false, false, false},
      {"nothing at all, unbundled", nullptr, false, false, false, false, false},
      {"a bundle that does not match its digests", nullptr, false, true, true, false, false},
      {"a bundle, installing switched off", nullptr, false, true, false, true, false},
  };
  for (const Case& c : cases) {
    hal::testing::reset();
    if (c.device != nullptr) hal::testing::add_device({.name = c.device});
    fs::remove_all(scratch_.path() / "HAL");
    if (c.driver_installed) fs::create_directories(installed);
    if (c.tampered) write(bundle_ / "Contents/Info.plist", "<plist>changed</plist>");
    std::optional<ScopedVar> off;
    if (c.no_autoinstall) off.emplace("TAVRIC_MIC_NO_AUTOINSTALL", "");
    Sink s({.install = {.installed = installed, .executable = c.bundled ? bundled_exe : loose_exe, .digests = digests_},
            .start_output_thread = false});
    EXPECT_EQ(s.microphone_offered(), c.offered) << c.what;
    if (c.tampered) write(bundle_ / "Contents/Info.plist", "<plist/>");
  }
  EXPECT_EQ(osascript_runs(), 0U) << "asking installs nothing";
}

// Once the one installation of the process was tried (the prompt declined),
// a Mac with no device offers the microphone no more.
TEST_F(InstallTest, AFailedInstallationEndsTheOffer) {
  tools_.set_state(R"({"osascript": "fail"})");
  Sink s({.install = {.installed = scratch_.path() / "HAL" / DRIVER_NAME,
                      .executable = scratch_.path() / "App.app/Contents/MacOS/host",
                      .digests = digests_},
          .start_output_thread = false});
  EXPECT_TRUE(s.microphone_offered());
  s.end_capture(s.begin_capture().capture);
  EXPECT_EQ(osascript_runs(), 1U);
  EXPECT_FALSE(s.microphone_offered());
  hal::testing::add_device({.name = "Tavric Desktop Microphone"});
  EXPECT_TRUE(s.microphone_offered()) << "a device that turns up later is offered again";
}

// The bundle the build assembled from the plug-in is the one whose digests the
// host carries by default: installed from the app's Resources as it is, and
// refused once a byte of it changes.
TEST_F(InstallTest, TheBuiltBundleIsTheOneTheHostCarriesTheDigestsOf) {
  const std::vector<DriverFile> built = InstallSetup{}.digests;
  ASSERT_EQ(built.size(), 2U);
  EXPECT_EQ(built[0].path, "Contents/Info.plist");
  EXPECT_EQ(built[1].path, "Contents/MacOS/Tavric Desktop Microphone");
  for (const DriverFile& f : built) EXPECT_EQ(f.sha256.size(), 64U) << f.path;
  const fs::path as_built(TAVRIC_BUILT_MIC_BUNDLE);
  EXPECT_TRUE(verify_driver(as_built, built));

  fs::remove_all(bundle_);
  fs::copy(as_built, bundle_, fs::copy_options::recursive);
  tools_.set_state(R"({"osascript": "ok"})");
  DriverInstaller({.installed = scratch_.path() / "HAL" / DRIVER_NAME,
                   .executable = scratch_.path() / "App.app/Contents/MacOS/host"})
      .ensure_driver_installed();
  EXPECT_EQ(osascript_runs(), 1U);

  std::ofstream(bundle_ / "Contents/Info.plist", std::ios::binary | std::ios::app) << ' ';
  EXPECT_EQ(verify_driver(bundle_, built).error(), "digest mismatch for Contents/Info.plist");
}

}  // namespace
}  // namespace tavric_host::mic_sink
