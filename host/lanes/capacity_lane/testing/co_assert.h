// ASSERT_TRUE for coroutine tests: gtest's ASSERT_* returns, which a coroutine
// cannot, so this records the failure and co_returns.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(cond) \
  do {                       \
    EXPECT_TRUE(cond);       \
    if (!(cond)) co_return;  \
  } while (0)
