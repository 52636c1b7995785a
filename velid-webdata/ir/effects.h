// What writes did, per stored source: the keys inserted, updated, re-keyed and
// deleted. Backends report these in their trailers; the executor merges them.
#pragma once

#include <utility>
#include <vector>

#include "velid-webdata/ir/source.h"
#include "velid-webdata/ir/value.h"

namespace velid_webdata_ir {

using Key = std::vector<Value>;

struct SetEffects {
  std::vector<Key> inserted;
  std::vector<Key> updated;
  std::vector<std::pair<Key, Key>> rekeyed;  // (old key, new key)
  std::vector<Key> deleted;
  SourceRef source;
  bool unlisted = false;  // the effects could not be listed completely
};

// Sorted by source (name, then backend, as bytes; a prefix first), one entry per source.
class WriteEffects {
 public:
  const SetEffects* get(const SourceRef& source) const;
  // The entry for source, created empty at its sorted place when missing.
  SetEffects& set_mut(const SourceRef& source);
  void merge(WriteEffects other);
  const std::vector<SetEffects>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<SetEffects> entries_;
};

}  // namespace velid_webdata_ir
