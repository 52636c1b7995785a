// The scope of one audio sample on its way to the wire: the audio writer
// installs it around the write of a sample, the transport writer claims it
// for each RTP packet of that sample, asks whether the sample may still be
// written and counts what went out.
//
//   auto scope = std::make_shared<native_audio::SampleScope>(true, [&] { return may_hear(); });
//   {
//     native_audio::SampleScope::Installed installed(scope);
//     co_await track->write_sample(bytes, frame);   // the writer's claim takes it
//   }
//   scope->written();                                // packets that reached the wire
//
// The slot is per thread: the scope is installed on the thread that starts
// the write, and the first claim (which runs before the writer's first
// suspension) takes it out, so a later write on that thread never sees it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace tavric_host::native_audio {

class SampleScope {
 public:
  // `selected`: the sample belongs to the session's selected audio. `admit`
  // answers whether the sample may still be written; none admits always.
  explicit SampleScope(bool selected, std::function<bool()> admit = {})
      : selected_(selected), admit_(std::move(admit)) {}

  // Takes the scope installed for the current write. Fails with "selected
  // audio lacks sample permission scope" without one and with "selected
  // audio received an unselected sample" when its sample is not selected
  // (the scope is taken either way); otherwise counts a claim.
  static std::expected<std::shared_ptr<SampleScope>, std::string> claim();

  bool admits() const { return !admit_ || admit_(); }
  void count_written() noexcept { written_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t written() const noexcept { return written_.load(std::memory_order_relaxed); }
  std::uint64_t claims() const noexcept { return claims_.load(std::memory_order_relaxed); }
  bool selected() const noexcept { return selected_; }

  // Puts a scope in this thread's slot for the write it guards; on leaving,
  // clears the slot if that scope is still there unclaimed, and puts back
  // whatever the slot held before.
  class Installed {
   public:
    explicit Installed(std::shared_ptr<SampleScope> scope);
    ~Installed();
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;

   private:
    std::shared_ptr<SampleScope> scope_;
    std::shared_ptr<SampleScope> previous_;
  };

 private:
  bool selected_;
  std::function<bool()> admit_;
  std::atomic<std::uint64_t> claims_{0};
  std::atomic<std::uint64_t> written_{0};
};

}  // namespace tavric_host::native_audio
