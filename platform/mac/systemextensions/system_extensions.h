// System extensions: an application asks the system to activate an
// extension it ships; the system answers the request's delegate on the
// request's queue (replace an installed version?, approval needed, finished
// with a result, failed). Here the system's answers are what a test scripts.
//
//   auto request = Request::activation("com.example.Ext", queue);   // may raise
//   request->set_delegate(delegate);                                // not owned
//   Manager::shared().submit(request);                              // may raise
//
// Every function is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/mac/dispatch/queue.h"

namespace platform::mac::systemextensions {

// What the object runtime raises.
class ObjcException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// OSSystemExtensionReplacementAction.
enum class ReplacementAction : std::int64_t { cancel = 0, replace = 1 };
// OSSystemExtensionRequestResult: completed (0), will complete after reboot (1).
inline constexpr std::int64_t kResultCompleted = 0;
inline constexpr std::int64_t kResultWillCompleteAfterReboot = 1;

// An extension's version, as the replacement question gives it.
struct ExtensionProperties {
  std::string bundle_identifier;
  std::string bundle_version;
};

class Request;

// OSSystemExtensionRequestDelegate; its methods run on the request's queue.
class RequestDelegate {
 public:
  virtual ~RequestDelegate() = default;
  virtual ReplacementAction action_for_replacing(const Request& request, const ExtensionProperties& existing,
                                                 const ExtensionProperties& ext) = 0;
  virtual void needs_user_approval(const Request& request) = 0;
  virtual void did_finish(const Request& request, std::int64_t result) = 0;
  // `error` is the error object's debug description.
  virtual void did_fail(const Request& request, const std::string& error) = 0;
};

class Request {
 public:
  // `activationRequestForExtension:queue:`.
  static std::shared_ptr<Request> activation(std::string identifier, std::shared_ptr<dispatch::Queue> queue);

  const std::string& identifier() const noexcept { return identifier_; }
  const std::shared_ptr<dispatch::Queue>& queue() const noexcept { return queue_; }
  // The request refers to its delegate without owning it.
  void set_delegate(std::weak_ptr<RequestDelegate> delegate);
  std::shared_ptr<RequestDelegate> delegate() const;

  Request(std::string identifier, std::shared_ptr<dispatch::Queue> queue)
      : identifier_(std::move(identifier)), queue_(std::move(queue)) {}

 private:
  std::string identifier_;
  std::shared_ptr<dispatch::Queue> queue_;
  std::weak_ptr<RequestDelegate> delegate_;
};

class Manager {
 public:
  // `sharedManager`.
  static Manager& shared();
  // `submitRequest:`: the scripted answers follow on the request's queue.
  void submit(const std::shared_ptr<Request>& request);
};

namespace testing {

// How the system answers the next submitted requests.
struct Script {
  // Raised by `activation` or by `submit`.
  std::optional<std::string> raise_on_create;
  std::optional<std::string> raise_on_submit;
  // An installed copy of another version is there: the delegate is asked.
  std::optional<ExtensionProperties> installed;
  bool needs_approval = false;
  // Finished with this result, else failed with this error, else no answer.
  std::optional<std::int64_t> result;
  std::optional<std::string> error;
};

void reset();
void script(Script s);
// The identifiers of the submitted requests, oldest first.
std::vector<std::string> submitted();
// The delegate's answers to the replacement question, oldest first.
std::vector<ReplacementAction> replacement_answers();
// Blocks until every answer queued so far has been delivered.
void drain(dispatch::Queue& queue);

}  // namespace testing

}  // namespace platform::mac::systemextensions
