// Which run of a stream armed the stream's quality ladder. A run releases the
// ladder only while it is still the run that armed it last, so a stream
// started again before its old run was retired keeps the new run's ladder
// (the actor may start a stream again as soon as its old record is gone,
// while the old run's retirement is still on its way).
//
//   custody.arm(sid, run, [&] { ladders.ensure(sid, top_bps, chroma_top_bps); });
//   ...
//   custody.release(sid, run, [&] { table->retire(sid); });
//
// Arming and releasing run their function under the custody lock, so a
// release can never overtake a newer arm. Lock order: the custody lock, then
// the ladder table's locks; neither function may start or retire a chain.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace tavric_host::chain_core {

class LadderCustody {
 public:
  LadderCustody() = default;
  LadderCustody(const LadderCustody&) = delete;
  LadderCustody& operator=(const LadderCustody&) = delete;

  // Runs `ensure` and makes `run` the stream's arming run.
  void arm(std::uint32_t sid, const void* run, const std::function<void()>& ensure);
  // Runs `retire` and forgets the arming run only when `run` armed the
  // stream's ladder last; answers whether it did.
  bool release(std::uint32_t sid, const void* run, const std::function<void()>& retire);

 private:
  std::mutex mu_;
  std::unordered_map<std::uint32_t, const void*> armed_;
};

}  // namespace tavric_host::chain_core
