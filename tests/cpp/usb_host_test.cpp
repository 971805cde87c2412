// The device library over libusb against emulated cards: what only the host's
// bus has (claims, the kernel's transfer memory, discards, vanishing devices).
#include <gtest/gtest.h>

#include "sim_bus.hpp"

namespace vesk {
namespace {

class UsbHost : public testing::SimBus {};

TEST_F(UsbHost, Placeholder) { EXPECT_TRUE(through_libusb()); }

}  // namespace
}  // namespace vesk
