#include "host/policy/measure_pin/measure_pin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/runtime/thread.h"
#include "strict-json/write.h"

namespace tavric_host::measure_pin {
namespace {

constexpr std::string_view kTarget = "tavric_host::measure_pin";

std::optional<std::filesystem::path> env_path(const char* name) {
  const platform::env::Value value = platform::env::read(name);
  if (!value.is_set() || value.bytes()->empty()) {
    return std::nullopt;
  }
  return std::filesystem::path(std::string(*value.bytes()));
}

// Every control character as \u00XX and DEL as itself, as the dump readers
// have always seen them.
void append_json_string(std::string& out, std::string_view text) {
  strict_json::write::append_string(out, text,
                                    {.escape_delete = false, .short_escapes = strict_json::write::ShortEscapes::none});
}

// One JSON member: separator, key and a raw (already formatted) value.
void member(std::string& out, std::string_view key, std::string_view raw) {
  if (out.back() != '{') {
    out.push_back(',');
  }
  append_json_string(out, key);
  out.push_back(':');
  out += raw;
}

void member(std::string& out, std::string_view key, std::uint64_t value) { member(out, key, std::to_string(value)); }

void member_text(std::string& out, std::string_view key, std::string_view text) {
  std::string quoted;
  append_json_string(quoted, text);
  member(out, key, quoted);
}

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = -1;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

Fd open_append(const std::filesystem::path& path) {
  return Fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kDumpFileMode));
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_all(int fd, std::string_view text) {
  return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The end of the byte range a × b + c, or none when it does not fit in 64 bits.
// Callers' strides come from the capture path; a wrapped product would point a
// row copy at the wrong bytes, or far outside the plane.
std::optional<std::uint64_t> checked_mul_add(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t product = 0;
  std::uint64_t sum = 0;
  if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) {
    return std::nullopt;
  }
  return sum;
}

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

struct ColdSource {
  std::vector<std::uint8_t> pixels;  // rows packed without padding
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t capture_us = 0;
};

struct ColdJob {
  std::filesystem::path dump_dir;
  std::string name;
  ColdSource source;
  std::uint32_t fid = 0;
};

struct ColdState {
  std::string name;
  std::unordered_map<std::uint32_t, ColdSource> sources;
  std::deque<std::uint32_t> order;
  std::uint64_t start_us = 0;
  std::uint64_t total = 0;

  void remove(std::uint32_t fid) {
    const auto it = sources.find(fid);
    if (it != sources.end()) {
      total -= it->second.pixels.size();
      sources.erase(it);
    }
  }
};

enum DumpFile : std::size_t { kAuBin = 0, kAuIndex = 1, kSrcBin = 2, kSrcIndex = 3 };
constexpr std::array<std::string_view, 4> kSuffixes{".au.bin", ".au.jsonl", ".src.bin", ".src.jsonl"};

void write_cold_job(const ColdJob& job) {
  const std::string file_name = job.name + ".key-" + std::to_string(job.fid) + ".bgra";
  const std::filesystem::path file_path = job.dump_dir / file_name;
  Fd file(::open(file_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kDumpFileMode));
  if (!file.valid()) {
    const std::string error = std::error_code(errno, std::generic_category()).message();
    TAVRIC_ERROR(kTarget, "native AV1 cold source open failed; join invalid", {"fid", job.fid}, {"error", error});
    return;
  }
  if (!write_all(file.get(), job.source.pixels)) {
    const std::string error = std::error_code(errno, std::generic_category()).message();
    file.reset();
    std::error_code ignored;
    std::filesystem::remove(file_path, ignored);
    TAVRIC_ERROR(kTarget, "native AV1 cold source write failed; join invalid", {"fid", job.fid}, {"error", error});
    return;
  }
  file.reset();
  std::string line = "{";
  member(line, "fid", job.fid);
  member_text(line, "file", file_name);
  member_text(line, "fmt", "bgra");
  member(line, "w", job.source.width);
  member(line, "h", job.source.height);
  member(line, "stride", std::uint64_t{4} * job.source.width);
  member(line, "bytes", job.source.pixels.size());
  member(line, "submit_us", job.source.capture_us);
  line += "}\n";
  Fd index = open_append(job.dump_dir / (job.name + ".keysrc.jsonl"));
  if (!index.valid() || !write_all(index.get(), line)) {
    const std::string error = std::error_code(errno, std::generic_category()).message();
    TAVRIC_ERROR(kTarget, "native AV1 cold source index failed; join invalid", {"fid", job.fid}, {"error", error});
  }
}

}  // namespace

struct MeasurePin::State {
  Config config;
  Clock clock;

  std::mutex pin_mutex;
  std::optional<Reading> cached;
  std::chrono::steady_clock::time_point cached_at{};

  std::mutex dump_mutex;
  std::optional<std::string> dump_name;
  std::array<Fd, 4> files;
  std::uint64_t src_offset = 0;
  std::uint64_t last_sample_us = 0;

  std::mutex cold_mutex;
  std::optional<ColdState> cold;

  std::mutex writer_mutex;
  std::condition_variable writer_cv;
  std::deque<ColdJob> jobs;
  bool writer_busy = false;
  bool writer_closed = false;
  platform::runtime::Thread<void> writer;

  std::optional<std::string> measurement_name(MeasurePin& self) {
    if (!config.dump_dir) {
      return std::nullopt;
    }
    return self.line().name();
  }

  // Under dump_mutex: makes the files of `name` current. False when they
  // cannot be opened; the previous files stay and nothing is written.
  bool open_files(const std::string& name) {
    if (dump_name == name) {
      return true;
    }
    std::array<Fd, 4> next;
    for (std::size_t i = 0; i < next.size(); ++i) {
      next[i] = open_append(*config.dump_dir / (name + std::string(kSuffixes[i])));
      if (!next[i].valid()) {
        const std::string error = std::error_code(errno, std::generic_category()).message();
        TAVRIC_WARN(kTarget, "measure dump: cannot open files", {"name", name}, {"error", error});
        return false;
      }
    }
    files = std::move(next);
    dump_name = name;
    struct stat info {};
    src_offset = ::fstat(files[kSrcBin].get(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    last_sample_us = 0;
    return true;
  }

  void writer_loop() {
    std::unique_lock lock(writer_mutex);
    for (;;) {
      writer_cv.wait(lock, [&] { return writer_closed || !jobs.empty(); });
      if (jobs.empty()) {
        return;
      }
      ColdJob job = std::move(jobs.front());
      jobs.pop_front();
      writer_busy = true;
      lock.unlock();
      write_cold_job(job);
      lock.lock();
      writer_busy = false;
      writer_cv.notify_all();
    }
  }

  // Hands a job to the writer without waiting; an error text when refused.
  std::optional<std::string> offer(ColdJob job) {
    std::lock_guard lock(writer_mutex);
    if (writer_closed) {
      return "closed";
    }
    if (jobs.size() >= kColdWriterQueue) {
      return "full";
    }
    if (!writer.joinable()) {
      try {
        // A fault while writing ends the process, as on a plain thread.
        writer = platform::runtime::spawn_thread("tavric-av1-cold", [this]() noexcept { writer_loop(); });
      } catch (const std::system_error&) {
        fatal("spawn AV1 cold source writer");
      }
    }
    jobs.push_back(std::move(job));
    writer_cv.notify_all();
    return std::nullopt;
  }
};

Config config_from_environment() {
  Config config;
  config.pin_file = env_path("TAVRIC_MEASURE_PIN_FILE");
  config.dump_dir = env_path("TAVRIC_MEASURE_DUMP_DIR");
  config.native_av1_cold_keys = platform::env::read("TAVRIC_MEASURE_NATIVE_AV1_COLD_KEYS").bytes() == "1";
  return config;
}

MeasurePin::MeasurePin(Config config, Clock clock) : state_(std::make_unique<State>()) {
  state_->config = std::move(config);
  state_->clock = std::move(clock);
}

MeasurePin::~MeasurePin() {
  {
    std::lock_guard lock(state_->writer_mutex);
    state_->writer_closed = true;
  }
  state_->writer_cv.notify_all();
  if (state_->writer.joinable()) {
    (void)state_->writer.join();
  }
}

Reading MeasurePin::line() {
  State& s = *state_;
  if (!s.config.pin_file) {
    return {};
  }
  std::lock_guard lock(s.pin_mutex);
  const auto now = s.clock();
  if (s.cached && now - s.cached_at < std::chrono::seconds(1)) {
    return *s.cached;
  }
  std::string first_line;
  {
    std::ifstream file(*s.config.pin_file, std::ios::binary);
    if (file) {
      std::getline(file, first_line);
    }
  }
  Reading reading = parse_pin_file(first_line);
  if (!s.cached || *s.cached != reading) {
    TAVRIC_INFO(kTarget, "measure pin (diagnostic)", {"pin", debug_string(reading.pin)},
                {"record", debug_string(reading.record)});
  }
  s.cached = reading;
  s.cached_at = now;
  return reading;
}

std::optional<Pin> MeasurePin::pin() { return line().pin; }

bool MeasurePin::sample_due(std::uint64_t t) {
  State& s = *state_;
  const auto name = s.measurement_name(*this);
  if (!name) {
    return false;
  }
  std::lock_guard lock(s.dump_mutex);
  if (!s.open_files(*name)) {
    return false;
  }
  if (saturating_sub(t, s.last_sample_us) < kSampleIntervalUs) {
    return false;
  }
  s.last_sample_us = t;
  return true;
}

void MeasurePin::dump_source(std::uint32_t fid, std::string_view format, std::span<const std::uint8_t> plane,
                             std::size_t stride, std::uint32_t width, std::uint32_t height) {
  State& s = *state_;
  const auto name = s.measurement_name(*this);
  if (!name) {
    return;
  }
  const std::uint64_t bpp = format == "bgra" ? 4 : 1;
  const std::uint64_t W = width;
  const std::uint64_t H = height;
  struct Crop {
    std::uint64_t x, y, w, h;
  };
  std::array<Crop, 2> crops{};
  const std::array<std::pair<std::uint64_t, std::uint64_t>, 2> origins{
      {{W / 100, H * 42 / 100}, {W * 40 / 100, H * 62 / 100}}};
  for (std::size_t i = 0; i < crops.size(); ++i) {
    const auto [x, y] = origins[i];
    crops[i] = {x, y, std::min(W / 5, W - x), std::min(H * 12 / 100, H - y)};
  }
  // Every row of both crops must lie inside the plane before anything is
  // written, so the offsets in the index always match the bytes in src.bin.
  for (const Crop& c : crops) {
    if (c.w == 0 || c.h == 0) {
      continue;
    }
    const auto end = checked_mul_add(c.y + c.h - 1, stride, (c.x + c.w) * bpp);
    if (!end || *end > plane.size()) {
      return;
    }
  }
  std::lock_guard lock(s.dump_mutex);
  if (!s.open_files(*name)) {
    return;
  }
  std::string line = "{";
  member(line, "fid", fid);
  member_text(line, "fmt", format == "bgra" ? "bgra" : "y8");
  member(line, "W", W);
  member(line, "H", H);
  std::string crop_list = "[";
  std::vector<std::uint8_t> rows;
  for (const Crop& c : crops) {
    rows.clear();
    rows.reserve(c.w * c.h * bpp);
    for (std::uint64_t r = 0; r < c.h; ++r) {
      const auto row = plane.subspan((c.y + r) * stride + c.x * bpp, c.w * bpp);
      rows.insert(rows.end(), row.begin(), row.end());
    }
    (void)write_all(s.files[kSrcBin].get(), rows);
    std::string crop = "{";
    member(crop, "x", c.x);
    member(crop, "y", c.y);
    member(crop, "w", c.w);
    member(crop, "h", c.h);
    member(crop, "off", s.src_offset);
    crop += "}";
    if (crop_list.size() > 1) {
      crop_list += ",";
    }
    crop_list += crop;
    s.src_offset += rows.size();
  }
  crop_list += "]";
  member(line, "crops", crop_list);
  line += "}\n";
  (void)write_all(s.files[kSrcIndex].get(), line);
}

void MeasurePin::dump_au(std::string_view codec_tag, std::uint32_t fid, bool key, std::span<const std::uint8_t> bytes,
                         std::uint32_t width, std::uint32_t height, std::uint64_t submit_us, std::uint64_t out_us) {
  State& s = *state_;
  if (const auto name = s.measurement_name(*this)) {
    std::lock_guard lock(s.dump_mutex);
    if (s.open_files(*name)) {
      (void)write_all(s.files[kAuBin].get(), bytes);
      std::string line = "{";
      member(line, "fid", fid);
      member(line, "key", key ? "true" : "false");
      member(line, "bytes", bytes.size());
      member(line, "w", width);
      member(line, "h", height);
      member_text(line, "codec", codec_tag);
      member(line, "submit_us", submit_us);
      member(line, "out_us", out_us);
      line += "}\n";
      (void)write_all(s.files[kAuIndex].get(), line);
    }
  }
  if (codec_tag != "av01") {
    return;
  }
  const auto context = native_av1_cold_context();
  if (!context) {
    return;
  }
  std::optional<ColdSource> source;
  {
    std::lock_guard lock(s.cold_mutex);
    if (!s.cold || s.cold->name != context->name) {
      if (key) {
        TAVRIC_ERROR(kTarget, "native AV1 cold key has no source state; join invalid", {"fid", fid});
      }
      return;
    }
    ColdState& cold = *s.cold;
    if (const auto it = cold.sources.find(fid); it != cold.sources.end()) {
      cold.total -= it->second.pixels.size();
      source = std::move(it->second);
      cold.sources.erase(it);
    }
    if (!key || saturating_sub(submit_us, cold.start_us) > kColdWindowUs) {
      return;
    }
    if (!source) {
      TAVRIC_ERROR(kTarget, "native AV1 cold key source missing; join invalid", {"fid", fid});
      return;
    }
  }
  if (auto refused = s.offer({context->dump_dir, context->name, std::move(*source), fid})) {
    TAVRIC_ERROR(kTarget, "native AV1 cold source writer full; join invalid", {"fid", fid}, {"error", *refused});
  }
}

void MeasurePin::native_av1_cold_source(std::uint32_t fid, std::uint64_t capture_us,
                                        std::span<const std::uint8_t> plane, std::size_t stride, std::uint32_t width,
                                        std::uint32_t height) {
  const auto context = native_av1_cold_context();
  if (!context) {
    return;
  }
  const std::uint64_t row = std::uint64_t{4} * width;
  const auto packed = checked_mul_add(row, height, 0);
  const auto end = height >= 1 ? checked_mul_add(height - 1, stride, row) : std::nullopt;
  const bool valid =
      height >= 1 && stride >= row && packed && *packed <= kColdBoundBytes && end && *end <= plane.size();
  if (!valid) {
    TAVRIC_ERROR(kTarget, "native AV1 cold source invalid; join unavailable", {"fid", fid}, {"w", width}, {"h", height},
                 {"stride", stride});
    return;
  }
  State& s = *state_;
  std::lock_guard lock(s.cold_mutex);
  if (!s.cold || s.cold->name != context->name) {
    s.cold.emplace();
    s.cold->name = context->name;
    s.cold->start_us = capture_us;
  } else if (saturating_sub(capture_us, s.cold->start_us) > kColdWindowUs) {
    return;
  }
  ColdState& cold = *s.cold;
  const std::uint64_t size = row * height;
  cold.remove(fid);
  while (cold.total + size > kColdBoundBytes && !cold.order.empty()) {
    const std::uint32_t oldest = cold.order.front();
    cold.order.pop_front();
    // Fids already joined or discarded have nothing left to evict.
    if (cold.sources.contains(oldest)) {
      cold.remove(oldest);
      TAVRIC_ERROR(kTarget, "native AV1 cold source evicted at memory bound; join invalid", {"fid", oldest});
    }
  }
  ColdSource source;
  source.pixels.resize(size);
  for (std::uint32_t r = 0; r < height; ++r) {
    std::memcpy(source.pixels.data() + r * row, plane.data() + std::uint64_t{r} * stride, row);
  }
  source.width = width;
  source.height = height;
  source.capture_us = capture_us;
  cold.sources.insert_or_assign(fid, std::move(source));
  cold.total += size;
  cold.order.push_back(fid);
}

void MeasurePin::native_av1_cold_discard(std::uint32_t fid) {
  if (!native_av1_cold_context()) {
    return;
  }
  std::lock_guard lock(state_->cold_mutex);
  if (state_->cold) {
    state_->cold->remove(fid);
  }
}

std::optional<ColdContext> MeasurePin::native_av1_cold_context() {
  if (!state_->config.native_av1_cold_keys || !state_->config.dump_dir) {
    return std::nullopt;
  }
  auto name = line().name();
  if (!name) {
    return std::nullopt;
  }
  return ColdContext{*state_->config.dump_dir, std::move(*name)};
}

void MeasurePin::drain_cold_writer() {
  std::unique_lock lock(state_->writer_mutex);
  state_->writer_cv.wait(lock, [&] { return state_->jobs.empty() && !state_->writer_busy; });
}

std::uint64_t MeasurePin::cold_retained_bytes() {
  std::lock_guard lock(state_->cold_mutex);
  return state_->cold ? state_->cold->total : 0;
}

}  // namespace tavric_host::measure_pin
