// The delete preview: which rows a delete of one entity would take with it,
// per entity set, read now and deleting nothing.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/odata/json.h"
#include "velid-webdata/odata/write/cascade.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_odata::write::cascade {

namespace {

namespace policy = velid_webdata_rewrite::policy;
using velid_webdata_catalog::refusal::WriteKind;

// The cap holds per entity set, not per layer: delete_preview asks each further layer for kMaxKeys
// minus what the entry already holds, so an entry with 400 keys asks the next layer for at most
// 600.
constexpr std::uint64_t kMaxKeys = 1000;
// Counts are unsigned here but written as Edm.Int64, so entry_json clamps to this value before it
// casts; a larger count would otherwise turn negative.
constexpr std::uint64_t kMaxCount = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// One entry stands for one entity set, however many layers of the cascade reach that set. The set
// pointer is filled when the entry is created, and entry_json dereferences it without a check. The
// count may run ahead of the keys, and that gap is what the answer reports as truncated.
struct Entry {
  const EntitySet* set = nullptr;
  std::optional<std::string> refused;
  std::uint64_t count = 0;
  std::vector<std::string> keys;  // JSON objects
};

// Names and values are paired by position, so the row must hold its values in the order of
// key_properties. A set keyed by the Edm.Int32 properties OrderId and Line with the row 7, 2 gives
// {"OrderId":7,"Line":2}. Names go through the writer as strings so that they are escaped like
// other text.
std::expected<std::string, ODataError> key_object(const json::Writer& writer, const EntitySet& set,
                                                  const std::vector<Value>& row) {
  std::string out = "{";
  const auto props = set.key_properties();
  for (std::size_t i = 0; i < props.size() && i < row.size(); ++i) {
    if (i > 0) out += ',';
    if (auto ok = writer.value(out, Value::string(props[i]->name.str()), EdmType::string()); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    out += ':';
    if (auto ok = writer.value(out, row[i], props[i]->ty); !ok) return std::unexpected(std::move(ok.error()));
  }
  return out + "}";
}

std::expected<std::string, ODataError> entry_json(const json::Writer& writer, const Entry& e) {
  std::string out = "{\"Count\":";
  const auto count = static_cast<std::int64_t>(std::min(e.count, kMaxCount));
  if (auto ok = writer.value(out, Value::int64(count), EdmType::int64()); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  out += ",\"Keys\":[";
  // The keys are finished JSON objects from key_object, so they are joined as they are; passing
  // them through the writer as strings would quote them a second time.
  for (std::size_t i = 0; i < e.keys.size(); ++i) {
    if (i > 0) out += ',';
    out += e.keys[i];
  }
  out += "],\"Refused\":";
  if (e.refused) {
    if (auto ok = writer.value(out, Value::string(*e.refused), EdmType::string()); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  } else {
    out += "null";
  }
  out += ",\"Set\":";
  if (auto ok = writer.value(out, Value::string(e.set->name.str()), EdmType::string()); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  out += ",\"Truncated\":";
  // This compares with the full count, not the clamped one: 1500 rows with 1000 keys listed gives
  // true, and 3 rows with 3 keys gives false.
  out += e.keys.size() < e.count ? "true" : "false";
  return out + "}";
}

}  // namespace

std::expected<Response, ODataError> delete_preview(const Engine& engine, const Request& request, const EntitySet& set,
                                                   std::string_view key_text) {
  auto negotiated = engine.negotiate(request, std::nullopt);
  if (!negotiated) return std::unexpected(std::move(negotiated.error()));
  auto key = key_values(set, key_text);
  if (!key) return std::unexpected(ODataError::invalid_request(std::move(key.error())));
  // Planning needs a group and a planned write to refer to. These two are local and are dropped on
  // return, and nothing here runs them.
  WriteGroup group;
  PlannedWrite planned;
  const Planning planning{{},      request, engine::context_of(request), group,
                          planned, true,    request_instant(request),    std::nullopt};
  auto stored = read_stored(engine, planning, set, *key, policy::Operation::Remove, {});
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) {
    return std::unexpected(ODataError::not_found("no entity of `" + set.name.str() + "` has the requested key"));
  }
  // The key is taken from the row that was read, not from the URL text, and the same value goes to
  // cascade_layers and layer_keys so that both start from one root.
  const ValueList stored_key = (*stored)->key(set.key);
  auto cascade = cascade_layers(engine, planning, set, stored_key);
  if (!cascade) return std::unexpected(std::move(cascade.error()));
  const json::Writer writer{engine.config().root, negotiated->metadata, negotiated->ieee754_compatible};

  std::vector<Entry> entries;
  // Layers are walked from last to first, and a set takes its place in the answer where this walk
  // first meets it.
  for (auto layer = cascade->layers.rbegin(); layer != cascade->layers.rend(); ++layer) {
    // A set reached through several layers shares one entry, so layers of 3 and 4 rows of the same
    // set add up to a Count of 7.
    auto at = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.set == layer->set; });
    if (at == entries.end()) {
      entries.push_back({layer->set, layer->set->write_refusal(WriteKind::Delete), 0, {}});
      // push_back may move the vector's storage, so the iterator has to be taken again before it
      // is used below.
      at = entries.end() - 1;
    }
    at->count += layer->count;
    // The count is added before this test, so it stays complete once the keys are capped, and a
    // layer with no rows still leaves its set in the answer. Passing the test also means that the
    // limit computed in the next call is at least 1.
    if (at->keys.size() >= kMaxKeys || layer->count == 0) continue;
    auto rows = layer_keys(engine, planning, set, stored_key, *layer, kMaxKeys - at->keys.size());
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const auto& row : *rows) {
      auto object = key_object(writer, *layer->set, row);
      if (!object) return std::unexpected(std::move(object.error()));
      at->keys.push_back(std::move(*object));
    }
  }
  Response r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", engine::json_type(negotiated->ieee754_compatible, negotiated->metadata));
  r.headers.emplace_back("OData-Version", std::string(negotiated->version));
  r.body = "{\"@odata.context\":\"" + engine.config().root +
           "/$metadata#Collection(Velid.Data.V1.DeletePreviewSet)\",\"value\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto text = entry_json(writer, entries[i]);
    if (!text) return std::unexpected(std::move(text.error()));
    if (i > 0) r.body += ',';
    r.body += *text;
  }
  r.body += "]}";
  return r;
}

}  // namespace velid_webdata_odata::write::cascade
