/*
 * Keeps a process-wide table of classes and known protocols behind one mutex. A class is built in
 * two steps: allocate reserves its name with a null entry, and register_class replaces that entry
 * with the finished class. In between, the pair collects protocols and methods in its own object,
 * outside the table.
 */
#include "platform/mac/objc/runtime.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace platform::mac::objc {

namespace {

constexpr std::string_view kRootClass = "NSObject";

struct Model {
  std::mutex mu;
  // A name maps to none while its pair is being made.
  std::map<std::string, std::shared_ptr<const Class>, std::less<>> classes;
  std::set<std::string, std::less<>> protocols;

  Model() { reset(); }
  // Takes no lock itself: the constructor runs before the model is shared, and testing::reset
  // already holds the mutex.
  void reset() {
    classes.clear();
    classes.emplace(std::string(kRootClass), std::make_shared<const Class>(Class{.name = std::string(kRootClass)}));
    protocols = {"NSObject", "OSSystemExtensionRequestDelegate"};
  }
};

Model& model() {
  static Model m;
  return m;
}

}  // namespace

std::shared_ptr<const Class> lookup_class(std::string_view name) {
  Model& m = model();
  std::lock_guard lock(m.mu);
  auto it = m.classes.find(name);
  // A name still being made yields its null entry, so callers see the same answer as for an
  // unknown name.
  return it == m.classes.end() ? nullptr : it->second;
}

bool knows_protocol(std::string_view name) {
  Model& m = model();
  std::lock_guard lock(m.mu);
  return m.protocols.contains(name);
}

std::optional<ClassPair> ClassPair::allocate(std::string_view superclass, std::string name) {
  Model& m = model();
  std::lock_guard lock(m.mu);
  auto super = m.classes.find(superclass);
  // Checking and reserving happen under one lock, so two threads cannot both obtain the same name.
  if (super == m.classes.end() || super->second == nullptr || m.classes.contains(name)) return std::nullopt;
  // Must come before the name is moved into the pair below.
  m.classes.emplace(name, nullptr);
  return ClassPair(Class{.name = std::move(name), .superclass = std::string(superclass)});
}

bool ClassPair::add_protocol(std::string_view protocol) {
  if (!knows_protocol(protocol) || std::ranges::find(class_.protocols, protocol) != class_.protocols.end()) {
    return false;
  }
  class_.protocols.emplace_back(protocol);
  return true;
}

bool ClassPair::add_method(std::string_view selector) {
  if (std::ranges::find(class_.methods, selector) != class_.methods.end()) return false;
  class_.methods.emplace_back(selector);
  return true;
}

std::shared_ptr<const Class> ClassPair::register_class() && {
  auto cls = std::make_shared<const Class>(std::move(class_));
  Model& m = model();
  std::lock_guard lock(m.mu);
  // The null entry from allocate is still there, and a plain emplace would leave it in place.
  m.classes.insert_or_assign(cls->name, cls);
  return cls;
}

namespace testing {

void reset() {
  Model& m = model();
  std::lock_guard lock(m.mu);
  // Classes handed out earlier stay valid through their shared pointers.
  m.reset();
}

void set_protocol_known(const std::string& name, bool known) {
  Model& m = model();
  std::lock_guard lock(m.mu);
  if (known) {
    m.protocols.insert(name);
  } else {
    m.protocols.erase(name);
  }
}

}  // namespace testing

}  // namespace platform::mac::objc
