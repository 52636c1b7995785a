/*
 * Sends a unary call through the policy loop, which takes its target from a source and sends with
 * an attempt step that may run more than once. A pinned channel wraps its one node and connection
 * in a source, a selecting channel asks its shared Selection for a new source per call, and a
 * channel with neither form fails before the loop. Copies of a pinned channel share one Pinned,
 * whose mutex guards the policy cache while its random state is a relaxed atomic.
 */
#include "velid/connect/channel/channel.h"

#include <algorithm>
#include <chrono>

namespace velid::connect::channel {

namespace {

std::string lowered(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Returns 0 for a clock set before the epoch. Whole seconds and the rest are converted apart and
// joined as unsigned, so 1.5 s gives 1 * 1'000'000'000 + 500'000'000.
std::uint64_t wall_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1'000'000'000ULL + static_cast<std::uint64_t>(nanos.count());
}

// The one node of a pinned channel as the loop's source.
class PinnedSource final : public policy::Source {
 public:
  explicit PinnedSource(Pinned& pinned) : pinned_(pinned) {}

  // The time limit and the set of strings are ignored, so a retry gets the same node again.
  Task<std::expected<policy::Choice, Error>> choose(Timeout, const std::set<std::string>&) override {
    co_return policy::Choice{policy::Pick{pinned_.node(), std::nullopt}, std::nullopt, false};
  }
  void not_holder(const LeaseTag&) override {}
  Task<std::expected<std::shared_ptr<const RpcConnection>, Error>> connect(const policy::Pick&, Timeout) override {
    co_return pinned_.shared_connection();
  }
  double random() override { return pinned_.random(); }

 private:
  Pinned& pinned_;
};

bool session_call(const StreamHeader& header, const CallOptions& options) {
  return options.session_id != 0 || header.session_id != 0;
}

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    // Without the cast a signed char of 0x80 or more would be sign-extended and flip the upper 56
    // bits too.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

Pinned::Pinned(Private, RpcConnection conn, std::string node_id, std::shared_ptr<LiveConnect> live)
    : conn_(std::make_shared<const RpcConnection>(std::move(conn))), live_(std::move(live)) {
  // Lowered before hashing and before the peer is made, so two spellings of one id give the same
  // key.
  const std::string id = lowered(std::move(node_id));
  seed_ = (fnv1a64(id) ^ wall_nanos()) | 1;  // never 0, which would freeze the sequence
  random_.store(seed_, std::memory_order_relaxed);
  node_ = peers::Peer::create(id);
  cached_from_ = live_->current();
}

std::shared_ptr<Pinned> Pinned::live(RpcConnection conn, std::shared_ptr<LiveConnect> live) {
  // The id is read here because the next line moves the connection away.
  std::string id = conn.conn().remote_id();
  return with_node(std::move(conn), std::move(id), std::move(live));
}

std::shared_ptr<Pinned> Pinned::with_node(RpcConnection conn, std::string node_id, std::shared_ptr<LiveConnect> live) {
  return std::make_shared<Pinned>(Private{}, std::move(conn), std::move(node_id), std::move(live));
}

std::shared_ptr<const CallPolicy> Pinned::policy(std::string_view service) {
  std::shared_ptr<const ConnectConfig> current = live_->current();
  std::lock_guard lk(cache_mu_);
  // Snapshots are compared by pointer. The cache holds a reference to its own snapshot, so a new
  // one cannot reuse that address and pass for the old. Calls already running keep their policy
  // through their shared_ptr when the map is cleared.
  if (current != cached_from_) {
    policies_.clear();
    cached_from_ = std::move(current);
  }
  if (auto it = policies_.find(service); it != policies_.end()) return it->second;
  auto built = std::make_shared<const CallPolicy>(cached_from_->pinned_policy(service));
  policies_.emplace(std::string(service), built);
  return built;
}

double Pinned::random() {
  const std::uint64_t next = policy::xorshift(random_.load(std::memory_order_relaxed));
  random_.store(next, std::memory_order_relaxed);
  return policy::unit(next);
}

Channel Channel::from(RpcConnection conn) {
  return pinned(Pinned::live(std::move(conn), LiveConnect::fixed(ConnectConfig{})));
}

// The pointer must not be null: unary_marked goes by the variant's type alone and dereferences
// what it finds.
Channel Channel::pinned(std::shared_ptr<Pinned> pinned) {
  Channel c;
  c.form_ = std::move(pinned);
  return c;
}

Channel Channel::selecting(std::shared_ptr<Selection> selection) {
  Channel c;
  c.form_ = std::move(selection);
  return c;
}

CallOptions attempt_options(const CallOptions& options, Timeout limit, const std::optional<LeaseTag>& lease) {
  CallOptions out = options;
  out.timeout = limit;
  if (lease) {
    // The prefix has 12 characters, so "velid.lease.epoch" goes while "velid.lease" with its 11
    // stays. Erasing comes before appending, or the tag's own pairs would be removed as well.
    std::erase_if(out.metadata,
                  [](const error::Detail& d) { return d.first.size() >= 12 && d.first.starts_with("velid.lease."); });
    for (auto& pair : lease->metadata()) out.metadata.push_back(std::move(pair));
  }
  return out;
}

bool needs_record(const std::vector<select::Term>& terms) {
  return std::any_of(terms.begin(), terms.end(), [](const select::Term& t) {
    return t.key.kind != select::KeyKind::Id && t.key.kind != select::KeyKind::NodeStatus;
  });
}

Error no_server() {
  return Error(error::InvalidArgument{
      "this VelidClient was started without a server: name a peer (VelidClient::node().rpc_connect) or configure an "
      "address or [connect]"});
}

Task<std::expected<Bytes, Error>> Channel::unary_marked(const StreamHeader& header_template, Bytes request,
                                                        const CallOptions& options, std::uint8_t idempotent) const {
  if (std::holds_alternative<std::monostate>(form_)) co_return std::unexpected(no_server());
  const policy::AttemptStep step = [&](const RpcConnection& conn, Timeout limit, Timeout,
                                       const std::optional<LeaseTag>& lease,
                                       std::uint32_t attempt) -> Task<policy::AttemptResult> {
    // Without a lease tag the attempt's options differ from the caller's only in the timeout, which apply takes.
    StreamHeader header = lease ? attempt_options(options, limit, lease).apply(header_template, limit)
                                : options.apply(header_template, limit);
    // The send consumes its bytes, so each attempt gets a copy and a retry still has the whole
    // request.
    Bytes bytes = request;
    conn.start_obs(header);
    // Starts false for each attempt and travels with the failure, so the loop can tell a request
    // that was sent from one that was not.
    std::atomic<bool> sent{false};
    auto reply = co_await conn.unary_once(header, std::move(bytes), limit, &sent, static_cast<std::int32_t>(attempt));
    if (reply) co_return std::move(*reply);
    co_return std::unexpected(policy::AttemptFailure{std::move(reply.error()), sent.load(std::memory_order_acquire)});
  };
  policy::CallInputs inputs{header_template.service, options.timeout, session_call(header_template, options),
                            (idempotent & 1U) != 0, options.report};
  if (const auto* form = std::get_if<std::shared_ptr<Pinned>>(&form_)) {
    const std::shared_ptr<Pinned> pinned = *form;  // the call keeps the node and connection alive
    const std::shared_ptr<const CallPolicy> p = pinned->policy(header_template.service);
    PinnedSource source(*pinned);
    co_return co_await policy::run(source, *p, std::move(inputs), step);
  }
  // Only the selecting form is left here, so get cannot throw.
  const std::shared_ptr<Selection> selection = std::get<std::shared_ptr<Selection>>(form_);
  // Owned by this coroutine until the loop ends, since the loop uses both the source and the
  // policy inside it by reference.
  std::unique_ptr<SelectingSource> source = selection->source(header_template.service, options);
  co_return co_await policy::run(*source, source->policy(), std::move(inputs), step);
}

}  // namespace velid::connect::channel
