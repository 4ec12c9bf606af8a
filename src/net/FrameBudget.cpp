/*
 * Scans all registered sockets, skipping those at 0 bytes; on a tie the first in set order is
 * kept.
 */
#include "net/FrameBudget.h"

#include "net/TCPSocket.h"

CTCPSocket* CFrameBudget::Largest() const
{
    CTCPSocket* pLargest = nullptr;
    for (CTCPSocket* pSocket : m_sockets) {
        if (pSocket->IncompleteFrameBytes() > 0 &&
            (!pLargest || pSocket->IncompleteFrameBytes() > pLargest->IncompleteFrameBytes()))
            pLargest = pSocket;
    }
    return pLargest;
}
