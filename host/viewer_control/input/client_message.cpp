#include "host/viewer_control/input/client_message.h"

namespace tavric_host::input {

namespace {

// Plain values copy deeply on their own (std::string and std::vector own
// their storage); the neighbour records are copied with their own clone().
template <class K>
K clone_kind(const K& kind) {
  return kind;
}

ClientMessage::RequestKeyframe clone_kind(const ClientMessage::RequestKeyframe& kind) {
  ClientMessage::RequestKeyframe copy;
  copy.sid = kind.sid;
  copy.epoch = kind.epoch;
  if (kind.hole) copy.hole.emplace(kind.hole->clone());
  copy.reference = kind.reference;
  copy.dgen = kind.dgen;
  return copy;
}

ClientMessage::NativePresentReport clone_kind(const ClientMessage::NativePresentReport& kind) {
  return ClientMessage::NativePresentReport{kind.report.clone()};
}

}  // namespace

ClientMessage::ClientMessage(ClientMessage&&) noexcept = default;
ClientMessage& ClientMessage::operator=(ClientMessage&&) noexcept = default;
ClientMessage::~ClientMessage() = default;
bool ClientMessage::operator==(const ClientMessage& other) const { return value_ == other.value_; }

std::string_view ClientMessage::kind_name() const { return client_message_kind_names[value_.index()]; }

ClientMessage ClientMessage::clone() const {
  return std::visit([](const auto& kind) { return ClientMessage(clone_kind(kind)); }, value_);
}

}  // namespace tavric_host::input
