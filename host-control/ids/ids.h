// Identifier types of the host-control actor.
//
// Every identifier is its own value type around one unsigned integer (or one
// text for the two the client or the sign-in supplies). They compare, order
// and hash by value, print as "TypeName(value)", and never convert into one
// another, so a StreamId cannot be passed where a Generation is expected.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace tavric_host_control::ids {

template <typename Tag, typename Rep>
class Id {
 public:
  using rep_type = Rep;

  constexpr Id() noexcept = default;
  constexpr explicit Id(Rep value) noexcept : value_(value) {}

  constexpr Rep value() const noexcept { return value_; }
  static constexpr std::string_view type_name() noexcept { return Tag::name; }

  friend constexpr auto operator<=>(const Id&, const Id&) noexcept = default;

  friend std::ostream& operator<<(std::ostream& out, const Id& id) {
    return out << Tag::name << '(' << static_cast<std::uint64_t>(id.value_) << ')';
  }

 private:
  Rep value_{};
};

// A client- or sign-in-supplied identifier: opaque text, compared by value.
template <typename Tag>
class TextId {
 public:
  TextId() = default;
  explicit TextId(std::string value) : value_(std::move(value)) {}

  const std::string& value() const noexcept { return value_; }
  static constexpr std::string_view type_name() noexcept { return Tag::name; }

  friend auto operator<=>(const TextId&, const TextId&) = default;

  friend std::ostream& operator<<(std::ostream& out, const TextId& id) {
    return out << Tag::name << "(\"" << id.value_ << "\")";
  }

 private:
  std::string value_;
};

template <typename Id>
std::string to_string(const Id& id) {
  std::string out(Id::type_name());
  out += '(';
  if constexpr (requires { id.value().size(); }) {
    out += '"';
    out += id.value();
    out += '"';
  } else {
    out += std::to_string(static_cast<std::uint64_t>(id.value()));
  }
  out += ')';
  return out;
}

#define TAVRIC_HC_ID(Name, Rep)                     \
  struct Name##Tag {                                \
    static constexpr std::string_view name = #Name; \
  };                                                \
  using Name = Id<Name##Tag, Rep>

TAVRIC_HC_ID(StreamId, std::uint32_t);
TAVRIC_HC_ID(Generation, std::uint32_t);
TAVRIC_HC_ID(SessionId, std::uint64_t);
TAVRIC_HC_ID(ChainLease, std::uint64_t);
TAVRIC_HC_ID(Timestamp, std::uint64_t);
TAVRIC_HC_ID(DeadlineId, std::uint64_t);
TAVRIC_HC_ID(SecureEpoch, std::uint64_t);
TAVRIC_HC_ID(StopEpoch, std::uint64_t);
TAVRIC_HC_ID(SessionTaskLease, std::uint64_t);
TAVRIC_HC_ID(InputRouteRevision, std::uint64_t);
TAVRIC_HC_ID(OperationToken, std::uint64_t);
TAVRIC_HC_ID(AuthorizationIncarnation, std::uint64_t);
TAVRIC_HC_ID(AuthorizationRevision, std::uint64_t);
TAVRIC_HC_ID(EffectId, std::uint64_t);
TAVRIC_HC_ID(AuthorityEpoch, std::uint64_t);
TAVRIC_HC_ID(WorkspaceRevision, std::uint64_t);
TAVRIC_HC_ID(QualityRevision, std::uint64_t);
TAVRIC_HC_ID(SubscriptionGeneration, std::uint64_t);
TAVRIC_HC_ID(EgressLaneEpoch, std::uint64_t);
TAVRIC_HC_ID(ReplyTarget, std::uint64_t);
TAVRIC_HC_ID(ReceiptTarget, std::uint64_t);
TAVRIC_HC_ID(ReadinessEpisodeId, std::uint64_t);
TAVRIC_HC_ID(CaptureSourceGeneration, std::uint64_t);
TAVRIC_HC_ID(NotificationSequence, std::uint64_t);
TAVRIC_HC_ID(NotificationSourceId, std::uint64_t);

#undef TAVRIC_HC_ID

struct ClientOperationIdTag {
  static constexpr std::string_view name = "ClientOperationId";
};
using ClientOperationId = TextId<ClientOperationIdTag>;

// The primary stream: created at boot, never removed.
inline constexpr StreamId kPrimaryStream{0};

}  // namespace tavric_host_control::ids

template <typename Tag, typename Rep>
struct std::hash<tavric_host_control::ids::Id<Tag, Rep>> {
  std::size_t operator()(const tavric_host_control::ids::Id<Tag, Rep>& id) const noexcept {
    return std::hash<Rep>{}(id.value());
  }
};

template <typename Tag>
struct std::hash<tavric_host_control::ids::TextId<Tag>> {
  std::size_t operator()(const tavric_host_control::ids::TextId<Tag>& id) const noexcept {
    return std::hash<std::string>{}(id.value());
  }
};
