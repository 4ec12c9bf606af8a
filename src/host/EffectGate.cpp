/*
 * Holds back console and peer effects by tagging each with the writer's queued count and releasing
 * it once the written count reaches that tag; the writer's callback only signals a wake
 * descriptor, whose notifier calls RunReady.
 */
#include "host/EffectGate.h"

CEffectGate::CEffectGate(CPresenceWriter& writer) : m_writer(writer)
{
    m_pNotifier = std::make_unique<QSocketNotifier>(m_wake.Fd(), QSocketNotifier::Read);
    QObject::connect(m_pNotifier.get(), &QSocketNotifier::activated, m_pNotifier.get(), [this] {
        // Drained before the counts are read, so a batch finishing during RunReady signals again
        // instead of being lost.
        m_wake.Drain();
        RunReady();
    });
    m_writer.SetOnWritten([this] { m_wake.Signal(); });
}

CEffectGate::~CEffectGate()
{
    m_writer.SetOnWritten(nullptr);
}

void CEffectGate::Run(std::function<void()> action)
{
    const uint64_t nQueued = m_writer.Queued();
    if (m_held.empty() && m_writer.Written() >= nQueued) {
        action();
        return;
    }
    // With 5 queued and 3 written, the action is held under 5 and runs once Written() reaches 5.
    m_held.emplace_back(nQueued, std::move(action));
}

void CEffectGate::RunReady()
{
    while (!m_held.empty() && m_held.front().first <= m_writer.Written()) {
        std::function<void()> action = std::move(m_held.front().second);
        // Popped before the call, since the action may itself call Run and change the queue.
        m_held.pop_front();
        action();
    }
}

bool CGatedConsole::ReadSettings(uint32_t& nPort, std::string& strPassword)
{
    return m_console.ReadSettings(nPort, strPassword);
}

void CGatedConsole::ShowSettings(uint32_t nPort, const std::string& strPassword)
{
    m_gate.Run([this, nPort, strPassword] { m_console.ShowSettings(nPort, strPassword); });
}

void CGatedConsole::SetRunning(bool bRunning)
{
    m_gate.Run([this, bRunning] { m_console.SetRunning(bRunning); });
}

void CGatedConsole::ShowConsole(bool bVisible)
{
    m_gate.Run([this, bVisible] { m_console.ShowConsole(bVisible); });
}

void CGatedConsole::AddServerName(const std::string& strName)
{
    m_names.insert(strName);
    // Captured by copy, because the caller's string may be gone when this runs.
    m_gate.Run([this, strName] { m_console.AddServerName(strName); });
}

bool CGatedConsole::RemoveServerName(const std::string& strName)
{
    auto found = m_names.find(strName);
    if (found == m_names.end())
        return false;
    // Erases one entry by iterator; a name added twice must be removed twice.
    m_names.erase(found);
    m_gate.Run([this, strName] { m_console.RemoveServerName(strName); });
    return true;
}

void CGatedConsole::ClearServerNames()
{
    m_names.clear();
    m_gate.Run([this] { m_console.ClearServerNames(); });
}
