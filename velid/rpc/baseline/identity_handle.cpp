/*
 * Holds one node's identity and its pseudo-service names in shared cells, and renders services as
 * the JSON text that other nodes read. Served and runtime-described services are first reduced to
 * entries; one rendering function turns a list of entries into text, and advertising stores that
 * text as an attribute. Withdrawing renders the list again and removes the attribute by text
 * equality, so both depend on the rendering being repeatable. Status changes are written under the
 * identity lock and followed by a wake-up that `changed` consumes. Pseudo-service names have a
 * lock of their own and are not written into the identity here.
 */
#include "velid/rpc/baseline/identity_handle.h"

#include <array>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "platform/runtime/notify.h"
#include "velid-transport-core/contract/canonical.h"
#include "velid/rpc/contract.h"
#include "velid/rpc/dynamic.h"
#include "velid/rpc/server/service.h"

namespace velid::rpc::baseline {

namespace sb = platform::serial::baseline;
using ordered_json = nlohmann::ordered_json;

struct NodeIdentityHandle::IdentityCell {
  mutable std::shared_mutex mu;
  NodeIdentity value;
};
struct NodeIdentityHandle::PseudoCell {
  mutable std::shared_mutex mu;
  std::vector<std::string> names;
};
// A cell of its own, so a pending wait keeps just this alive and not the identity.
struct NodeIdentityHandle::Notifier {
  platform::runtime::Notify notify;
};

namespace {

// The position is the enum value: `Draining` is 3 and reads "draining". Reordering either side
// alone changes the meaning of stored texts.
constexpr std::array<std::string_view, 4> kStatusTexts{"starting", "ready", "degraded", "draining"};

// Only the name varies. Keys go in by byte order, which lets node_info.cpp parse the text into a
// key-sorted object and write the same text again.
ordered_json pseudo_object(const std::string& name) {
  ordered_json o = ordered_json::object();
  o["channels"] = ordered_json::object();
  o["contract_id"] = "http";
  o["name"] = name;
  o["pattern"] = "shared";
  o["serialization_modes"] = ordered_json::array();
  o["version"] = 0;
  return o;
}

// Points into the attribute, so the result is valid only while that attribute stays in place. An
// absent value and a value of another type both give null.
const std::string* text_of(const Attr& a) {
  if (!a.value) return nullptr;
  const auto* t = std::get_if<sb::TextValue>(&a.value->alt);
  return t != nullptr ? &t->value : nullptr;
}

}  // namespace

std::string_view status_text(NodeStatus s) { return kStatusTexts.at(static_cast<std::size_t>(s)); }

std::optional<NodeStatus> status_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kStatusTexts.size(); ++i) {
    if (kStatusTexts.at(i) == text) return static_cast<NodeStatus>(i);
  }
  return std::nullopt;
}

std::optional<AdvertisedService> AdvertisedService::from_dispatch(const server::ServiceDispatch& service,
                                                                  bool session) {
  const contract::ContractArtifacts* artifacts = service.contract_artifacts();
  if (artifacts == nullptr) return std::nullopt;
  // A copy, so setting the flag below leaves the service's own artifacts alone. The flag must be
  // set before the canonical bytes are taken, because the id is computed from them.
  contract::ServiceContract c = artifacts->contract;
  if (session) c.scoped = true;
  namespace core = velid_transport_core::contract;
  return AdvertisedService{c.name, core::compute_contract_id(core::canonical_xlang_bytes_service_contract(c)),
                           c.serialization_modes, c.version, session};
}

std::optional<AdvertisedService> AdvertisedService::from_dynamic(const dynamic::DynamicService& service) {
  if (service.raw) return std::nullopt;
  auto id = service.contract_id();
  if (!id) return std::nullopt;
  // Whether the entry is a session comes from the service itself here, while `from_dispatch` takes
  // it from the caller.
  return AdvertisedService{service.name, std::move(*id), service.typed_contract().serialization_modes, service.version,
                           service.scoped};
}

std::string services_json(const std::vector<AdvertisedService>& services, std::string_view rpc_channel) {
  ordered_json list = ordered_json::array();
  for (const auto& s : services) {
    // An ordered object writes its keys as inserted. `withdraw_services` compares whole texts, so
    // the order has to be the same on each rendering.
    ordered_json o = ordered_json::object();
    o["channels"] = ordered_json::object({{"rpc", std::string(rpc_channel)}});
    o["contract_id"] = s.contract_id;
    o["name"] = s.name;
    o["pattern"] = s.session ? "session" : "shared";
    o["serialization_modes"] = s.serialization_modes;
    o["version"] = s.version;
    list.push_back(std::move(o));
  }
  // Replacement characters rather than a throw for text that is not UTF-8.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Names are not deduplicated here: two equal names give two equal texts. `merged_services_text` is
// where repeats are dropped.
std::vector<std::string> list_pseudo_services(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names)
    out.push_back(pseudo_object(n).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return out;
}

NodeIdentityHandle::NodeIdentityHandle(NodeIdentity identity)
    : identity_(std::make_shared<IdentityCell>()),
      notifier_(std::make_shared<Notifier>()),
      pseudo_(std::make_shared<PseudoCell>()) {
  identity_->value = std::move(identity);
}

// Returns a copy made under the shared lock, so a caller may edit its answer without touching the
// shared identity.
NodeIdentity NodeIdentityHandle::get() const {
  std::shared_lock lock(identity_->mu);
  return identity_->value;
}

std::optional<NodeStatus> NodeIdentityHandle::status() const {
  std::shared_lock lock(identity_->mu);
  return status_from_text(identity_->value.status);
}

void NodeIdentityHandle::set_status(NodeStatus s) {
  {
    // The inner scope releases the lock before the notification, so a woken waiter finds the new
    // text written and this lock free.
    std::unique_lock lock(identity_->mu);
    identity_->value.status = std::string(status_text(s));
  }
  notifier_->notify.notify_one();
}

void NodeIdentityHandle::mark_ready() {
  std::unique_lock lock(identity_->mu);
  // Checked under the same exclusive lock as the write below, so a "degraded" set by another
  // thread cannot slip in between and be overwritten.
  if (identity_->value.status == status_text(NodeStatus::Degraded)) return;
  identity_->value.status = std::string(status_text(NodeStatus::Ready));
  notifier_->notify.notify_one();
}

void NodeIdentityHandle::advertise_services(const std::vector<AdvertisedService>& services) {
  // Without this, "[]" would be stored, and the name check below would then block a later, real
  // list.
  if (services.empty()) return;
  std::unique_lock lock(identity_->mu);
  auto& attrs = identity_->value.attributes;
  // The search and the append share one lock, so two concurrent callers cannot both append. Only
  // the name counts: an attribute holding a number blocks the append too.
  for (const auto& a : attrs) {
    if (a.name == kServicesAttr) return;
  }
  attrs.push_back(
      Attr{std::string(kServicesAttr), Value{sb::TextValue{services_json(services, identity_->value.node_id)}}});
}

void NodeIdentityHandle::withdraw_services(const std::vector<AdvertisedService>& services) {
  std::unique_lock lock(identity_->mu);
  // The node id serves as the rpc channel, as in `advertise_services`. The order of entries
  // matters: advertising a, b and withdrawing b, a leaves the attribute in place.
  const std::string json = services_json(services, identity_->value.node_id);
  std::erase_if(identity_->value.attributes, [&json](const Attr& a) {
    const std::string* text = text_of(a);
    return a.name == kServicesAttr && text != nullptr && *text == json;
  });
}

// Replaces the whole list and wakes nobody; `LiveNodeInfo` reads the names afresh for each answer.
void NodeIdentityHandle::set_pseudo_services(std::vector<std::string> names) {
  std::unique_lock lock(pseudo_->mu);
  pseudo_->names = std::move(names);
}

std::vector<std::string> NodeIdentityHandle::pseudo_services() const {
  std::shared_lock lock(pseudo_->mu);
  return pseudo_->names;
}

platform::runtime::Task<void> NodeIdentityHandle::changed() const {
  // The notifier outlives this wait even when the last handle is dropped meanwhile.
  std::shared_ptr<Notifier> n = notifier_;
  // Several changes can collapse into one wake-up, so read the status again after waking instead
  // of counting changes.
  co_await n->notify.notified();
}

}  // namespace velid::rpc::baseline
