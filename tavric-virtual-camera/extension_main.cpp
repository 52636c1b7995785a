#include "tavric-virtual-camera/extension.h"

int main() { return tavric_virtual_camera::run_extension(true); }
