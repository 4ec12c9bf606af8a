/*
 * Finds a free TCP port by binding a throwaway socket to port 0, reading back the number the
 * kernel chose and closing the socket again.
 */
#include "FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

uint16_t FindFreePort()
{
    // The relay accepts ports from 1025 up; the kernel's ephemeral range lies well above that.
    for (int nAttempt = 0; nAttempt < 20; ++nAttempt) {
        const int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (nFd < 0)
            return 0;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = 0;
        socklen_t nLength = sizeof address;
        uint16_t nPort = 0;
        if (::bind(nFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(nFd, reinterpret_cast<sockaddr*>(&address), &nLength) == 0)
            nPort = ntohs(address.sin_port);
        ::close(nFd);
        // The port is still 0 if bind or getsockname failed, so both that and a low number lead to
        // another try.
        if (nPort > 1024)
            return nPort;
    }
    return 0;
}
