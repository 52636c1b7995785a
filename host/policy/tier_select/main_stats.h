// A summary of how the main encoder of the primary chain was admitted over a
// window, second by second: how many seconds its rate was bound by the
// quality floor or by shedding, and the frame rate those seconds held.
//
// The admission book is read through `MainHistory`, so this module does not
// depend on it (the link tick passes an adapter over the book):
//
//   auto stats = tier_select::main_tick(window_start_us, budget_bps, history);
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tavric_host::tier_select {

// One admitted second: what bound it, its frame-rate limit, encodes begun and
// frames emitted.
struct MainSecond {
  enum class Bound : std::uint8_t { Other, RateBound, Shedding };
  Bound bound = Bound::Other;
  double fps_limit = 0;
  std::uint32_t begun = 0;
  std::uint32_t emitted = 0;
};

class MainHistory {
 public:
  virtual ~MainHistory() = default;
  virtual std::vector<MainSecond> seconds(std::uint32_t chain, std::uint64_t since_us) = 0;
  virtual std::optional<double> floor_fps(std::uint32_t chain, std::uint32_t budget_bps) = 0;
};

struct MainStats {
  std::optional<double> floor_fps;
  double fps = 0;  // mean over the limited seconds
  std::uint32_t secs = 0;
  std::uint32_t limited_secs = 0;
  std::uint32_t shed_secs = 0;
  std::uint32_t submitted = 0;
  bool operator==(const MainStats&) const = default;
};

// Over chain 0's seconds since `start_us`.
MainStats main_tick(std::uint64_t start_us, std::uint32_t budget_bps, MainHistory& history);

}  // namespace tavric_host::tier_select
