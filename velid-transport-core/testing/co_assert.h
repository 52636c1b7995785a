// Fatal checks inside a test coroutine, which cannot use ASSERT_* (they
// `return`): the check fails the test and ends the coroutine.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT(cond)                  \
  do {                                   \
    if (!(cond)) {                       \
      ADD_FAILURE() << "failed: " #cond; \
      co_return;                         \
    }                                    \
  } while (false)
