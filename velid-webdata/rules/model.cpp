/*
 * Selects rules by a linear scan; the returned pointers point into `rules`, so that vector must
 * outlive them and stay unchanged.
 */
#include "velid-webdata/rules/model.h"

namespace velid_webdata_rules::model {

std::vector<const Rule*> matching(const std::vector<Rule>& rules, std::string_view source,
                                  std::string_view constraint) {
  std::vector<const Rule*> out;
  for (const Rule& r : rules) {
    if (r.source == source && r.constraint == constraint) out.push_back(&r);
  }
  return out;
}

}  // namespace velid_webdata_rules::model
