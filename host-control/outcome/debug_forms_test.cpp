// Debug forms of every record in outcome.h, value-initialised: the name
// and every field, in declaration order.
#include "host-control/outcome/outcome.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host-control/debug/print.h"
#include "host-control/debug/testing.h"

namespace tavric_host_control::outcome {
namespace {

TEST(OutcomeDebugFormTest, EveryRecordPrintsEachFieldOnceInOrder) {
  EXPECT_EQ(debug::testing::alternative_forms<Reply>(),
            (std::vector<std::string>{
                "AdmissionAccepted { session: SessionId(0) }",
                "AdmissionRefused { refusal: NotAuthorized }",
                "StopFinished { operation: OperationToken(0), stopped: 0, remaining: [] }",
                "StreamAck { op: ClientOperationId(\"\"), ok: false, sids: [], reason: None }",
                "WorkspaceAck { ok: false, sids: [], reason: None }",
            }));
}

}  // namespace
}  // namespace tavric_host_control::outcome
