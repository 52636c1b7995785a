// CO_ASSERT for the carrier's coroutine tests: gtest's ASSERT_* returns,
// which a coroutine cannot, so this records the failure and co_returns.
//
//   CO_ASSERT(hub->carriers().set_dc_repair_outbox(outbox));
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }
