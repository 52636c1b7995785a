// The frame rate the AV1 key-saver tier runs at, published for the chain
// ladder that turns it into encoder targets. The host builds one board and
// hands it to its chain ladder's ports, which read it, and to every session,
// whose tier selection joins it; tests make their own.
//
// Every session holds one entry; the published value is the lowest non-zero
// rate among them, 0 when none runs. A session that ends removes only its own
// entry, so one session's end never clears the rate another still runs at.
//
//   tier_select::KeySaverRates::Entry mine = rates.join();
//   mine.set(8);         // this session runs at 8 fps
//   rates.published();   // 8, or lower if another session runs slower
//   mine.clear();        // (also on destruction)
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace tavric_host::tier_select {

class KeySaverRates {
 public:
  KeySaverRates() = default;
  KeySaverRates(const KeySaverRates&) = delete;
  KeySaverRates& operator=(const KeySaverRates&) = delete;

  // One session's entry; removes itself when cleared or destroyed.
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&& other) noexcept;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { clear(); }

    // 0 is the same as clear().
    void set(std::uint32_t fps);
    void clear();

   private:
    friend class KeySaverRates;
    Entry(KeySaverRates* rates, std::uint64_t id) noexcept : rates_(rates), id_(id) {}
    KeySaverRates* rates_ = nullptr;
    std::uint64_t id_ = 0;
  };

  Entry join();
  // 0 when no key-saver tier runs, else the lowest running rate (1..=15).
  std::uint32_t published() const noexcept { return published_.load(std::memory_order_relaxed); }

 private:
  void set(std::uint64_t id, std::uint32_t fps);
  void publish_locked();

  std::atomic<std::uint32_t> published_{0};
  std::mutex mutex_;
  std::map<std::uint64_t, std::uint32_t> rates_;
  std::uint64_t next_id_ = 1;
};

}  // namespace tavric_host::tier_select
