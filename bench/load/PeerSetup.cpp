/*
 * Builds each connection in the order the relay's protocol asks for: login, then for a viewer the
 * server list and the join. Each step that fails returns null or false and leaves in strError
 * which peer stopped where. AwaitJoins runs on the server's connection once the viewers have sent
 * their joins.
 */
#include "PeerSetup.h"

#include "testpeer/PeerMessages.h"
#include "wire/Packet.h"

std::unique_ptr<CTestPeer> ConnectServer(uint16_t nPort, const std::string& strName, const std::string& strPassword,
                                         std::string& strError)
{
    auto pServer = ConnectAndLogin("127.0.0.1", nPort, strName, 0, strPassword, kSetupTimeoutMs, &strError);
    if (!pServer)
        strError = "server " + strName + ": " + strError;
    return pServer;
}

std::unique_ptr<CTestPeer> ConnectViewer(uint16_t nPort, const std::string& strName, const std::string& strServer,
                                         const std::string& strPassword, std::string& strError)
{
    auto pViewer = ConnectAndLogin("127.0.0.1", nPort, strName, 1, strPassword, kSetupTimeoutMs, &strError);
    if (!pViewer) {
        strError = "viewer " + strName + ": " + strError;
        return nullptr;
    }
    // The list is taken off the connection before the join goes out, and a viewer that never gets
    // one is given up.
    if (!pViewer->ReceiveKind(PK_SERVER_LIST, kSetupTimeoutMs)) {
        strError = "viewer " + strName + ": no server list (" + WaitResultName(pViewer->LastWait()) + ")";
        return nullptr;
    }
    if (!pViewer->Send(MakeControl(0, CTL_JOIN, strServer, strName))) {
        strError = "viewer " + strName + ": join not sent";
        return nullptr;
    }
    return pViewer;
}

bool AwaitJoins(CTestPeer& server, size_t nCount, std::string& strError)
{
    for (size_t nJoined = 0; nJoined < nCount; ++nJoined) {
        const auto packet = server.ReceiveKind(PK_CONTROL, kSetupTimeoutMs);
        // The timeout is passed afresh for each join, not shared by all nCount. A control packet
        // of another kind ends the wait just as a timeout does.
        if (!packet || ReadControlPayload({packet->m_data.data(), packet->m_data.size()}).m_wKind != CTL_JOIN) {
            strError = "server saw " + std::to_string(nJoined) + " of " + std::to_string(nCount) + " joins";
            return false;
        }
    }
    return true;
}
