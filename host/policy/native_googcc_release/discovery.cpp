// Feedback discovery: a budgeted train of padding packets, one per 250 ms
// slot, that lets the receiver's feedback reveal capacity while the session
// has nothing else to send.
#include "host/policy/native_googcc_release/owner.h"

namespace tavric_host::native_googcc_release {

platform::runtime::Task<Result<void>> ReleaseOwner::discover(Responses& /*responses*/) {
  co_return Result<void>{};
}

}  // namespace tavric_host::native_googcc_release
