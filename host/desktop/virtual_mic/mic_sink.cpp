#include "host/desktop/virtual_mic/mic_sink.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

#include "host/desktop/virtual_mic/mac_audio_dev.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/hex.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/mac/tools/tools.h"

namespace tavric_host::mic_sink {

namespace fs = std::filesystem;
namespace hal = platform::mac::coreaudio::hal;
namespace env = platform::env;
namespace tools = platform::mac::tools;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kTarget = "tavric_host::mic_sink";
constexpr std::string_view kOutDeviceVar = "TAVRIC_MIC_OUT_DEVICE";
constexpr std::array<std::string_view, 2> kFixedNeedles = {"tavric desktop mic", "blackhole"};
constexpr milliseconds kRetry{2'000};
constexpr milliseconds kWatch{500};

constexpr std::string_view kInstallerScript = R"(on run argv
  set src to item 1 of argv
  set dst to "/Library/Audio/Plug-Ins/HAL/Tavric Desktop Microphone.driver"
  set dstDir to "/Library/Audio/Plug-Ins/HAL/"
  set cmd to "/bin/rm -rf " & quoted form of dst & "; /bin/cp -R " & quoted form of src & " " & quoted form of dstDir & "; /usr/bin/killall coreaudiod"
  do shell script cmd with administrator privileges
end run)";

// The environment's device name when set to non-empty text.
std::optional<std::string> env_device() {
  const env::Value v = env::read(kOutDeviceVar);
  const auto text = v.text();
  if (!text || text->empty()) return std::nullopt;
  return std::string(*text);
}

std::string name_or_unknown(AudioObjectID device) { return mac_audio_dev::device_name(device).value_or("<unknown>"); }

std::expected<AudioObjectID, std::string> choose_output_device() {
  const auto listed = hal::output_devices();
  const std::vector<AudioObjectID> list = listed ? *listed : std::vector<AudioObjectID>{};
  if (const auto wanted = env_device()) {
    if (auto d = pick_output_device(list, *wanted)) return *d;
    return std::unexpected(std::string(kOutDeviceVar) + "='" + *wanted + "' not found");
  }
  for (const std::string_view needle : kFixedNeedles) {
    if (auto d = pick_output_device(list, needle)) return *d;
  }
  return std::unexpected(
      "no Tavric/BlackHole virtual mic output device — refusing to play the remote mic to the default output (install "
      "the Tavric virtual mic, or set TAVRIC_MIC_OUT_DEVICE)");
}

std::optional<hal::StreamConfig> choose_config(AudioObjectID device) {
  for (const hal::ConfigRange& r : hal::supported_output_configs(device)) {
    if (r.format == hal::SampleFormat::f32 && r.min_rate <= mic_core::SAMPLE_RATE &&
        r.max_rate >= mic_core::SAMPLE_RATE) {
      return hal::StreamConfig{.channels = r.channels, .rate = mic_core::SAMPLE_RATE, .format = r.format};
    }
  }
  return hal::default_output_config(device);
}

// The device acquire switches to: the environment's when it matches, else the fixed names.
std::optional<AudioObjectID> virtual_input_device() {
  if (const auto wanted = env_device()) {
    if (auto d = mac_audio_dev::find_device_by_name(*wanted)) return d;
  }
  for (const std::string_view needle : kFixedNeedles) {
    if (auto d = mac_audio_dev::find_device_by_name(needle)) return d;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> file_sha256(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read");
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto digest = platform::crypto::sha256(bytes);
  if (!digest) return std::unexpected("cannot hash");
  return platform::crypto::hex_encode(*digest);
}

// A private copy of the bundle, checked; the copy is what gets installed, so
// the source cannot change between the check and the copy made as root.
std::expected<fs::path, std::string> stage_verified(const fs::path& source, std::span<const DriverFile> digests) {
  if (auto ok = verify_driver(source, digests); !ok) return std::unexpected(ok.error());
  std::string pattern = (fs::temp_directory_path() / "tavric-mic-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return std::unexpected("cannot make a private folder");
  const fs::path staged = fs::path(pattern) / DRIVER_NAME;
  std::error_code ec;
  fs::copy(source, staged, fs::copy_options::recursive, ec);
  if (ec) {
    fs::remove_all(pattern, ec);
    return std::unexpected("cannot copy the bundle: " + ec.message());
  }
  if (auto ok = verify_driver(staged, digests); !ok) {
    fs::remove_all(pattern, ec);
    return std::unexpected(ok.error());
  }
  return staged;
}

}  // namespace

std::optional<AudioObjectID> pick_output_device(std::span<const AudioObjectID> devices, std::string_view needle) {
  for (const AudioObjectID id : devices) {
    const auto name = mac_audio_dev::device_name(id);
    if (name && mac_audio_dev::name_matches(*name, needle)) return id;
  }
  return std::nullopt;
}

std::expected<std::unique_ptr<hal::OutputStream>, std::string> build_stream(
    mic_core::MicCore& core, const std::shared_ptr<std::atomic<bool>>& dead) {
  const auto device = choose_output_device();
  if (!device) return std::unexpected(device.error());
  const std::string name = name_or_unknown(*device);
  const auto config = choose_config(*device);
  if (!config) return std::unexpected("no usable f32 output config on '" + name + "'");
  TAVRIC_INFO(kTarget, "mic sink: output device", {"device", std::string_view(name)}, {"rate", config->rate},
              {"channels", config->channels}, {"sample_format", hal::format_name(config->format)});
  if (config->format != hal::SampleFormat::f32) {
    return std::unexpected("output device '" + name + "' has no f32 config (got " +
                           std::string(hal::format_name(config->format)) + ")");
  }
  auto scratch = std::make_shared<std::vector<std::int16_t>>(mic_core::make_scratch());
  auto resampler = std::make_shared<mic_core::PullResampler>(static_cast<double>(config->rate));
  const std::size_t channels = config->channels;
  auto stream = hal::build_output_stream(
      *device, *config,
      [&core, scratch, resampler, channels](std::span<float> out) { resampler->render(out, channels, *scratch, core); },
      [dead](const std::string& error) {
        TAVRIC_WARN(kTarget, "mic sink: output stream error: " + error);
        dead->store(true, std::memory_order_release);
      });
  if (!stream) return std::unexpected("build_output_stream on '" + name + "': " + stream.error());
  return std::move(*stream);
}

void MacOutput::acquire() {
  auto dev = dev_.lock_or_panic("dev state");
  const auto device = virtual_input_device();
  if (!device) {
    TAVRIC_WARN(kTarget,
                "mic sink: virtual mic device not found — can't switch default input (install/load BlackHole, or set "
                "TAVRIC_MIC_OUT_DEVICE)");
    return;
  }
  dev->switched_to = *device;
  const auto previous = hal::default_input();
  if (previous && *previous != 0) dev->previous = *previous;
  const bool switched = hal::set_default_input(*device);
  TAVRIC_INFO(kTarget, "mic sink: default input → Tavric virtual mic", {"device_id", *device},
              {"prev_default", previous.value_or(0)}, {"switched", switched});
}

void MacOutput::release() {
  auto dev = dev_.lock_or_panic("dev state");
  if (dev->switched_to) {
    const auto current = hal::default_input();
    if (!current || *current == 0 || *current != *dev->switched_to) {
      TAVRIC_INFO(kTarget, "mic sink: default input changed by host user — leaving it");
    } else if (dev->previous) {
      const bool ok = hal::set_default_input(*dev->previous);
      TAVRIC_INFO(kTarget, "mic sink: default input restored", {"restored_default", *dev->previous}, {"ok", ok});
    }
  }
  *dev = DevSwitch{};
}

void run_output_loop(mic_core::MicCore& core, std::atomic<bool>& live, const LoopWait& wait) {
  bool warned = false;
  for (;;) {
    auto dead = std::make_shared<std::atomic<bool>>(false);
    auto stream = build_stream(core, dead);
    if (!stream) {
      if (!warned) {
        TAVRIC_WARN(kTarget, "mic sink: no Tavric virtual mic output device (" + stream.error() +
                                 ") — retrying; the driver auto-installs on first mic use (or set "
                                 "TAVRIC_MIC_OUT_DEVICE).");
        warned = true;
      }
      if (!wait(kRetry)) return;
      continue;
    }
    if (!(*stream)->play()) {
      TAVRIC_WARN(kTarget, "mic sink: stream.play failed — retrying");
      stream->reset();
      if (!wait(kRetry)) return;
      continue;
    }
    live.store(true, std::memory_order_release);
    bool stopping = false;
    while (!dead->load(std::memory_order_acquire)) {
      if (!wait(kWatch)) {
        stopping = true;
        break;
      }
    }
    live.store(false, std::memory_order_release);
    if (stopping) return;
    TAVRIC_INFO(kTarget, "mic sink: output stream errored — rebuilding");
    stream->reset();
    warned = false;
    if (!wait(kRetry)) return;
  }
}

std::expected<void, std::string> verify_driver(const fs::path& folder, std::span<const DriverFile> digests) {
  if (digests.empty()) return std::unexpected("no digests were recorded for the bundled driver");
  std::set<std::string> seen;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(folder).generic_string();
    const fs::file_status st = it->symlink_status(ec);
    if (fs::is_symlink(st)) return std::unexpected("unexpected link " + rel);
    if (fs::is_directory(st)) continue;
    if (!fs::is_regular_file(st)) return std::unexpected("unexpected entry " + rel);
    const auto want = std::ranges::find(digests, rel, &DriverFile::path);
    if (want == digests.end()) return std::unexpected("unexpected file " + rel);
    const auto got = file_sha256(it->path());
    if (!got || *got != want->sha256) return std::unexpected("digest mismatch for " + rel);
    seen.insert(rel);
  }
  if (ec) return std::unexpected("cannot read the bundle: " + ec.message());
  for (const DriverFile& f : digests) {
    if (!seen.contains(f.path)) return std::unexpected("missing file " + f.path);
  }
  return {};
}

std::optional<fs::path> bundled_driver_source(const fs::path& executable) {
  const fs::path up1 = executable.parent_path();
  const fs::path up2 = up1.parent_path();
  if (up1.empty() || up2.empty() || up1 == executable || up2 == up1) return std::nullopt;
  return up2 / "Resources" / DRIVER_NAME;
}

std::string_view installer_script() { return kInstallerScript; }

bool DriverInstaller::installed() const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(setup_.installed, ec));
}

std::optional<fs::path> DriverInstaller::source() const {
  std::error_code ec;
  const fs::path exe = setup_.executable.value_or(fs::read_symlink("/proc/self/exe", ec));
  auto source = exe.empty() ? std::nullopt : bundled_driver_source(exe);
  if (!source || !fs::is_directory(*source, ec)) return std::nullopt;
  return source;
}

bool DriverInstaller::can_install() const {
  if (installed() || env::read("TAVRIC_MIC_NO_AUTOINSTALL").text()) return false;
  if (attempted_.load(std::memory_order_acquire)) return false;
  const auto from = source();
  return from && verify_driver(*from, setup_.digests).has_value();
}

void DriverInstaller::ensure_driver_installed() {
  if (installed()) return;
  if (env::read("TAVRIC_MIC_NO_AUTOINSTALL").text()) return;
  if (attempted_.exchange(true, std::memory_order_acq_rel)) return;
  const auto from = source();
  if (!from) {
    TAVRIC_INFO(kTarget, "mic sink: no bundled Tavric mic driver to install (running unbundled?)");
    return;
  }
  install_from(*from);
}

void DriverInstaller::install_from(const fs::path& source) {
  const auto staged = stage_verified(source, setup_.digests);
  if (!staged) {
    TAVRIC_WARN(kTarget, "mic sink: the bundled Tavric mic driver does not match the digests recorded at build (" +
                             staged.error() + ") — not installing; reinstall Tavric Desktop");
    return;
  }
  TAVRIC_INFO(kTarget, "mic sink: installing Tavric virtual mic driver (admin prompt)",
              {"src", std::string_view(source.string())});
  const auto out = tools::run_tool(tools::Tool::osascript, {"-e", std::string(kInstallerScript), staged->string()});
  std::error_code ec;
  fs::remove_all(staged->parent_path(), ec);
  if (!out) {
    TAVRIC_WARN(kTarget, "mic sink: driver install could not run: " + out.error());
  } else if (!out->success()) {
    TAVRIC_WARN(kTarget, "mic sink: driver install failed/declined", {"stderr", std::string_view(out->err)});
  } else {
    TAVRIC_INFO(kTarget, "mic sink: Tavric virtual mic driver installed");
  }
}

Sink::Sink(Options options)
    : installer_(std::move(options.install)), start_output_thread_(options.start_output_thread) {}

void Sink::start_output_thread() {
  std::call_once(output_started_, [this] {
    if (!start_output_thread_) return;
    thread_ = platform::runtime::spawn_thread(
        "tavric-mic-out", [this] { run_output_loop(core_, *live_, [this](milliseconds d) { return wait(d); }); });
    if (!thread_.joinable()) platform::runtime::panic("spawn tavric-mic-out thread");
  });
}

Sink::~Sink() {
  {
    std::lock_guard lock(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) (void)thread_.join();
}

bool Sink::wait(milliseconds delay) {
  std::unique_lock lock(stop_mu_);
  return !stop_cv_.wait_for(lock, delay, [this] { return stop_; });
}

mic_core::Capture Sink::begin_capture() {
  installer_.ensure_driver_installed();
  // The output device is looked for once a viewer first turns a microphone on, as the driver is installed then: a
  // host no viewer ever lent a microphone neither plays nor warns of a missing device.
  start_output_thread();
  return core_.begin_capture(output_);
}

void Sink::push_packet(std::span<const std::uint8_t> datagram, std::uint64_t generation, std::uint64_t capture) {
  core_.push_packet(datagram, generation, capture, output_);
}

void Sink::end_capture(std::uint64_t capture) { core_.end_capture(output_, capture); }

bool Sink::microphone_offered() const {
  return choose_output_device().has_value() || installer_.installed() || installer_.can_install();
}

std::uint64_t SessionMicrophone::begin_capture() {
  const mic_core::Capture c = sink_.begin_capture();
  capture_.store(c.capture, std::memory_order_release);
  return c.generation;
}

void SessionMicrophone::end_capture() { sink_.end_capture(capture_.exchange(0, std::memory_order_acq_rel)); }

void SessionMicrophone::push(std::span<const std::uint8_t> datagram, std::uint64_t generation) {
  sink_.push_packet(datagram, generation, capture_.load(std::memory_order_acquire));
}

}  // namespace tavric_host::mic_sink
