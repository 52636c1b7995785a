// The network controller's interface and the configuration it is built
// with. Every event returns a NetworkControlUpdate carrying what changed.
#pragma once

#include <memory>
#include <optional>

#include "googcc/native/src/api/environment/environment.h"
#include "googcc/native/src/api/network_state_predictor.h"
#include "googcc/native/src/api/transport/network_types.h"
#include "googcc/native/src/api/units/time_delta.h"

namespace webrtc {

// An optional strategy estimating the link from feedback; this system
// installs none.
class NetworkStateEstimator {
 public:
  virtual ~NetworkStateEstimator() = default;
  // The optional lets an implementation report that it has no estimate at present.
  virtual std::optional<NetworkStateEstimate> GetCurrentEstimate() = 0;
  // The report is borrowed by reference, so an implementation should copy whatever it needs after
  // the call returns.
  virtual void OnTransportPacketsFeedback(const TransportPacketsFeedback& feedback) = 0;
  virtual void OnRouteChange(const NetworkRouteChange& route_change) = 0;
};

// Only the environment must be supplied. The constraints and stream settings start with their
// optional fields empty, which leaves those limits unspecified rather than zero.
struct NetworkControllerConfig {
  explicit NetworkControllerConfig(const Environment& env) : env(env) {}

  Environment env;
  TargetRateConstraints constraints;
  StreamsConfig stream_based_config;
  // The window in which pacing and padding budgets are expressed.
  TimeDelta pacer_time_window = TimeDelta::Millis(40);
};

// Holds its strategies by unique pointer, so the struct can be moved but not copied. Both pointers
// are null unless set, and code taking the config must handle that.
struct GoogCcConfig {
  std::unique_ptr<NetworkStateEstimator> network_state_estimator;
  std::unique_ptr<NetworkStatePredictor> network_state_predictor;
};

// Messages arrive by value, so an implementation may modify or move from them without affecting
// the caller. Each call's result has to be applied by the caller: an empty optional or an empty
// probe list means that part is unchanged, not that it should be reset.
class NetworkControllerInterface {
 public:
  virtual ~NetworkControllerInterface() = default;

  virtual NetworkControlUpdate OnNetworkAvailability(NetworkAvailability msg) = 0;
  virtual NetworkControlUpdate OnNetworkRouteChange(NetworkRouteChange msg) = 0;
  virtual NetworkControlUpdate OnProcessInterval(ProcessInterval msg) = 0;
  virtual NetworkControlUpdate OnRemoteBitrateReport(RemoteBitrateReport msg) = 0;
  virtual NetworkControlUpdate OnRoundTripTimeUpdate(RoundTripTimeUpdate msg) = 0;
  virtual NetworkControlUpdate OnSentPacket(SentPacket msg) = 0;
  virtual NetworkControlUpdate OnReceivedPacket(ReceivedPacket msg) = 0;
  virtual NetworkControlUpdate OnStreamsConfig(StreamsConfig msg) = 0;
  virtual NetworkControlUpdate OnTargetRateConstraints(TargetRateConstraints msg) = 0;
  // Carries packet counts as deltas for the interval between its start and end times, not running
  // totals.
  virtual NetworkControlUpdate OnTransportLossReport(TransportLossReport msg) = 0;
  virtual NetworkControlUpdate OnTransportPacketsFeedback(TransportPacketsFeedback msg) = 0;
  virtual NetworkControlUpdate OnNetworkStateEstimate(NetworkStateEstimate msg) = 0;
  // Defaults to false, so an implementation has to override this to declare support.
  virtual bool SupportsEcnAdaptation() const { return false; }
};

}  // namespace webrtc
