#include "platform/mac/localauthentication/localauthentication.h"

#include <mutex>
#include <utility>

#include "platform/runtime/thread.h"

namespace platform::mac::localauthentication {

namespace {

struct Model {
  std::mutex mu;
  testing::Outcome outcome = testing::Outcome::success;
  std::string error;
  std::vector<std::string> reasons;
};

Model& model() {
  static Model m;
  return m;
}

}  // namespace

std::expected<void, std::string> evaluate_policy(int policy, std::string_view reason, ReplyFn reply) {
  testing::Outcome outcome;
  std::string error;
  {
    Model& m = model();
    std::lock_guard lock(m.mu);
    m.reasons.emplace_back(reason);
    outcome = m.outcome;
    error = m.error;
  }
  if (policy != kDeviceOwnerAuthentication && policy != kDeviceOwnerAuthenticationWithBiometrics)
    return std::unexpected("The authentication policy " + std::to_string(policy) + " is not known.");
  if (outcome == testing::Outcome::raises) return std::unexpected(error);
  if (outcome == testing::Outcome::no_reply || !reply) return {};
  const bool ok = outcome == testing::Outcome::success;
  // Dropping the handle detaches the thread: the reply comes when it comes.
  runtime::spawn_thread("la-reply",
                        [reply = std::move(reply), ok, error = ok ? std::string() : error] { reply(ok, error); });
  return {};
}

namespace testing {

void reset() {
  Model& m = model();
  std::lock_guard lock(m.mu);
  m.outcome = Outcome::success;
  m.error.clear();
  m.reasons.clear();
}

void script(Outcome outcome, std::string error) {
  Model& m = model();
  std::lock_guard lock(m.mu);
  m.outcome = outcome;
  m.error = std::move(error);
}

std::vector<std::string> reasons() {
  Model& m = model();
  std::lock_guard lock(m.mu);
  return m.reasons;
}

}  // namespace testing

}  // namespace platform::mac::localauthentication
