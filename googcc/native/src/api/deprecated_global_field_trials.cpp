/*
 * Keeps one pointer to a process-wide trial string and answers each lookup by scanning that text
 * afresh. View objects hold no state, so all of them, copies included, see a newly set string at
 * once.
 */
#include "googcc/native/src/api/deprecated_global_field_trials.h"

#include <atomic>

namespace webrtc {
namespace {
std::atomic<const char*> g_trials{nullptr};
}  // namespace

void DeprecatedGlobalFieldTrials::SetTrialString(const char* trials) {
  // Only the pointer is stored. Release here pairs with acquire in GetValue, so a reader that sees
  // the pointer also sees the text written before it.
  g_trials.store(trials, std::memory_order_release);
}

std::unique_ptr<FieldTrialsView> DeprecatedGlobalFieldTrials::CreateCopy() const {
  return std::make_unique<DeprecatedGlobalFieldTrials>();
}

std::string DeprecatedGlobalFieldTrials::GetValue(std::string_view key) const {
  const char* trials = g_trials.load(std::memory_order_acquire);
  if (trials == nullptr) return {};
  std::string_view rest(trials);
  // Pair by pair; the first malformed pair ends the scan.
  while (!rest.empty()) {
    const size_t name_end = rest.find('/');
    if (name_end == std::string_view::npos || name_end == 0) break;
    const size_t value_end = rest.find('/', name_end + 1);
    if (value_end == std::string_view::npos || value_end == name_end + 1) break;
    if (rest.substr(0, name_end) == key) {
      // For "A/1/" the slashes are at 1 and 3, so the value is one character from position 2.
      return std::string(rest.substr(name_end + 1, value_end - name_end - 1));
    }
    rest.remove_prefix(value_end + 1);
  }
  return {};
}

}  // namespace webrtc
