#include "platform/mac/dispatch/qos.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace platform::mac::dispatch {
namespace {

TEST(QosClassSelf, SetsTheThreadsClassUnlessRefused) {
  EXPECT_EQ(set_qos_class_self(QosClass::Utility, 0), 0);
  EXPECT_EQ(qos_class_self(), QosClass::Utility);
  EXPECT_EQ(set_qos_class_self(QosClass::Background, 1), EINVAL);
  {
    const testing::ScopedQosRefusal refused(EPERM);
    EXPECT_EQ(set_qos_class_self(QosClass::Background, 0), EPERM);
  }
  EXPECT_EQ(qos_class_self(), QosClass::Utility);
  EXPECT_EQ(set_qos_class_self(QosClass::Background, -15), 0);
}

}  // namespace
}  // namespace platform::mac::dispatch
