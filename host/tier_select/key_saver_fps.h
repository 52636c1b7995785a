// The frame rate the AV1 key-saver tier runs at, published process-wide for
// the chain ladder that turns it into encoder targets.
//
// Every viewer session's tier selection holds one entry; the published value
// (`KEY_SAVER_FPS`) is the lowest non-zero rate among them, 0 when none runs.
// A session that ends removes only its own entry, so one session's end never
// clears the rate another still runs at.
//
//   tier_select::KeySaverRates::Entry mine = tier_select::key_saver_rates().join();
//   mine.set(8);                                    // this session runs at 8 fps
//   KEY_SAVER_FPS.load(std::memory_order_relaxed);  // 8, or lower if another runs slower
//   mine.clear();                                   // (also on destruction)
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

namespace tavric_host::tier_select {

// 0 when no key-saver tier runs, else its frame rate (1..=15).
inline std::atomic<std::uint32_t> KEY_SAVER_FPS{0};

class KeySaverRates {
 public:
  // Publishes into `out`; the process has one over `KEY_SAVER_FPS`.
  explicit KeySaverRates(std::atomic<std::uint32_t>& out) noexcept : out_(&out) {}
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
  std::uint32_t published() const noexcept { return out_->load(std::memory_order_relaxed); }

 private:
  void set(std::uint64_t id, std::uint32_t fps);
  void publish_locked();

  std::atomic<std::uint32_t>* out_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::uint32_t> rates_;
  std::uint64_t next_id_ = 1;
};

KeySaverRates& key_saver_rates();

}  // namespace tavric_host::tier_select
