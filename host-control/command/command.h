// What enters the actor: viewer session commands, lifecycle commands from the
// host, the session roots and the input owner, and the admission records.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host-control/command/outcome_target.h"
#include "host-control/ids/ids.h"
#include "host-control/values/model/resources/resources.h"
#include "host-control/values/model/session/session.h"
#include "host-control/values/model/stream/types.h"

namespace tavric_host_control::command {

// ---- session commands -------------------------------------------------------
// The first six are intents (answered by a commit receipt), the last six
// requests (answered by a wire reply).

struct ClaimControl {
  // Says nothing of who claims: the sender is known only from the session in the envelope around
  // it.
  friend bool operator==(const ClaimControl&, const ClaimControl&) = default;
};
struct SessionVisibilityChanged {
  bool visible = false;
  friend bool operator==(const SessionVisibilityChanged&, const SessionVisibilityChanged&) = default;
};
// Equality takes in the generation, so reports on the same sid under two generations are different
// commands.
struct StreamVisibilityChanged {
  ids::StreamId sid;
  ids::Generation generation;
  bool visible = false;
  friend bool operator==(const StreamVisibilityChanged&, const StreamVisibilityChanged&) = default;
};
struct CapabilityLatched {
  bool wire_multistream_latched = false;
  std::uint32_t advertised_max_streams = 0;
  friend bool operator==(const CapabilityLatched&, const CapabilityLatched&) = default;
};
struct ListCatalog {
  friend bool operator==(const ListCatalog&, const ListCatalog&) = default;
};
// The last intent. It has no op, unlike AddStream and SwapStream which also carry a source, so
// reply_identity finds nothing to return for it.
struct SetPrimarySource {
  model::stream::SourceRequest source;
  friend bool operator==(const SetPrimarySource&, const SetPrimarySource&) = default;
};
// Names a source but no sid, since the stream does not exist yet; SwapStream names both because it
// changes an existing one.
struct AddStream {
  ids::ClientOperationId op;
  model::stream::SourceRequest source;
  friend bool operator==(const AddStream&, const AddStream&) = default;
};
struct SwapStream {
  ids::ClientOperationId op;
  ids::StreamId sid;
  model::stream::SourceRequest source;
  friend bool operator==(const SwapStream&, const SwapStream&) = default;
};
struct RemoveStream {
  ids::ClientOperationId op;
  ids::StreamId sid;
  friend bool operator==(const RemoveStream&, const RemoveStream&) = default;
};
struct SetSubscription {
  ids::ClientOperationId op;
  // Plain integers, so an empty list, repeats and unknown numbers can all be held here. Comparison
  // is by element and order: {0, 1} and {1, 0} are different commands.
  std::vector<std::uint32_t> raw_sids;  // as the viewer sent them, not yet validated
  friend bool operator==(const SetSubscription&, const SetSubscription&) = default;
};
struct SetFocus {
  ids::ClientOperationId op;
  ids::StreamId sid;
  friend bool operator==(const SetFocus&, const SetFocus&) = default;
};
struct SetPrimaryCapture {
  ids::ClientOperationId op;
  bool enabled = false;
  friend bool operator==(const SetPrimaryCapture&, const SetPrimaryCapture&) = default;
};

using SessionCommand =
    std::variant<ClaimControl, SessionVisibilityChanged, StreamVisibilityChanged, CapabilityLatched, ListCatalog,
                 SetPrimarySource, AddStream, SwapStream, RemoveStream, SetSubscription, SetFocus, SetPrimaryCapture>;

// Derived from the order of SessionCommand by class_of, not stored in the command. A new type put
// at the front of that variant would push SetPrimarySource from index 5 to 6 and turn it into a
// request, so new intents need the boundary in class_of moved too.
enum class CommandClass : std::uint8_t { Intent, Request };
CommandClass class_of(const SessionCommand& command) noexcept;
std::string_view kind_name(const SessionCommand& command) noexcept;

// The shape of the wire reply a request expects back.
enum class ReplyClass : std::uint8_t {
  // The numbers are written out, so reordering the enumerators does not change their values.
  AddOrRemove = 0,
  SwapOrFocus = 1,
  SubscriptionOrCapture = 2,
};

// The op alone is not the identity: the same op under two reply classes compares unequal. The
// class has no default value, so build this with both members given, as reply_identity does.
struct ReplyIdentity {
  ids::ClientOperationId op;
  ReplyClass reply_class;
  friend bool operator==(const ReplyIdentity&, const ReplyIdentity&) = default;
};

// For a request, a copy of its op id and the reply class; none for an intent.
std::optional<ReplyIdentity> reply_identity(const SessionCommand& command);

// The command itself knows neither its sender nor where its answer goes; both travel here. The
// type does not tie the outcome to the command's class: the exit test pairs ListCatalog, an
// intent, with a ReplyTarget.
struct SessionCommandEnvelope {
  ids::SessionId session;
  ids::Timestamp received_at;
  SessionCommand command;
  CommandOutcomeTarget outcome;
  friend bool operator==(const SessionCommandEnvelope&, const SessionCommandEnvelope&) = default;
};

// ---- admission ------------------------------------------------------------------

struct ConnectionIdTag {
  // The tag makes this id a type of its own, apart from other ids that also wrap a 64-bit number.
  static constexpr std::string_view name = "ConnectionId";
};
using ConnectionId = ids::Id<ConnectionIdTag, std::uint64_t>;
struct PrincipalKeyTag {
  static constexpr std::string_view name = "PrincipalKey";
};
using PrincipalKey = ids::TextId<PrincipalKeyTag>;

// Bound to a stored durable grant (named by the text), or to none.
struct GrantBinding {
  // Whether a text is present decides the kind of binding. A value-initialised binding equals
  // direct(), which is what the tests pass as the last member of an admission.
  std::optional<std::string> durable;
  static GrantBinding direct() { return {}; }
  static GrantBinding durable_grant(std::string id) { return {std::move(id)}; }
  friend bool operator==(const GrantBinding&, const GrantBinding&) = default;
};
std::ostream& operator<<(std::ostream& out, const GrantBinding& binding);

// Built by position in the tests, so a change in member order reaches every such list. The
// incarnation and revision recorded here are the kinds of value that AuthorizationChanged later
// names.
struct VerifiedAdmission {
  ConnectionId connection;
  ids::AuthorizationIncarnation authorization_incarnation;
  ids::AuthorizationRevision authorization_revision;
  PrincipalKey principal;
  model::session::PermissionSet permissions;
  GrantBinding grant_binding;
  friend bool operator==(const VerifiedAdmission&, const VerifiedAdmission&) = default;
};

// Plain numbers with no sign of whether the start-up still holds: a copy stays equal after the
// matching NativeStartupLease is released, so ask the lease, not this record.
struct NativeCaptureStartup {
  std::uint64_t reservation = 0;
  std::uint32_t initial_bps = 0;
  friend bool operator==(const NativeCaptureStartup&, const NativeCaptureStartup&) = default;
};

// Start on the native capture path with its reservation, or on the selected source.
struct NativeSelectedSource {
  NativeCaptureStartup startup;
  friend bool operator==(const NativeSelectedSource&, const NativeSelectedSource&) = default;
};
// Has no data; being the chosen alternative is the whole message.
struct SelectedSource {
  friend bool operator==(const SelectedSource&, const SelectedSource&) = default;
};
using SessionStartup = std::variant<NativeSelectedSource, SelectedSource>;

// The live flag of one native capture start-up, shared with capture code.
// The actor stores true when it issues the start-up and false when it
// replaces it or lets the host state go.
class NativeStartupLease {
 public:
  // A new lease starts live with a flag of its own, so it is never the same as an existing one.
  // Copies share the flag. Moving from a lease leaves its pointer null, so it must not be queried
  // or released afterwards.
  NativeStartupLease() : flag_(std::make_shared<std::atomic<std::uint8_t>>(1)) {}

  // The acquire load pairs with the store in release(): a reader that sees 0 also sees what the
  // releasing thread wrote before it. A true answer may be out of date at once, as another thread
  // can release in between.
  bool is_live() const noexcept { return flag_->load(std::memory_order_acquire) != 0; }
  // Ends the lease for every copy, and may be called repeatedly. It is const because only the
  // shared flag changes, not the pointer. No method sets the flag back to 1, so a new start-up
  // needs a new lease.
  void release() const noexcept { flag_->store(0, std::memory_order_seq_cst); }
  // Two handles are the same lease when they share the flag.
  bool same_as(const NativeStartupLease& other) const noexcept { return flag_ == other.flag_; }

 private:
  // Shared ownership keeps the flag readable for capture code after the host state has dropped its
  // copy. Destroying a copy does not clear the flag; that takes release().
  std::shared_ptr<std::atomic<std::uint8_t>> flag_;
};

// A native start-up the host state owns: which session and start-up it is
// for, the sid-0 source and generation it was issued against, and its flag.
struct OwnedNativeCaptureStartup {
  // There is no destructor here that releases the lease, so the owner has to call release() before
  // it replaces or drops this record, or holders of a copy go on reading it as live. It has no
  // equality operator either; use same_as on the lease to tell two records apart.
  ids::SessionId session;
  NativeCaptureStartup startup;
  model::stream::SourceSel selection;
  ids::Generation generation;
  NativeStartupLease lease;
};

// ---- lifecycle commands ------------------------------------------------------------

struct AuthorizationTransition {
  // A transition built without a reason reads as Expired, so a revocation must set its own, as the
  // scenario test does with GrantRevoked.
  model::session::AuthorizationEndReason reason = model::session::AuthorizationEndReason::Expired;  // Revoked
  friend bool operator==(const AuthorizationTransition&, const AuthorizationTransition&) = default;
};

// Each cause needs its case in name_of, otherwise it is named "?".
enum class InputQuarantineCause : std::uint8_t {
  PhysicalResultUnknown,
  NeutralizationFailed,
  RetirementFailed,
  WorkerFailed,
};
std::string_view name_of(InputQuarantineCause cause) noexcept;

// The verified facts hold a connection but no session id, so the id is carried beside them, along
// with the slot and task lease that belong to this session.
struct AdmitSession {
  ids::SessionId session;
  VerifiedAdmission admission;
  // Three states, not two: no start-up stated, native capture with its reservation, or the
  // selected source. Absent is not equal to SelectedSource.
  std::optional<SessionStartup> startup;
  model::resources::SessionSlotPermit slot;
  ids::SessionTaskLease task;
  friend bool operator==(const AdmitSession&, const AdmitSession&) = default;
};
// Names the change by its starting point as well as its result: going from revision 1 to 2 has
// expected 1 and next 2. The struct does not check that the second is higher, or that the
// incarnation is the session's current one.
struct AuthorizationChanged {
  ids::SessionId session;
  ids::AuthorizationIncarnation authorization_incarnation;
  ids::AuthorizationRevision expected_revision;
  ids::AuthorizationRevision next_revision;
  AuthorizationTransition transition;
  friend bool operator==(const AuthorizationChanged&, const AuthorizationChanged&) = default;
};
struct SessionEnded {
  ids::SessionId session;
  // Left alone, this says the transport ended; a session ended for another reason must have its
  // cause set.
  model::session::SessionEndCause cause = model::session::SessionEndCause::transport_ended();
  friend bool operator==(const SessionEnded&, const SessionEnded&) = default;
};
// Has the same empty shape as HostShutdown; the two differ only by type, so handlers must match on
// the alternative.
struct HostStop {
  friend bool operator==(const HostStop&, const HostStop&) = default;
};
struct PrimaryMaintenance {
  friend bool operator==(const PrimaryMaintenance&, const PrimaryMaintenance&) = default;
};
// Carries the resulting state rather than a toggle, so a repeated message says the same thing
// again.
struct SecureDesktopChanged {
  bool active = false;
  friend bool operator==(const SecureDesktopChanged&, const SecureDesktopChanged&) = default;
};
// Tied to one authority epoch, so quarantines of two epochs with the same cause stay distinct. An
// unset cause reads as PhysicalResultUnknown.
struct InputAuthorityQuarantined {
  ids::AuthorityEpoch authority_epoch;
  InputQuarantineCause cause = InputQuarantineCause::PhysicalResultUnknown;
  friend bool operator==(const InputAuthorityQuarantined&, const InputAuthorityQuarantined&) = default;
};
struct HostShutdown {
  friend bool operator==(const HostShutdown&, const HostShutdown&) = default;
};

using LifecycleCommand = std::variant<AdmitSession, AuthorizationChanged, SessionEnded, HostStop, PrimaryMaintenance,
                                      SecureDesktopChanged, InputAuthorityQuarantined, HostShutdown>;
// Overloaded with the session command form; the two variants share no alternative, so a command
// type belongs to one family only.
std::string_view kind_name(const LifecycleCommand& command) noexcept;

// Debug forms: the record name and its fields in braces.
std::ostream& operator<<(std::ostream& out, const ClaimControl& v);
// These overloads live in the records' own namespace, so argument-dependent lookup finds them,
// including when GoogleTest prints the operands of a failed comparison.
std::ostream& operator<<(std::ostream& out, const SessionVisibilityChanged& v);
std::ostream& operator<<(std::ostream& out, const StreamVisibilityChanged& v);
std::ostream& operator<<(std::ostream& out, const CapabilityLatched& v);
std::ostream& operator<<(std::ostream& out, const ListCatalog& v);
std::ostream& operator<<(std::ostream& out, const SetPrimarySource& v);
std::ostream& operator<<(std::ostream& out, const AddStream& v);
std::ostream& operator<<(std::ostream& out, const SwapStream& v);
std::ostream& operator<<(std::ostream& out, const RemoveStream& v);
std::ostream& operator<<(std::ostream& out, const SetSubscription& v);
std::ostream& operator<<(std::ostream& out, const SetFocus& v);
std::ostream& operator<<(std::ostream& out, const SetPrimaryCapture& v);
std::ostream& operator<<(std::ostream& out, const SessionCommandEnvelope& v);
std::ostream& operator<<(std::ostream& out, const VerifiedAdmission& v);
std::ostream& operator<<(std::ostream& out, const NativeCaptureStartup& v);
std::ostream& operator<<(std::ostream& out, const NativeSelectedSource& v);
std::ostream& operator<<(std::ostream& out, const SelectedSource& v);
// Needed on its own because AuthorizationChanged holds a transition as a member.
std::ostream& operator<<(std::ostream& out, const AuthorizationTransition& v);
std::ostream& operator<<(std::ostream& out, const AdmitSession& v);
std::ostream& operator<<(std::ostream& out, const AuthorizationChanged& v);
std::ostream& operator<<(std::ostream& out, const SessionEnded& v);
std::ostream& operator<<(std::ostream& out, const HostStop& v);
std::ostream& operator<<(std::ostream& out, const PrimaryMaintenance& v);
std::ostream& operator<<(std::ostream& out, const SecureDesktopChanged& v);
std::ostream& operator<<(std::ostream& out, const InputAuthorityQuarantined& v);
std::ostream& operator<<(std::ostream& out, const HostShutdown& v);

}  // namespace tavric_host_control::command
