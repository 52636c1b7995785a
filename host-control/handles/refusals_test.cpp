// Refusals hand the refused item back whole.
#include "host-control/handles/refusals.h"

#include <gtest/gtest.h>

namespace tavric_host_control {
namespace {

using namespace command;
using ids::ClientOperationId;

TEST(VocabularyTest, RefusedCommandHandsTheCommandBack) {
  const SessionCommand command = AddStream{ClientOperationId("x"), {"window", 7}};
  // The command is const and so is copied in, which keeps the original for the comparison below.
  const handles::SessionRefusal refusal = handles::NotAccepted{
      handles::RefusedCommand{command, handles::Unstamped{}, handles::SessionRefusalWhy::GatesClosed}};
  // std::get throws unless the refusal holds NotAccepted, so this line also checks which
  // alternative was stored.
  const auto& back = std::get<handles::NotAccepted>(refusal).refused;
  EXPECT_EQ(back.command, command);
  EXPECT_EQ(handles::name_of(back.why), "GatesClosed");
}

}  // namespace
}  // namespace tavric_host_control
