/*
 * Runs several fan-out loads side by side through one port and reports them per session or summed
 * up. Setup builds one CFanOut per session; the other methods walk that list in the same order, so
 * they have nothing to work on before it.
 */
#include "SessionLoad.h"

bool CSessionLoad::Setup(uint16_t nPort, const std::string& strPassword, const SessionWorkload& workload,
                         std::string& strError)
{
    for (size_t i = 0; i < workload.m_nSessions; ++i) {
        FanOutShape shape;
        shape.m_nViewers = workload.m_nViewers;
        shape.m_nDataBytes = workload.m_nDataBytes;
        // Session 2 gets server "s2" and viewer prefix "v2-"; the dash keeps the prefix of session
        // 1 from also beginning the names of session 11.
        shape.m_strServer = "s" + std::to_string(i);
        shape.m_strViewerPrefix = "v" + std::to_string(i) + "-";
        shape.m_dBytesPerSecond = workload.m_dServerBytesPerSecond;
        auto pSession = std::make_unique<CFanOut>();
        if (!pSession->Setup(nPort, strPassword, shape, strError)) {
            // Sessions connected before the failing one stay in the list.
            strError = "session " + std::to_string(i) + ": " + strError;
            return false;
        }
        m_sessions.push_back(std::move(pSession));
    }
    return true;
}

void CSessionLoad::Start()
{
    for (auto& pSession : m_sessions)
        pSession->Start();
}

std::vector<FanOutSnapshot> CSessionLoad::Snapshot() const
{
    // Taken one after another, so the snapshots are not of exactly the same instant.
    std::vector<FanOutSnapshot> snapshots;
    for (const auto& pSession : m_sessions)
        snapshots.push_back(pSession->Snapshot());
    return snapshots;
}

void CSessionLoad::Stop(int nDrainMs)
{
    // Every sender first, so that the drain of one session does not run beside the others' sending.
    for (auto& pSession : m_sessions)
        pSession->StopSending();
    for (auto& pSession : m_sessions)
        pSession->Stop(nDrainMs);
}

FanOutChecks CSessionLoad::Checks() const
{
    FanOutChecks total;
    for (const auto& pSession : m_sessions) {
        const FanOutChecks checks = pSession->Checks();
        total.m_nCompared += checks.m_nCompared;
        total.m_nDecoded += checks.m_nDecoded;
        total.m_nBad += checks.m_nBad;
        total.m_nLost += checks.m_nLost;
        total.m_nClosed += checks.m_nClosed;
        total.m_bSendFailed = total.m_bSendFailed || checks.m_bSendFailed;
    }
    return total;
}
