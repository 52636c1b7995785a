// `ExposeAdvertiser`: keeps every exposed name discoverable, as the pseudo
// service "http:<name>" in the node's published identity (at once, on every
// pass) and as an endpoint lease of that pseudo service (contract id "http")
// in the registry document, written by the server's lease publisher, which
// renews it from then on. A pass that could not publish is retried after
// 1 s, doubling up to 15 s; a successful pass sets the wait back to 1 s. A
// change of the exposed set runs a pass at once. Failures are warnings
// (target "velid::rpc::server", field "error"); none stops the advertiser.
//
//   auto adv = ExposeAdvertiser::start(state, expose.watch_exposed());
//   ...
//   co_await adv->withdraw();   // the loop ends, the leases are withdrawn
//
// A server started with an exposure runs one (`Expose::advertise`) and
// withdraws it when it retracts its publications.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/mutex.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"
#include "velid-expose/node.h"
#include "velid/error/error.h"
#include "velid/rpc/baseline/identity_handle.h"
#include "velid/rpc/exposure.h"
#include "velid/rpc/leases.h"

namespace velid::expose::advertise {

using Names = velid_expose::node::Exposed;
using Keys = std::vector<std::pair<std::string, std::string>>;
template <typename T>
using Result = std::expected<T, error::Error>;

inline constexpr std::string_view kContractId = "http";
inline constexpr std::chrono::seconds kFirstRetry{1};
inline constexpr std::chrono::seconds kMaxRetry{15};

std::string pseudo_service(const std::string& name);
Keys keys(const Names& names);

// Where the leases go: the lease publisher and the registry document, opened
// for writing on first need. The server's is `PublisherSink`; tests script one.
class LeaseSink {
 public:
  virtual ~LeaseSink() = default;
  virtual bool is_open() const = 0;
  // The registry document the leases are written into, once open; none
  // where the sink has no document of its own.
  virtual std::optional<docs::Doc> registry() const { return std::nullopt; }
  virtual platform::runtime::Task<Result<void>> open() = 0;
  virtual platform::runtime::Task<Result<void>> add(std::vector<rpc::leases::LeaseSpec> specs) = 0;
  virtual platform::runtime::Task<Result<void>> withdraw(Keys keys) = 0;
};

// The server's lease publisher over the registry document the server's
// publication has open, or the `[connect]` registry reference to open it from.
class PublisherSink final : public LeaseSink {
 public:
  PublisherSink(std::shared_ptr<node::Node> node, std::shared_ptr<rpc::leases::LeasePublisher> publisher,
                std::optional<docs::Doc> doc, std::optional<std::string> reference)
      : node_(std::move(node)),
        publisher_(std::move(publisher)),
        doc_(std::move(doc)),
        reference_(std::move(reference)) {}
  bool is_open() const override { return doc_.has_value(); }
  const std::optional<docs::Doc>& doc() const { return doc_; }
  std::optional<docs::Doc> registry() const override { return doc_; }
  platform::runtime::Task<Result<void>> open() override;
  platform::runtime::Task<Result<void>> add(std::vector<rpc::leases::LeaseSpec> specs) override;
  platform::runtime::Task<Result<void>> withdraw(Keys keys) override;

 private:
  std::shared_ptr<node::Node> node_;
  std::shared_ptr<rpc::leases::LeasePublisher> publisher_;
  std::optional<docs::Doc> doc_;
  std::optional<std::string> reference_;
};

struct Leases {
  Names current;  // names whose leases are published
  std::shared_ptr<LeaseSink> sink;
  std::string alpn;
  // Withdraws stale names (forgotten even if that fails) and publishes fresh
  // ones; whether everything it had to do succeeded.
  platform::runtime::Task<bool> sync(Names wanted);
};

struct State {
  std::shared_ptr<rpc::baseline::NodeIdentityHandle> identity;
  std::optional<Leases> leases;
};

class ExposeAdvertiser final : public rpc::exposure::Advertiser {
 public:
  using SharedState = std::shared_ptr<platform::runtime::Mutex<State>>;

  // One pass at once, then the loop.
  static platform::runtime::Task<std::unique_ptr<ExposeAdvertiser>> start(
      SharedState state, platform::runtime::watch::Receiver<Names> exposed);
  ~ExposeAdvertiser() override { task_.abort(); }
  ExposeAdvertiser(const ExposeAdvertiser&) = delete;
  ExposeAdvertiser& operator=(const ExposeAdvertiser&) = delete;

  // The registry document the leases were written into, for the stop's flush.
  platform::runtime::Task<std::optional<docs::Doc>> withdraw() override;

 private:
  ExposeAdvertiser(SharedState state, platform::runtime::AbortHandle task)
      : state_(std::move(state)), task_(std::move(task)) {}
  SharedState state_;
  platform::runtime::AbortHandle task_;
};

// One pass over the current exposed set; whether it succeeded.
platform::runtime::Task<bool> run_pass(const ExposeAdvertiser::SharedState& state,
                                       platform::runtime::watch::Receiver<Names>& exposed);

}  // namespace velid::expose::advertise
