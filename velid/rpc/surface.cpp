/*
 * Publishes the contracts of a server's services at start and takes the active surface down later.
 * At start, each contract is staged with the node's blob store, then a registry is opened and the
 * manifest entries are written. Problems there are gathered as text and at worst leave the server
 * without published contracts. Deactivation undoes the registry entries, identity records, late
 * slot and sessions under one state lock.
 */
#include "velid/rpc/surface.h"

#include <fmt/format.h>
#include <limits>

#include "platform/log/log.h"
#include "velid-transport-core/contract/manifest.h"
#include "velid/rpc/contract.h"
#include "velid/rpc/registry_writers.h"

namespace velid::rpc::surface {

namespace rt = platform::runtime;
using velid::error::Error;

namespace {

constexpr std::string_view kServerTarget = "velid::rpc::server";

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += dynamic::quoted(items[i]);
  }
  return out + "]";
}

// Holds either files or failure, never both; service and version mean something only together with
// files.
struct OneStaging {
  std::optional<std::vector<publish::File>> files;
  std::string service;
  std::int32_t version = 0;
  std::optional<std::string> failure;
};

// The collection of one publishable, or why it has none.
OneStaging collection_of(const Publishable& p, const std::string& author, std::int64_t at_ms) {
  const std::string label = p.label();
  if (const auto* s = std::get_if<StaticService>(&p.value)) {
    const contract::ContractArtifacts* art = s->service->contract_artifacts();
    if (art == nullptr)
      return {std::nullopt, {}, 0, fmt::format("{}: no contract to publish (hand-written dispatcher)", label)};
    // A copy, so marking it scoped below changes what is published and not the service's own
    // artifacts. The flag is only ever raised here, never cleared.
    velid_transport_core::contract::ServiceContract c = art->contract;
    if (s->session_scoped) c.scoped = true;
    auto files = velid_transport_core::contract::build_contract_collection(c, art->types, author, at_ms);
    if (!files) return {std::nullopt, {}, 0, fmt::format("{}: {}", label, files.error().message())};
    std::vector<publish::File> out(files->begin(), files->end());
    return {std::move(out), c.name, c.version, std::nullopt};
  }
  const auto& d = std::get<dynamic::DynamicService>(p.value);
  if (d.raw) return {std::nullopt, {}, 0, fmt::format("{}: no contract to publish (raw payload dispatcher)", label)};
  auto files = d.contract_collection(author, at_ms);
  if (!files) return {std::nullopt, {}, 0, fmt::format("{}: {}", label, files.error().display())};
  std::vector<publish::File> out(files->begin(), files->end());
  return {std::move(out), d.name, d.version, std::nullopt};
}

// A missing default author ends the whole step with nullopt, since staging needs it. A failure of
// one publishable is only noted: three services of which one has a raw dispatcher give two staged
// contracts and one failure.
rt::Task<std::optional<Staged>> stage_all(const node::Node& node, const std::vector<Publishable>& publishables,
                                          std::vector<std::string>& failures) {
  auto author = node.docs().default_author();
  if (!author) {
    failures.push_back("staging: " + author.error().display());
    co_return std::nullopt;
  }
  // Taken once, so all contracts of one start carry the same time.
  const std::int64_t at_ms = publication_time_ms();
  Staged staged{*author, {}};
  for (const auto& p : publishables) {
    OneStaging one = collection_of(p, *author, at_ms);
    if (one.failure) {
      failures.push_back(std::move(*one.failure));
      continue;
    }
    auto s = co_await publish::stage_collection(std::move(*one.files), node.blobs(), *author, one.service, one.version,
                                                at_ms);
    if (!s) {
      failures.push_back(fmt::format("{}: {}", p.label(), s.error().display()));
      continue;
    }
    staged.contracts.push_back(std::move(*s));
  }
  co_return staged;
}

// Publishes all contracts or reports an error: the first failed write retracts what was written so
// far. The parameters are taken by value because the coroutine uses them after suspending.
rt::Task<Result<Advertised>> advertise_all(docs::Doc registry, std::vector<publish::StagedContract> contracts,
                                           std::string author, std::int32_t leeway, bool shared) {
  Advertised ad{registry, author, {}, {}, {}, leeway, shared};
  for (const auto& c : contracts) {
    PublishedService svc{c.service, c.contract_id, c.version};
    std::vector<std::pair<publish::Bytes, publish::Bytes>> entries = c.entries();
    for (const auto& [key, value] : entries) {
      // Recorded before the write, so the retraction also covers the key whose write failed.
      ad.keys.push_back(key);
      auto w = co_await registry.set_bytes(author, key, value);
      if (w) continue;
      // A service normally joins the list only after its last entry, so the one in progress is
      // added here for the retraction. If the second contract fails on its third key, keys holds
      // all of the first contract's keys plus three, and services holds both.
      ad.services.push_back(svc);
      (void)co_await publish::retract_shared(ad.keys, ad.services, registry, author, leeway, shared);
      co_return std::unexpected(
          Error::transport(fmt::format("manifest publication: {} v{}: {}", c.service, c.version, w.error().display())));
    }
    // The entries are moved only now, after the loop that reads them.
    ad.manifests.push_back(leases::ManifestEntries{c.service, c.contract_id, author, std::move(entries)});
    ad.services.push_back(std::move(svc));
  }
  co_return ad;
}

}  // namespace

std::string Publishable::label() const {
  if (const auto* s = std::get_if<StaticService>(&value)) {
    return fmt::format("{} v{}", s->service->name(), s->service->version());
  }
  const auto& d = std::get<dynamic::DynamicService>(value);
  return fmt::format("{} v{}", d.name, d.version);
}

std::int64_t publication_time_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives 0 and not a negative time.
  if (since.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                       : static_cast<std::int64_t>(ms);
}

// The result carries no registry, services or advertised entries, only the failures. The list may
// be empty, when there was nothing to publish in the first place.
StartPublication start_publication_skipped(std::vector<std::string> failures) {
  TAVRIC_INFO(kServerTarget, "manifest publication skipped; serving without published contracts",
              {"failures", debug_list(failures)});
  return StartPublication{std::nullopt, std::nullopt, {}, std::move(failures)};
}

// Without a reference the registry is opened with a null one and returned unchecked. With a
// reference, the node's stored access is looked up first, so a read-only namespace is refused
// before any entry is written.
rt::Task<Result<docs::Doc>> publication_registry(const node::Node& node, std::optional<std::string> reference) {
  if (!reference) co_return co_await registry_writers::RegistryWriters::open(node, nullptr);
  auto ref = registry_writers::RegistryRef::parse(*reference);
  if (!ref) co_return std::unexpected(ref.error());
  auto doc = co_await registry_writers::RegistryWriters::open(node, &*ref);
  if (!doc) co_return std::unexpected(doc.error());
  const platform::docs::NamespaceId id = doc->id();
  auto access = co_await node.docs().client().stored_access(id);
  if (!access) co_return std::unexpected(Error::transport(access.error()));
  // Two layers: the outer one failed if the lookup itself failed, the inner one is empty if the
  // namespace is not stored on this node. Only then is the access itself read.
  if (!*access) {
    co_return std::unexpected(Error::transport(fmt::format(
        "namespace {} is not in the local replica store, so its authority cannot be reported", id.to_hex())));
  }
  if (**access == velid_transport_core::NamespaceAccess::Read) {
    co_return std::unexpected(Error(error::InvalidArgument{
        ref->is_ticket() ? "[connect] registry is a read ticket; a server needs a write ticket to publish its endpoint "
                           "leases there"
                         : "[connect] registry: the namespace is read-only on this node; a server needs write access "
                           "to publish its endpoint leases there"}));
  }
  co_return std::move(*doc);
}

// Never returns an error; each early exit goes through start_publication_skipped with the failures
// so far. The registry is opened only once at least one contract is staged.
rt::Task<StartPublication> publish_at_start(std::shared_ptr<node::Node> node, std::vector<Publishable> publishables,
                                            std::optional<std::string> reference, std::int32_t clock_leeway) {
  std::vector<std::string> failures;
  auto staged = co_await stage_all(*node, publishables, failures);
  if (!staged || staged->contracts.empty()) co_return start_publication_skipped(std::move(failures));
  auto registry = co_await publication_registry(*node, reference);
  if (!registry) {
    failures.push_back("registry: " + registry.error().display());
    co_return start_publication_skipped(std::move(failures));
  }
  // Uses the author the contracts were staged with. The last argument marks the registry as shared
  // when a reference was given.
  auto ad = co_await advertise_all(*registry, std::move(staged->contracts), staged->author, clock_leeway,
                                   reference.has_value());
  if (!ad) {
    failures.push_back("registry: " + ad.error().display());
    co_return start_publication_skipped(std::move(failures));
  }
  // Failures left at this point belong to single contracts; the others were published, hence a
  // warning and not a skip.
  if (!failures.empty()) {
    TAVRIC_WARN(kServerTarget, "some contracts were not published", {"failures", debug_list(failures)});
  }
  // Copies the registry and services out first, because the next line moves ad away.
  StartPublication out{ad->registry, std::nullopt, ad->services, std::move(failures)};
  out.advertised = std::move(*ad);
  co_return out;
}

// The coroutine reads its members through this, so the object must outlive the task.
rt::Task<Result<void>> Advertised::retract() const {
  co_return co_await publish::retract_shared(keys, services, registry, author, clock_leeway, shared);
}

SurfaceControl::SurfaceControl(std::shared_ptr<server::LateSlot> late, std::optional<std::string> reference,
                               std::int32_t clock_leeway)
    : late_(std::move(late)),
      state_(std::make_shared<rt::Mutex<ControlState>>(
          ControlState{std::nullopt, std::nullopt, std::move(reference), clock_leeway})) {}

// Takes the surface down step by step and carries on after a failed registry step. The lock is
// held to the end, so a second caller waits and then finds nothing active. A null publisher,
// identity, late slot or store just skips its step.
rt::Task<Result<void>> SurfaceControl::deactivate(const std::shared_ptr<leases::LeasePublisher>& publisher,
                                                  const std::shared_ptr<baseline::NodeIdentityHandle>& identity,
                                                  const std::shared_ptr<sessions::SessionStore>& store) {
  auto st = co_await state_->lock();
  // Taking the state out makes a repeated call return success without doing anything.
  std::optional<Active> active = std::exchange(st->active, std::nullopt);
  if (!active) co_return Result<void>{};
  std::optional<Error> failed;
  if (active->advertised) {
    if (publisher) {
      // Leases are withdrawn before the registry entries; a failure is kept for the end so the
      // retraction still runs.
      auto w = co_await publisher->withdraw(active->advertised->registry, active->advertised->services);
      if (!w) failed = w.error();
    }
    auto r = co_await active->advertised->retract();
    if (!r) {
      // Only one error is returned, so a failed retraction replaces an earlier failed withdrawal.
      failed = Error::transport(
          fmt::format("rpc surface stopped, but its registry entries were not all retracted: {}", r.error().display()));
    }
  }
  if (identity) {
    identity->withdraw_services(active->records);
    identity->set_status(baseline::NodeStatus::Draining);
  }
  if (late_) (void)late_->clear();
  std::vector<sessions::ServiceKey> keys;
  // drop_services compares name and version, so other versions of a service keep their sessions.
  for (const auto& rec : active->records) keys.emplace_back(rec.name, rec.version);
  if (store) (void)store->drop_services(keys);
  TAVRIC_INFO(kServerTarget, "rpc surface stopped", {"services", active->services.size()});
  // Reported last: even with an error, the identity, late slot and session steps have already run.
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return Result<void>{};
}

}  // namespace velid::rpc::surface
