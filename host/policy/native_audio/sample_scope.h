// The scope of one audio sample on its way to the wire: the session's audio
// writer installs it in the session's sample slot around the write of a
// sample, the transport writer claims it for the RTP packet the stack made of
// that sample, asks whether the sample may still be written and counts what
// went out.
//
//   auto slot = std::make_shared<native_audio::SampleSlot>();     // one a session, shared with the tap
//   auto scope = std::make_shared<native_audio::SampleScope>(true, [&] { return may_hear(); });
//   {
//     native_audio::SampleSlot::Installed installed(*slot, scope);
//     co_await track->write_sample(bytes, frame);                   // the writer's claim takes it
//   }
//   scope->written();                                                // packets that reached the wire
//
// The runtime has no task-local storage, so the slot belongs to the session:
// a session writes one audio sample at a time, from its audio writer's task.
// The claim takes the scope out of the slot, so a second packet never claims
// a sample twice and a scope never outlives the write it was installed for.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tavric_host::native_audio {

class SampleScope;

// The session's slot for the scope of the sample being written.
class SampleSlot {
 public:
  // Puts a scope in the slot for the write it guards; on leaving, clears the
  // slot if that scope is still there unclaimed.
  class Installed {
   public:
    Installed(SampleSlot& slot, std::shared_ptr<SampleScope> scope);
    ~Installed();
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;

   private:
    SampleSlot& slot_;
    std::shared_ptr<SampleScope> scope_;
  };

 private:
  friend class SampleScope;
  std::mutex mutex_;
  std::shared_ptr<SampleScope> scope_;
};

class SampleScope {
 public:
  // `selected`: the sample belongs to the session's selected audio. `admit`
  // answers whether the sample may still be written; none admits always.
  explicit SampleScope(bool selected, std::function<bool()> admit = {})
      : selected_(selected), admit_(std::move(admit)) {}

  // Takes the scope installed in `slot` for the current write. Fails with
  // "selected audio lacks sample permission scope" without one and with
  // "selected audio received an unselected sample" when its sample is not
  // selected (the scope is taken either way); otherwise counts a claim.
  static std::expected<std::shared_ptr<SampleScope>, std::string> claim(SampleSlot& slot);

  bool admits() const { return !admit_ || admit_(); }
  void count_written() noexcept { written_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t written() const noexcept { return written_.load(std::memory_order_relaxed); }
  std::uint64_t claims() const noexcept { return claims_.load(std::memory_order_relaxed); }
  bool selected() const noexcept { return selected_; }

 private:
  bool selected_;
  std::function<bool()> admit_;
  std::atomic<std::uint64_t> claims_{0};
  std::atomic<std::uint64_t> written_{0};
};

}  // namespace tavric_host::native_audio
