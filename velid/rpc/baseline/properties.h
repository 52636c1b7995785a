// The node name, tags and attributes the node configuration puts in effect,
// and the cell they live in: replaced whole, read with one atomic load, so
// every call takes one consistent snapshot without locking.
//
//   auto props = std::make_shared<LiveProperties>();
//   props->store(NodeProperties{"edge-7", {"eu"}, {}});
//   std::shared_ptr<const NodeProperties> now = props->load();
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace velid::rpc::baseline {

using PropertyValue = std::variant<std::int64_t, double, bool, std::string>;

struct NodeProperties {
  std::string name;
  std::vector<std::string> tags;
  std::map<std::string, PropertyValue> attributes;  // byte order of the names
};

// Empty until something is installed.
class LiveProperties {
 public:
  LiveProperties() : current_(std::make_shared<const NodeProperties>()) {}
  std::shared_ptr<const NodeProperties> load() const { return current_.load(); }
  void store(NodeProperties p) { current_.store(std::make_shared<const NodeProperties>(std::move(p))); }

 private:
  std::atomic<std::shared_ptr<const NodeProperties>> current_;
};

}  // namespace velid::rpc::baseline
