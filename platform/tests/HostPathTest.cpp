/*
 * Checks hostPath with GATEWAY_ROOT unset, set and empty. The variable belongs to the whole
 * process, so the test also unsets it at the end.
 */
#include "platform/HostPath.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(HostPath, MapsAbsolutePathsUnderGatewayRoot)
{
    ::unsetenv("GATEWAY_ROOT");
    EXPECT_EQ(platform::hostPath("/dev/COM2"), "/dev/COM2");
    ::setenv("GATEWAY_ROOT", "/tmp/root/", 1);
    EXPECT_EQ(platform::hostPath("/dev/COM2"), "/tmp/root/dev/COM2");
    EXPECT_EQ(platform::hostPath("./project/rule.js"), "./project/rule.js");
    ::setenv("GATEWAY_ROOT", "", 1);
    EXPECT_EQ(platform::hostPath("/mnt/SD"), "/mnt/SD");
    ::unsetenv("GATEWAY_ROOT");
}
