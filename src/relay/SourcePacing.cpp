// Per-source pacing: the accept pause and the admission deadline of one address hold back only
// further connections from that address. The listening socket cannot tell a waiting connection's
// address before taking it, so accepting goes on while the limits allow, and a connection whose
// address is paused is held, not greeted, until the pause is over: for that address it is as if
// the connection were still waiting to be accepted.

#include "relay/RelayCore.h"

#include <vector>

namespace {

std::string AddressText(const std::string& strSource)
{
    return strSource.empty() ? std::string("an unknown address") : strSource;
}

} // namespace

size_t CRelayCore::HeldCount() const
{
    return m_held.size();
}

void CRelayCore::AcceptFromSource(ConnectionKey nKey, std::unique_ptr<CPeerLink> pLink)
{
    if (!pLink) {
        m_bAcceptRetry = true;
        m_timers.SetTimer(kAcceptTimer, kAcceptRetryMs);
        return;
    }
    Bump(m_counters.m_nAccepted);
    const std::string strSource = pLink->GetRemoteAddress();
    SourceState& source = m_sources[strSource];
    const size_t nWaiting = source.m_held.size() + source.m_nWaiting;
    if (nWaiting >= static_cast<size_t>(m_limits.m_nMaxPendingPerSource)) {
        pLink->End();
        Bump(m_counters.m_refused[static_cast<int>(RefusalReason::TooManyWaiting)]);
        Log("refused connection " + std::to_string(nKey) + " from " + AddressText(strSource) + ": " +
            std::to_string(nWaiting) + " connections from that address are waiting already");
        DropIdleSource(strSource);
        return;
    }
    if (source.m_nPauseTimer == 0 && source.m_held.empty() && m_peers.size() < MaxPeers()) {
        GreetFromSource(nKey, std::move(pLink), strSource);
        return;
    }
    source.m_held.push_back(nKey);
    HeldConnection& held = m_held[nKey];
    held.m_pLink = std::move(pLink);
    held.m_strSource = strSource;
    Log("holding connection " + std::to_string(nKey) + " from " + AddressText(strSource) +
        " until that address's accept pause is over");
}

// The address's pause starts with each greeting, as accepting pauses with each accept.
void CRelayCore::GreetFromSource(ConnectionKey nKey, std::unique_ptr<CPeerLink> pLink, const std::string& strSource)
{
    SourceState& source = m_sources[strSource];
    if (source.m_nPauseTimer == 0) {
        source.m_nPauseTimer = TakeTimerId();
        m_pauses[source.m_nPauseTimer] = strSource;
    }
    m_timers.SetTimer(source.m_nPauseTimer, m_limits.m_nAcceptPauseMs);
    ++source.m_nWaiting;
    m_sourceOf[nKey] = strSource;
    Greet(nKey, std::move(pLink));
}

// A held connection's frames wait for its greeting, as its bytes would have waited in the
// backlog; more than one login's worth is not what a peer that waits for its greeting sends.
void CRelayCore::HoldFrame(ConnectionKey nKey, const SharedFrame& frame)
{
    HeldConnection& held = m_held.at(nKey);
    if (!frame)
        return;
    held.m_nFrameBytes += frame->size();
    if (held.m_nFrameBytes > kFramePrefixBytes + kLoginMaxFrameBytes) {
        EndHeld(nKey, true, "more than a login sent before its greeting");
        return;
    }
    held.m_frames.push_back(frame);
}

void CRelayCore::EndHeld(ConnectionKey nKey, bool bEndLink, const std::string& strWhy)
{
    auto held = m_held.find(nKey);
    const std::string strSource = held->second.m_strSource;
    if (bEndLink)
        held->second.m_pLink->End();
    Retire(std::move(held->second.m_pLink));
    m_held.erase(held);
    if (auto source = m_sources.find(strSource); source != m_sources.end()) {
        std::erase(source->second.m_held, nKey);
        DropIdleSource(strSource);
    }
    Log("connection " + std::to_string(nKey) + " from " + AddressText(strSource) +
        " ended before its greeting: " + strWhy);
}

void CRelayCore::OnSourcePauseOver(TimerId nId)
{
    const std::string strSource = m_pauses.at(nId);
    m_pauses.erase(nId);
    GiveBackTimerId(nId);
    if (auto source = m_sources.find(strSource); source != m_sources.end())
        source->second.m_nPauseTimer = 0;
    GreetWaitingSources();
    DropIdleSource(strSource);
}

// Every address whose pause is over greets its oldest held connection, while the table has room
// (accepting resumes only then).
void CRelayCore::GreetWaitingSources()
{
    std::vector<std::string> ready;
    for (const auto& [strSource, source] : m_sources) {
        if (source.m_nPauseTimer == 0 && !source.m_held.empty())
            ready.push_back(strSource);
    }
    for (const std::string& strSource : ready) {
        if (m_peers.size() >= MaxPeers())
            return;
        auto source = m_sources.find(strSource);
        if (source == m_sources.end() || source->second.m_nPauseTimer != 0 || source->second.m_held.empty())
            continue;
        const ConnectionKey nKey = source->second.m_held.front();
        source->second.m_held.pop_front();
        HeldConnection held = std::move(m_held.at(nKey));
        m_held.erase(nKey);
        GreetFromSource(nKey, std::move(held.m_pLink), strSource);
        // What it sent meanwhile is read now, in order; a refusal ends the rest.
        for (const SharedFrame& frame : held.m_frames) {
            if (!m_pending.contains(nKey))
                break;
            OnPendingFrame(nKey, frame);
        }
    }
}

void CRelayCore::DropIdleSource(const std::string& strSource)
{
    auto source = m_sources.find(strSource);
    if (source != m_sources.end() && source->second.m_nPauseTimer == 0 && source->second.m_held.empty() &&
        source->second.m_nWaiting == 0)
        m_sources.erase(source);
}

void CRelayCore::UpdateAccepting()
{
    const bool bAccept = !m_bAcceptRetry && m_peers.size() < MaxPeers() &&
                         m_pending.size() + m_held.size() < static_cast<size_t>(m_limits.m_nMaxPending) &&
                         m_sources.size() < kMaxPacedSources;
    if (bAccept == m_bAccepting)
        return;
    m_bAccepting = bAccept;
    if (bAccept) {
        m_listener.ResumeAccepting();
    } else {
        m_listener.PauseAccepting();
        Bump(m_counters.m_nAcceptPauses);
    }
}
