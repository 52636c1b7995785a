// A CapabilitySource for tests: answers from a script keyed by source and
// counts every call, so tests can see what a planning call asked.
#pragma once

#include <map>
#include <memory>
#include <utility>

#include "velid-webdata/planner/caps.h"

namespace velid_webdata_planner::testing {

class ScriptedSource : public caps::CapabilitySource {
 public:
  void set(const caps::ir::source::SourceRef& s, caps::ir::capabilities::Capabilities c) {
    script_[s] = std::make_shared<const caps::ir::capabilities::Capabilities>(std::move(c));
  }
  caps::CapsPtr capabilities(const caps::ir::source::SourceRef& s) const override {
    ++calls_;
    ++calls_by_[s];
    auto it = script_.find(s);
    return it == script_.end() ? caps::ir::capabilities::Capabilities::none_shared() : it->second;
  }
  int calls() const { return calls_; }
  int calls(const caps::ir::source::SourceRef& s) const {
    auto it = calls_by_.find(s);
    return it == calls_by_.end() ? 0 : it->second;
  }

 private:
  std::map<caps::ir::source::SourceRef, caps::CapsPtr> script_;
  mutable std::map<caps::ir::source::SourceRef, int> calls_by_;
  mutable int calls_ = 0;
};

}  // namespace velid_webdata_planner::testing
