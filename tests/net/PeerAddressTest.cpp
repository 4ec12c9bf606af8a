// The peer's own address of an accepted connection, which per-source pacing keys on: the address
// the connection came from, not the relay's end of it.

#include "NetFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class PeerAddressTest : public NetFixture {};

TEST_F(PeerAddressTest, RemoteAddressIsWhereTheConnectionCameFrom)
{
    CIoLink* pHome = Connect(1);
    EXPECT_EQ(pHome->GetRemoteAddress(), "127.0.0.1");

    // Another loopback source address, as another host would be.
    const int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(nFd, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &source.sin_addr);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(m_pListener->Port());
    ::inet_pton(AF_INET, "127.0.0.1", &relay.sin_addr);
    ASSERT_EQ(::bind(nFd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
    ASSERT_EQ(::connect(nFd, reinterpret_cast<sockaddr*>(&relay), sizeof relay), 0);
    std::unique_ptr<CPeerLink> pOther;
    ASSERT_TRUE(SpinUntil([&] { return (pOther = m_pListener->Accept(2)) != nullptr; }));
    EXPECT_EQ(pOther->GetRemoteAddress(), "127.0.0.2");
    EXPECT_EQ(pOther->GetSource(), "127.0.0.2") << "an IPv4 address is a source of its own by default";
    EXPECT_EQ(pOther->GetLocalAddress(), "127.0.0.1") << "the relay's end is not the peer's";

    pOther->End();
    EXPECT_EQ(pOther->GetRemoteAddress(), "");
    EXPECT_EQ(pOther->GetSource(), "127.0.0.2") << "an ended connection's departure is paced by its source";
    ::close(nFd);
}

} // namespace
