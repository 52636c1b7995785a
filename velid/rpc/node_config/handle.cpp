/*
 * Keeps one node-config record in a document namespace derived from the node's secret key and
 * brings it into force when the handle opens. open() checks the locks, opens the store, reads the
 * record, applies it and then logs which overrides are in force. Store::read() and Store::write()
 * share a mutex-guarded cache of the last known record, so the document is read only when the
 * cache is empty. A record that cannot be read is logged and skipped, and the node runs on its
 * local settings.
 */
#include "velid/rpc/node_config/handle.h"

#include <fmt/format.h>

#include "platform/crypto/blake3.h"
#include "platform/log/log.h"
#include "velid/rpc/dynamic.h"
#include "velid/rpc/node_config/sections.h"
#include "velid/rpc/remote_config.h"

namespace velid::rpc::node_config {

namespace rt = platform::runtime;
using error::Error;
using service::StoredRecord;

namespace {

constexpr std::string_view kTarget = "velid::rpc::server";

Error invalid(std::string text) { return Error(error::InvalidArgument{std::move(text)}); }

docs::Bytes key_bytes() { return docs::Bytes(kRecordKey.begin(), kRecordKey.end()); }

// Gives compact JSON without spaces, such as ["eu","us"], and [] for no items.
std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + dynamic::quoted(items[i]);
  return out + "]";
}

// One event per effective setting whose source is the record.
void log_overrides(const std::vector<EffectiveSetting>& effective, const std::vector<EffectiveSetting>& local) {
  // Entries are paired by position, which works because both lists come from the same function and
  // so have the same order.
  const std::size_t n = std::min(effective.size(), local.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (effective[i].source != kOverrideSource) continue;
    const std::string value = shown(effective[i].value);
    const std::string local_value = shown(local[i].value);
    // An override equal to the local value is still logged, with differs set to false, since it
    // would hide a later local change.
    const bool differs = !same_value(effective[i].value, local[i].value);
    TAVRIC_INFO(kTarget, "node-config override in force over a local setting", {"setting", effective[i].key},
                {"value", value}, {"local", local_value}, {"local_source", local[i].source}, {"differs", differs});
  }
}

}  // namespace

// The same secret key gives the same namespace each time, so a restarted node finds its record
// again. A different key leads to a different, initially unrelated namespace.
id::Bytes32 namespace_secret(const id::Bytes32& secret_key) {
  return platform::crypto::blake3_derive_key(kNamespaceContext, secret_key);
}

std::expected<void, Error> validate_locks(const std::vector<std::string>& locks) {
  // The called function returns an error when there is one, so a value here means failure.
  if (auto bad = remote_config::validate_locks(locks)) return std::unexpected(std::move(*bad));
  return {};
}

rt::Task<std::expected<Store, Error>> Store::open(const node::Node& node) {
  auto key = node.export_secret_key();
  if (!key) co_return std::unexpected(key.error());
  id::NamespaceSecret secret(namespace_secret(*key));
  docs::Docs store = node.docs();
  auto doc = co_await store.open_or_import_write_namespace(secret);
  if (!doc) co_return std::unexpected(doc.error());
  auto author = store.default_author();
  if (!author) co_return std::unexpected(author.error());
  // The cache starts empty and is held by shared pointer, so copies of this Store see each other's
  // reads and writes.
  co_return Store{std::move(*doc), std::move(*author), std::make_shared<Store::Known>()};
}

rt::Task<std::expected<std::optional<StoredRecord>, Error>> Store::read() const {
  {
    // The lock's scope ends before the co_await below, so the mutex is not held while the
    // coroutine is suspended.
    std::lock_guard lock(known->mu);
    // The cache is an optional inside an optional: an empty outer one means not read yet, an empty
    // inner one means read and no record found.
    if (known->record) co_return *known->record;
  }
  std::string who = author;
  docs::Bytes key = key_bytes();
  auto bytes = co_await doc.get_exact(std::move(who), std::move(key));
  if (!bytes) co_return std::unexpected(bytes.error());
  // A missing entry and an empty one both count as no record.
  if (!*bytes || (*bytes)->empty()) {
    std::lock_guard lock(known->mu);
    // Called without arguments, this stores an empty inner optional, so the absence is remembered
    // and the next read skips the document.
    known->record.emplace();
    co_return std::optional<StoredRecord>{};
  }
  const std::string_view text(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
  auto record = service::read_record(text);
  // Neither this error nor the version error fills the cache, so a later read looks at the
  // document again.
  if (!record) co_return std::unexpected(invalid("node-config: stored record does not decode: " + record.error()));
  if (record->version != 1) {
    co_return std::unexpected(invalid(fmt::format("node-config: stored record version {} is not 1", record->version)));
  }
  {
    std::lock_guard lock(known->mu);
    // Copies the record, because the return below moves it out.
    known->record.emplace(*record);
  }
  co_return std::optional<StoredRecord>(std::move(*record));
}

rt::Task<std::expected<void, Error>> Store::write(const StoredRecord& record) const {
  const std::string bytes = service::write_record(record);
  std::vector<std::pair<docs::Bytes, docs::Bytes>> items;
  items.emplace_back(key_bytes(), docs::Bytes(bytes.begin(), bytes.end()));
  std::string who = author;
  auto written = co_await doc.set_bytes_many_durable(std::move(who), std::move(items));
  // Taken only after the durable write has finished, so the cache does not show a record that is
  // not yet stored.
  std::lock_guard lock(known->mu);
  if (written) {
    known->record.emplace(record);
  } else {
    known->record.reset();  // the document may hold either
  }
  co_return written;
}

// local_expose_ is copied from expose_, so expose_ must be declared before it, as members are
// initialised in declaration order. The copy must also be taken before apply() stores an override
// there, or the override would pass for a local setting. Only the sending half of the channel is
// kept, starting at generation 0.
NodeConfigHandle::NodeConfigHandle(std::string node_id, Store store, Init init)
    : node_id_(std::move(node_id)),
      store_(std::move(store)),
      identity_(std::move(init.identity)),
      properties_(std::move(init.properties)),
      local_identity_(std::move(init.local_identity)),
      connect_(std::move(init.connect)),
      expose_(std::move(init.expose)),
      local_expose_(*expose_->current()),
      sources_(std::move(init.sources)),
      locks_(init.locks.begin(), init.locks.end()),
      enrollment_(std::move(init.enrollment)),
      audit_(std::move(init.audit)),
      generation_tx_(rt::watch::channel<std::uint64_t>(0).first) {}

rt::Task<std::expected<std::shared_ptr<NodeConfigHandle>, Error>> NodeConfigHandle::open(const node::Node& node,
                                                                                         Init init) {
  // Checked first, so invalid locks stop the open before the store is touched.
  if (auto ok = validate_locks(init.locks); !ok) co_return std::unexpected(ok.error());
  auto store = co_await Store::open(node);
  if (!store) co_return std::unexpected(store.error());
  std::optional<StoredRecord> record;
  auto read = co_await store->read();
  if (read) {
    record = std::move(*read);
  } else {
    // A failed read does not fail the open: the record stays empty and the node starts on its
    // local settings at generation 0.
    const std::string text = read.error().display();
    TAVRIC_WARN(kTarget, "ignoring the stored node-config record", {"error", text});
  }
  auto handle = std::make_shared<NodeConfigHandle>(node.id(), std::move(*store), std::move(init));
  // Has to come before the logging call, which reads the record that apply() stores.
  handle->apply(std::move(record));
  handle->log_stored_override();
  co_return handle;
}

void NodeConfigHandle::log_stored_override() const {
  const auto record = record_.load();
  if (!record || record->change == service::Change::clear) return;
  const Effect e = effect(record.get());
  std::vector<std::string> names;
  names.reserve(e.attributes.size());
  // Only attribute names are collected; their values stay out of the log.
  for (const auto& [name, value] : e.attributes) names.push_back(name);
  const std::string tags = json_list(e.tags);
  const std::string attributes = json_list(names);
  TAVRIC_INFO(kTarget, "stored node-config override in force", {"generation", record->generation},
              {"principal", record->changed_by}, {"changed_at_ms", record->changed_at_ms}, {"name", e.name},
              {"tags", tags}, {"attributes", attributes});
  // The second call, without an override, supplies the local values and sources for comparison. A
  // section that was ignored has left its override empty, so it is not logged as being in force.
  if (e.identity_override) log_overrides(identity_settings(e.identity_override), identity_settings(std::nullopt));
  if (e.connect_override) log_overrides(connect_settings(e.connect_override), connect_settings(std::nullopt));
  for (const auto& section : e.ignored) {
    TAVRIC_WARN(kTarget, "stored node-config section ignored: locked, or no longer valid", {"section", section},
                {"generation", record->generation});
  }
}

}  // namespace velid::rpc::node_config
