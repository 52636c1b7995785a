#include <algorithm>
#include <string>
#include <utility>

#include "velid-webdata/ir/capabilities.h"
#include "velid-webdata/ir/fragment_backend.h"
#include "velid-webdata/odata/write/plan.h"

namespace velid_webdata_odata::write {

namespace {

std::string trim_slashes(std::string label) {
  while (!label.empty() && label.back() == '/') label.pop_back();
  return label;
}

ODataError stored_apart(std::string_view recorded, std::string_view added, std::string target) {
  return ODataError::not_implemented("the writes to `" + std::string(recorded) + "` and `" + std::string(added) +
                                     "` are stored apart; an atomic group cannot span them")
      .with_target(std::move(target));
}

}  // namespace

std::expected<std::uint32_t, ODataError> WriteGroup::push(ir::group::GroupMember member, std::string label,
                                                          std::optional<ir::source::SourceRef> source) {
  label = trim_slashes(std::move(label));
  if (source) {
    for (const auto& held : sources) {
      if (held && held->backend != source->backend) {
        return std::unexpected(stored_apart(held->name.view(), source->name.view(), std::move(label)));
      }
    }
  }
  const auto index = static_cast<std::uint32_t>(members.size());
  member = chain.defer(std::move(member));
  member.number = index;
  columns.push_back(member.op.names);
  members.push_back(std::move(member));
  labels.push_back(std::move(label));
  sources.push_back(std::move(source));
  return index;
}

std::expected<ir::source::BackendId, ODataError> WriteGroup::backend() const {
  std::optional<std::pair<ir::source::BackendId, std::size_t>> first;
  const auto named = [&](std::size_t i) -> std::string { return sources[i] ? sources[i]->name.str() : labels[i]; };
  for (std::size_t i = 0; i < members.size(); ++i) {
    std::vector<ir::source::BackendId> ids;
    for (const auto& f : members[i].op.graph.fragments) ids.push_back(f.backend);
    if (members[i].op.call) ids.push_back(members[i].op.call->backend());
    for (const auto& id : ids) {
      if (id == ir::source::BackendId::residual()) continue;
      if (!first) {
        first = {id, i};
      } else if (first->first != id) {
        return std::unexpected(stored_apart(named(first->second), named(i), labels[i]));
      }
    }
  }
  return first ? first->first : ir::source::BackendId::residual();
}

std::expected<void, ODataError> WriteGroup::untransactional_writes(const Engine& engine) const {
  std::size_t count = 0;
  const ir::source::SourceRef* source = nullptr;
  for (const auto& s : sources) {
    if (!s) continue;
    ++count;
    if (source == nullptr) source = &*s;
  }
  if (source == nullptr || count < 2) return {};
  const ir::fragment::Backend* backend = engine.backends().backend(source->backend);
  if (backend == nullptr) return {};
  const auto caps = backend->capabilities();
  if (caps && !caps->isolation_levels.empty()) return {};
  return std::unexpected(
      ODataError::not_implemented(ir::group::atomic_group_refusal(ir::source::BackendId{source->name.str()}, count))
          .with_target(source->name.str()));
}

void WriteGroup::truncate(std::size_t length) {
  if (length >= members.size()) return;
  members.resize(length);
  labels.resize(length);
  sources.resize(length);
  columns.resize(length);
  std::erase_if(keyed_members, [&](std::uint32_t m) { return m >= length; });
  std::erase_if(secured, [&](std::uint32_t m) { return m >= length; });
  chain.truncate(length);
}

bool WriteGroup::self_secured(std::uint32_t member) const {
  return std::find(secured.begin(), secured.end(), member) != secured.end();
}

}  // namespace velid_webdata_odata::write
