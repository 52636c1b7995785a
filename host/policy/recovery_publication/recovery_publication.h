// Key-frame recovery of a capture chain: the owner that decides and follows
// each recovery (owner.h), the handles an encoder takes from it
// (selection.h), the encoder's book of submissions (receipts.h) and the
// native receipt of a native-path recovery (native_receipt.h).
#pragma once

#include "host/policy/recovery_publication/lane_owner.h"
#include "host/policy/recovery_publication/native_receipt.h"
#include "host/policy/recovery_publication/owner.h"
#include "host/policy/recovery_publication/receipts.h"
#include "host/policy/recovery_publication/selection.h"
#include "host/policy/recovery_publication/vocabulary.h"
