#include "host/platform/reduce_motion/reduce_motion.h"

#include <dlfcn.h>

#include <utility>

#include "platform/log/log.h"

namespace tavric_host::reduce_motion {

namespace {

constexpr std::string_view kTarget = "tavric_host::reduce_motion";

class DylibSpi final : public Spi {
 public:
  using Getter = int (*)();
  using Setter = void (*)(bool);
  DylibSpi(Getter get, Setter put) : get_(get), put_(put) {}
  bool enabled() override { return get_() != 0; }
  void set_enabled(bool on) override { put_(on); }

 private:
  Getter get_;
  Setter put_;
};

std::shared_ptr<Spi> open_spi() {
  // The library stays open for the life of the process.
  void* library = dlopen("libAccessibility.dylib", RTLD_LAZY);
  if (library == nullptr) {
#if defined(__APPLE__)
    TAVRIC_WARN(kTarget, "reduce_motion: libAccessibility.dylib not loadable; toggle is a no-op");
#else
    // Not a fault here: the library is macOS's own, and no other system has it.
    TAVRIC_INFO(kTarget, "reduce_motion: libAccessibility.dylib not loadable; toggle is a no-op");
#endif
    return nullptr;
  }
  void* get = dlsym(library, "_AXSReduceMotionEnabled");
  void* put = dlsym(library, "_AXSSetReduceMotionEnabled");
  if (get == nullptr || put == nullptr) {
    TAVRIC_WARN(kTarget, "reduce_motion: SPI symbols missing on this macOS; toggle is a no-op");
    return nullptr;
  }
  // Looked-up C functions: the casts are the only way to call them.
  auto* getter = reinterpret_cast<DylibSpi::Getter>(get);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  auto* setter = reinterpret_cast<DylibSpi::Setter>(put);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  return std::make_shared<DylibSpi>(getter, setter);
}

}  // namespace

std::shared_ptr<Spi> system_spi() {
  static const std::shared_ptr<Spi> spi = open_spi();
  return spi;
}

const std::shared_ptr<Sessions>& Sessions::process() {
  static const auto sessions = std::make_shared<Sessions>();
  return sessions;
}

void Sessions::apply(bool on) {
  std::call_once(resolved_, [this] { spi_ = resolve_(); });
  if (!spi_ || spi_->enabled() == on) return;
  spi_->set_enabled(on);
  TAVRIC_INFO(kTarget, "reduce_motion: applied (private SPI)", {"on", on});
}

void Sessions::enter() {
  std::lock_guard lock(mutex_);
  if (count_ != 0) {
    ++count_;
    return;
  }
  std::call_once(resolved_, [this] { spi_ = resolve_(); });
  saved_ = spi_ ? std::optional<bool>(spi_->enabled()) : std::nullopt;
  apply(true);
  count_ = 1;
}

void Sessions::leave() {
  std::lock_guard lock(mutex_);
  if (count_ == 0) return;  // nothing entered: nothing to restore
  if (--count_ != 0) return;
  if (const std::optional<bool> saved = std::exchange(saved_, std::nullopt)) apply(*saved);
}

void Sessions::set(bool on) {
  std::lock_guard lock(mutex_);
  apply(on);
}

std::uint64_t Sessions::count() {
  std::lock_guard lock(mutex_);
  return count_;
}

Session Session::start(std::shared_ptr<Sessions> sessions) {
  sessions->enter();
  return Session(std::move(sessions));
}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    if (sessions_) sessions_->leave();
    sessions_ = std::move(other.sessions_);
  }
  return *this;
}

Session::~Session() {
  if (sessions_) sessions_->leave();
}

void set(bool on) { Sessions::process()->set(on); }

}  // namespace tavric_host::reduce_motion
