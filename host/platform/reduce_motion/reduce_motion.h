// The system's reduce-motion accessibility setting while viewers are
// connected: the first viewer session turns it on, the last one to end puts
// back what the user had; the controlling viewer may switch it explicitly in
// between. Every read and write of the setting happens under one lock, so a
// session start, a session end and an explicit request never interleave.
//
//   reduce_motion::Session guard = reduce_motion::Session::start();  // held for the session's life
//   reduce_motion::set(false);                                        // the controller's "reducemotion"
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavric_host::reduce_motion {

// The two accessibility functions that read and write the setting.
class Spi {
 public:
  virtual ~Spi() = default;
  virtual bool enabled() = 0;
  virtual void set_enabled(bool on) = 0;
};

// "_AXSReduceMotionEnabled" and "_AXSSetReduceMotionEnabled" from
// "libAccessibility.dylib", looked up once per process; none (after one
// warning) when the library does not open or a function is missing.
std::shared_ptr<Spi> system_spi();

// The live sessions and the user's value saved by the first of them. The
// process has one (`Sessions::process()`); tests make their own over a
// scripted Spi.
class Sessions {
 public:
  // `spi` is asked for the functions on first use; it may give none.
  explicit Sessions(std::function<std::shared_ptr<Spi>()> spi = system_spi) : resolve_(std::move(spi)) {}
  static const std::shared_ptr<Sessions>& process();

  void enter();
  void leave();
  void set(bool on);
  std::uint64_t count();

 private:
  // Writes `on` unless the setting already holds it; the lock is held.
  void apply(bool on);

  std::function<std::shared_ptr<Spi>()> resolve_;
  std::once_flag resolved_;
  std::shared_ptr<Spi> spi_;
  std::mutex mutex_;
  std::uint64_t count_ = 0;
  std::optional<bool> saved_;
};

// One viewer session's hold on reduced motion.
class Session {
 public:
  static Session start(std::shared_ptr<Sessions> sessions = Sessions::process());
  Session(Session&& other) noexcept = default;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

 private:
  explicit Session(std::shared_ptr<Sessions> sessions) : sessions_(std::move(sessions)) {}
  std::shared_ptr<Sessions> sessions_;
};

// The controlling viewer's explicit request: applied at once, leaving the
// count and the saved value alone.
void set(bool on);

}  // namespace tavric_host::reduce_motion
