// Free ports for programs that must be told theirs, and a holder that keeps one busy.

#include "support/FreePort.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(FreePortTest, AFreePortIsOneTheRelayAcceptsAndCanBind)
{
    const uint16_t nPort = FindFreePort();
    EXPECT_GE(nPort, 1025);
    EXPECT_TRUE(PortIsFree(nPort));
}

TEST(FreePortTest, AHeldPortIsBusyUntilItsHolderGoes)
{
    uint16_t nPort = 0;
    {
        CPortHolder holder;
        nPort = holder.Port();
        ASSERT_NE(nPort, 0);
        EXPECT_FALSE(PortIsFree(nPort)) << "a listening port reported free";

        // A plain connect reaches it: it really listens, on the loopback address too.
        const int nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(nPort);
        EXPECT_EQ(connect(nFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(nFd);
    }
    EXPECT_TRUE(PortIsFree(nPort)) << "the holder kept the port";
}

} // namespace
