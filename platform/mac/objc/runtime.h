// The object runtime's class registry: a class made while the program runs
// (allocate a class pair under a superclass, adopt protocols, add methods,
// register the pair) and the protocols the runtime knows. Here the runtime
// starts with the root class "NSObject" and the protocols of the frameworks
// the program links; a test can make a protocol unknown or take a class name
// first.
//
//   auto pair = ClassPair::allocate("NSObject", "MyRequestDelegate");   // none: the name is taken
//   if (knows_protocol("NSObject")) pair->add_protocol("NSObject");
//   pair->add_method("requestNeedsUserApproval:");
//   std::shared_ptr<const Class> cls = std::move(*pair).register_class();
//
// Every function is thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::mac::objc {

// A registered class: what `class_getSuperclass`, `class_copyProtocolList`
// and `class_copyMethodList` answer, in the order things were added.
struct Class {
  std::string name;
  std::string superclass;
  std::vector<std::string> protocols;
  std::vector<std::string> methods;
};

// `objc_getClass`: the registered class of that name, or none.
std::shared_ptr<const Class> lookup_class(std::string_view name);

// `objc_getProtocol` answers a protocol.
bool knows_protocol(std::string_view name);

// `objc_allocateClassPair` up to `objc_registerClassPair`.
class ClassPair {
 public:
  // None when a class of that name exists (registered or being made) or the
  // superclass is not registered.
  static std::optional<ClassPair> allocate(std::string_view superclass, std::string name);

  // `class_addProtocol`: false when the runtime does not know the protocol or
  // the class adopts it already.
  bool add_protocol(std::string_view protocol);
  // `class_addMethod`: false when the class has the selector already.
  bool add_method(std::string_view selector);
  // `objc_registerClassPair`: the class is found by name from now on.
  std::shared_ptr<const Class> register_class() &&;

 private:
  explicit ClassPair(Class cls) : class_(std::move(cls)) {}
  Class class_;
};

namespace testing {

// Back to the start: only "NSObject" is registered and the protocols
// "NSObject" and "OSSystemExtensionRequestDelegate" are known.
void reset();
void set_protocol_known(const std::string& name, bool known);

}  // namespace testing

}  // namespace platform::mac::objc
