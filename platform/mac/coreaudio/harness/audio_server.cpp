#include "platform/mac/coreaudio/harness/audio_server.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/mac/coreaudio/darwin.h"

namespace platform::mac::coreaudio::harness {
namespace {

constexpr std::array kSelectors = {
    four_cc("bcls"), four_cc("clas"), four_cc("stdv"), four_cc("box#"), four_cc("dev#"), four_cc("lmak"),
    four_cc("lnam"), four_cc("ownd"), four_cc("uidd"), four_cc("bdv#"), four_cc("buid"), four_cc("bxon"),
    four_cc("akin"), four_cc("clkd"), four_cc("ctrl"), four_cc("dflt"), four_cc("goin"), four_cc("hidn"),
    four_cc("livn"), four_cc("ltnc"), four_cc("muid"), four_cc("nsr#"), four_cc("nsrt"), four_cc("stm#"),
    four_cc("ring"), four_cc("saft"), four_cc("sflt"), four_cc("tran"), four_cc("uid "), four_cc("pft "),
    four_cc("sfmt"), four_cc("pfta"), four_cc("sfma"), four_cc("sact"), four_cc("schn"), four_cc("sdir"),
    four_cc("term"),
};

constexpr std::array kScopes = {kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyScopeInput,
                                kAudioObjectPropertyScopeOutput};

std::atomic<unsigned> g_copies{0};

}  // namespace

std::span<const AudioObjectPropertySelector> known_selectors() { return kSelectors; }

bool is_string_selector(AudioObjectPropertySelector selector) {
  return selector == four_cc("lmak") || selector == four_cc("lnam") || selector == four_cc("buid") ||
         selector == four_cc("muid") || selector == four_cc("uid ");
}

std::expected<std::unique_ptr<AudioServer>, std::string> AudioServer::load(const std::string& library_path,
                                                                           const std::string& factory_name) {
  std::unique_ptr<AudioServer> server(new AudioServer());
  std::error_code ec;
  const auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected("no temporary folder for the plug-in copy: " + ec.message());
  server->copy_path_ =
      (dir / ("plugin-" + std::to_string(::getpid()) + "-" + std::to_string(g_copies.fetch_add(1)) + ".so")).string();
  std::filesystem::copy_file(library_path, server->copy_path_, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected("cannot copy the plug-in " + library_path + ": " + ec.message());
  server->handle_ = ::dlopen(server->copy_path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  // The mapping outlives the name: nothing is left behind even by a process
  // that ends without destructors.
  ::unlink(server->copy_path_.c_str());
  if (server->handle_ == nullptr)
    return std::unexpected(
        std::string("dlopen failed: ") +
        ::dlerror());  // NOLINT(concurrency-mt-unsafe): read on this thread right after its dlopen failed
  void* symbol = ::dlsym(server->handle_, factory_name.c_str());
  if (symbol == nullptr) return std::unexpected("the plug-in exports no " + factory_name);
  server->factory_ = reinterpret_cast<CFPlugInFactoryFunction>(symbol);  // NOLINT: dlsym's answer is a function
  return server;
}

// The plug-in stays mapped: its threads' and the sanitizers' records may
// still point into it.
AudioServer::~AudioServer() = default;

void* AudioServer::create(const CFUUIDBytes& type) const {
  CFUUIDRef uuid = CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, type);
  void* answer = factory_(kCFAllocatorDefault, uuid);
  CFRelease(uuid);
  return answer;
}

std::expected<void, std::string> AudioServer::open() {
  void* created = create(kAudioServerPlugInTypeUUIDBytes);
  if (created == nullptr) return std::unexpected(std::string("the factory made no driver"));
  auto* unknown = static_cast<AudioServerPlugInDriverRef>(created);
  LPVOID iface = nullptr;
  const HRESULT hr = (*unknown)->QueryInterface(unknown, kAudioServerPlugInDriverInterfaceUUIDBytes, &iface);
  if (hr != 0 || iface == nullptr) return std::unexpected("QueryInterface failed: " + std::to_string(hr));
  driver_ = static_cast<AudioServerPlugInDriverRef>(iface);
  const OSStatus status = (*driver_)->Initialize(driver_, &host_);
  if (status != 0) return std::unexpected("Initialize failed: " + std::to_string(status));
  return {};
}

std::vector<Property> AudioServer::walk() const {
  std::vector<Property> found;
  std::vector<AudioObjectID> pending{1};
  std::vector<AudioObjectID> seen;
  const auto& t = table();
  while (!pending.empty()) {
    const AudioObjectID object = pending.back();
    pending.pop_back();
    if (std::ranges::find(seen, object) != seen.end()) continue;
    seen.push_back(object);
    for (const auto selector : kSelectors) {
      for (const auto scope : kScopes) {
        const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
        if (t.HasProperty(driver_, object, 0, &address) == 0) continue;
        Property p{object, selector, scope, 0, {}, {}};
        if (t.GetPropertyDataSize(driver_, object, 0, &address, 0, nullptr, &p.size) != 0) continue;
        p.data.resize(p.size);
        UInt32 written = 0;
        if (t.GetPropertyData(driver_, object, 0, &address, 0, nullptr, p.size, &written, p.data.data()) != 0) {
          continue;
        }
        p.data.resize(written);
        if (is_string_selector(selector) && written == sizeof(CFStringRef)) {
          CFStringRef s = nullptr;
          std::memcpy(
              &s, p.data.data(),
              sizeof s);  // NOLINT(bugprone-sizeof-expression): the qualifier and the data hold a CFString reference
          p.text = std::string(cf_string_text(s));
          CFRelease(s);
        }
        if (selector == four_cc("ownd") && scope == kAudioObjectPropertyScopeGlobal) {
          for (std::size_t i = 0; i + 4 <= p.data.size(); i += 4) {
            AudioObjectID owned = 0;
            std::memcpy(&owned, p.data.data() + i, 4);
            pending.push_back(owned);
          }
        }
        found.push_back(std::move(p));
      }
    }
  }
  return found;
}

void AudioServer::cycles(AudioObjectID device, const IoRun& run) const {
  const auto& t = table();
  AudioServerPlugInIOCycleInfo info{};
  info.mNominalIOBufferFrameSize = run.frames;
  // The plug-in moves samples in place: the server hands it its own buffers.
  auto* out = const_cast<float*>(run.output.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  constexpr UInt32 kOutputStream = 5;
  constexpr UInt32 kInputStream = 4;
  for (std::uint64_t k = 0; k < run.cycles; ++k) {
    info.mIOCycleCounter = k;
    const Float64 at = run.first_sample_time + (static_cast<Float64>(k) * run.frames);
    info.mOutputTime.mSampleTime = at;
    info.mInputTime.mSampleTime = at;
    info.mInputTime.mHostTime = info.mOutputTime.mHostTime = platform::mac::darwin::mach_absolute_time();
    t.BeginIOOperation(driver_, device, 0, kAudioServerPlugInIOOperationWriteMix, run.frames, &info);
    t.DoIOOperation(driver_, device, kOutputStream, 0, kAudioServerPlugInIOOperationWriteMix, run.frames, &info, out,
                    nullptr);
    t.EndIOOperation(driver_, device, 0, kAudioServerPlugInIOOperationWriteMix, run.frames, &info);
    t.BeginIOOperation(driver_, device, 0, kAudioServerPlugInIOOperationReadInput, run.frames, &info);
    t.DoIOOperation(driver_, device, kInputStream, 0, kAudioServerPlugInIOOperationReadInput, run.frames, &info,
                    run.input.data(), nullptr);
    t.EndIOOperation(driver_, device, 0, kAudioServerPlugInIOOperationReadInput, run.frames, &info);
  }
}

void AudioServer::run_io(AudioObjectID device, const IoRun& run) const {
  table().StartIO(driver_, device, 0);
  std::thread io([&] {
    if (run.before) run.before();
    cycles(device, run);
    if (run.after) run.after();
  });
  io.join();
  table().StopIO(driver_, device, 0);
}

}  // namespace platform::mac::coreaudio::harness
