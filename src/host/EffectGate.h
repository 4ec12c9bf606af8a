#pragma once
// What an event of the core makes visible outside the relay (frames to peers, lines on the
// console) waits until the presence records written before it are in the profile: a peer is told
// it is admitted, and the operator sees its name, only once its record is on disk, as when the
// records were written on the core's thread. The core's thread itself never waits: the effects are
// held, in order, and run on the core's thread as the writer catches up. Once one effect is held,
// every later one is held behind it, so nothing overtakes anything.

#include "host/PresenceWriter.h"
#include "net/IoQueue.h"
#include "relay/OperatorConsole.h"

#include <QSocketNotifier>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

class CEffectGate {
public:
    explicit CEffectGate(CPresenceWriter& writer);
    ~CEffectGate();
    CEffectGate(const CEffectGate&) = delete;
    CEffectGate& operator=(const CEffectGate&) = delete;

    // Runs the action now when nothing waits for the writer; otherwise after everything queued so
    // far is written and every effect held before it has run.
    void Run(std::function<void()> action);
    // Runs the held effects the writer has caught up with.
    void RunReady();

private:
    CPresenceWriter& m_writer;
    std::deque<std::pair<uint64_t, std::function<void()>>> m_held;
    CWakeFd m_wake; // signalled by the writer's thread after each batch
    std::unique_ptr<QSocketNotifier> m_pNotifier;
};

// The console as the core sees it: every call goes through the gate. What RemoveServerName
// answers comes from the names the core has added and removed, so it needs no answer from the
// console itself.
class CGatedConsole : public COperatorConsole {
public:
    CGatedConsole(COperatorConsole& console, CEffectGate& gate) : m_console(console), m_gate(gate) {}

    bool ReadSettings(uint32_t& nPort, std::string& strPassword) override;
    void ShowSettings(uint32_t nPort, const std::string& strPassword) override;
    void SetRunning(bool bRunning) override;
    void ShowConsole(bool bVisible) override;
    void AddServerName(const std::string& strName) override;
    bool RemoveServerName(const std::string& strName) override;
    void ClearServerNames() override;

private:
    COperatorConsole& m_console;
    CEffectGate& m_gate;
    std::multiset<std::string> m_names;
};
