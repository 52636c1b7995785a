/*
 * Collects the parts of an Environment and fills the gaps with defaults. Each part is a plain
 * pointer for access; parts handed over as unique_ptr are also linked into a shared ownership
 * chain that moves or is copied into the environment. Setting a part again redirects the pointer,
 * while an owned predecessor stays in the chain.
 */
#include "googcc/native/src/api/environment/environment_factory.h"

#include "googcc/native/src/api/deprecated_global_field_trials.h"
#include "googcc/native/src/api/field_trials_view.h"
#include "googcc/native/src/api/rtc_event_log/rtc_event_log.h"
#include "googcc/native/src/api/task_queue/task_queue_factory.h"
#include "googcc/native/src/rtc_base/clock.h"

namespace webrtc {

// Starts from an existing environment and shares its chain, so the parts taken over stay alive
// even if that environment goes first.
EnvironmentFactory::EnvironmentFactory(const Environment& env)
    : storage_(env.storage_),
      field_trials_(env.field_trials_),
      clock_(env.clock_),
      task_queue_factory_(env.task_queue_factory_),
      event_log_(env.event_log_) {}

// Puts a new link in front of the chain. Links are never changed after creation, so environments
// and factory copies holding the older chain are unaffected. The shared_ptr keeps the deleter it
// was created with, although the type here is void.
void EnvironmentFactory::Own(std::shared_ptr<const void> object) {
  storage_ = std::make_shared<const environment_internal::OwnedNode>(
      environment_internal::OwnedNode{std::move(object), std::move(storage_)});
}

void EnvironmentFactory::Set(std::unique_ptr<const FieldTrialsView> field_trials) {
  if (field_trials == nullptr) return;
  // The pointer must be read before the next line moves the object away.
  field_trials_ = field_trials.get();
  Own(std::shared_ptr<const FieldTrialsView>(std::move(field_trials)));
}

void EnvironmentFactory::Set(std::unique_ptr<TaskQueueFactory> task_queue_factory) {
  if (task_queue_factory == nullptr) return;
  task_queue_factory_ = task_queue_factory.get();
  Own(std::shared_ptr<TaskQueueFactory>(std::move(task_queue_factory)));
}

void EnvironmentFactory::Set(std::unique_ptr<RtcEventLog> event_log) {
  if (event_log == nullptr) return;
  event_log_ = event_log.get();
  Own(std::shared_ptr<RtcEventLog>(std::move(event_log)));
}

void EnvironmentFactory::Set(const FieldTrialsView* field_trials) {
  if (field_trials != nullptr) field_trials_ = field_trials;
}
void EnvironmentFactory::Set(Clock* clock) {
  if (clock != nullptr) clock_ = clock;
}
void EnvironmentFactory::Set(TaskQueueFactory* task_queue_factory) {
  if (task_queue_factory != nullptr) task_queue_factory_ = task_queue_factory;
}
void EnvironmentFactory::Set(RtcEventLog* event_log) {
  if (event_log != nullptr) event_log_ = event_log;
}

Environment EnvironmentFactory::CreateWithDefaults() && {
  // Trials come first because the default task-queue factory below is created from them.
  if (field_trials_ == nullptr) Set(std::unique_ptr<const FieldTrialsView>(new DeprecatedGlobalFieldTrials()));
  if (clock_ == nullptr) Set(Clock::GetRealTimeClock());
  if (task_queue_factory_ == nullptr) Set(CreateDefaultTaskQueueFactory(field_trials_));
  if (event_log_ == nullptr) Set(std::unique_ptr<RtcEventLog>(new RtcEventLogNull()));
  // Moves the chain out, which leaves this factory's pointers without ownership; hence the method
  // is callable only on an rvalue.
  return Environment(std::move(storage_), field_trials_, clock_, task_queue_factory_, event_log_);
}

// Works on a copy, so the factory stays usable and any owned defaults belong to the new
// environment alone.
Environment EnvironmentFactory::Create() const {
  EnvironmentFactory copy = *this;
  return std::move(copy).CreateWithDefaults();
}

Environment CreateEnvironment(std::unique_ptr<const FieldTrialsView> field_trials, Clock* clock,
                              RtcEventLog* event_log) {
  EnvironmentFactory factory;
  factory.Set(std::move(field_trials));
  factory.Set(clock);
  factory.Set(event_log);
  return factory.Create();
}

}  // namespace webrtc
