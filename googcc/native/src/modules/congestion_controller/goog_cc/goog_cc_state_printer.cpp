/*
 * Flattens the loss-based estimator's state, plus two values of the network controller, into a
 * list of key and value pairs. Everything is read through const accessors, so a call changes
 * nothing. One flag, whether the estimator is enabled, decides between its real values and
 * placeholders.
 */
#include "googcc/native/src/modules/congestion_controller/goog_cc/goog_cc_state_printer.h"

#include <optional>

#include "googcc/native/src/modules/congestion_controller/goog_cc/loss_based_bwe_v2.h"

namespace webrtc {

namespace {

int64_t Bps(DataRate rate) { return rate.IsFinite() ? rate.bps() : -1; }
// An empty optional and an infinite rate both come out as -1, so a reader cannot tell them apart.
int64_t Bps(const std::optional<DataRate>& rate) { return rate ? Bps(*rate) : -1; }
int64_t Us(Timestamp at) { return at.IsFinite() ? at.us() : -1; }
int64_t Us(TimeDelta duration) { return duration.IsFinite() ? duration.us() : -1; }

}  // namespace

std::vector<StateField> GoogCcStatePrinter::Read(const GoogCcNetworkController& controller) {
  const LossBasedBweV2& loss = controller.bandwidth_estimation().loss_based_bandwidth_estimator_v2();
  const bool on = loss.IsEnabled();
  // The argument is evaluated before the lambda runs, so the getters wrapped in rate or ratio are
  // called even when the estimator is off. The ternaries and && in the list do skip their getters.
  const auto rate = [on](int64_t bps) -> int64_t { return on ? bps : -1; };
  const auto ratio = [on](double value) -> double { return on ? value : 0.0; };
  // The type of each value picks the variant alternative, which the int64_t braces make explicit.
  // in_alr and published_state come from the controller and keep their real values when the
  // estimator is off.
  return {
      {"enabled", on},
      {"ready", on && loss.IsReady()},
      {"in_alr", controller.previously_in_alr()},
      {"state", on ? static_cast<int64_t>(loss.loss_based_result().state) : int64_t{-1}},
      {"published_state", int64_t{controller.last_loss_based_state()}},
      {"observations", on ? int64_t{loss.num_observations()} : int64_t{0}},
      {"estimate_bps", rate(Bps(loss.loss_based_result().bandwidth_estimate))},
      {"ack_bps", rate(Bps(loss.acknowledged_bitrate()))},
      {"delay_bps", rate(Bps(loss.delay_based_estimate()))},
      {"lower_bps", rate(Bps(loss.cached_instant_lower_bound()))},
      {"upper_bps", rate(Bps(loss.cached_instant_upper_bound()))},
      {"observation_send_us", rate(Us(loss.last_send_time_most_recent_observation()))},
      {"hold_until_us", rate(Us(loss.last_hold_timestamp()))},
      {"next_hold_us", rate(Us(loss.hold_duration()))},
      {"hold_bps", rate(Bps(loss.hold_rate()))},
      {"recovery_until_us", rate(Us(loss.recovering_after_loss_timestamp()))},
      {"recovery_limit_bps", rate(Bps(loss.bandwidth_limit_in_current_window()))},
      {"best_bps", rate(Bps(loss.current_best_estimate().loss_limited_bandwidth))},
      {"padding_since_us", rate(Us(loss.last_padding_info_time()))},
      {"padding_bps", rate(Bps(loss.last_padding_rate()))},
      {"average_loss", ratio(loss.average_reported_loss_ratio())},
      {"inherent_loss", ratio(loss.current_best_estimate().inherent_loss)},
      {"previous_best_bps", rate(Bps(loss.previous_best_bandwidth()))},
      {"winning_candidate_bps", rate(Bps(loss.winning_candidate_bandwidth()))},
      {"winning_candidate_inherent_loss", ratio(loss.winning_candidate_inherent_loss())},
      {"after_loss_guard_bps", rate(Bps(loss.bandwidth_after_loss_guard()))},
      {"loss_guard_applied", on && loss.loss_guard_applied()},
  };
}

}  // namespace webrtc
