// The bundle's executable: the driver, entered through its one exported
// factory.
#include "tavric-virtual-mic/driver.h"

extern "C" __attribute__((visibility("default"))) void* TavricMicDriver_Create(CFAllocatorRef /*allocator*/,
                                                                               CFUUIDRef requested_type) {
  return tavric_virtual_mic::create_driver(requested_type);
}
