// vexa-peer: a server or viewer peer of Vexa Relay driven from the command line.

#include "cli/CommandLine.h"
#include "cli/PeerOptions.h"
#include "support/FirstLine.h"
#include "testpeer/FormatPacket.h"
#include "testpeer/PeerMessages.h"
#include "testpeer/TestPeer.h"
#include "wire/Digest.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#ifndef VEXA_VERSION
// Fallback for builds that don't pass the version in as a macro, so --version still has something
// to print.
#define VEXA_VERSION "unknown"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// One scripted conversation with the relay. Run connects, waits for the greeting, optionally logs
// in, performs the actions in order and then listens until silence. Incoming packets all pass
// through ReceiveOne, which prints them to stdout; errors and verbose traces go to stderr, so the
// transcript stays separate.
class CPeerRun {
public:
    CPeerRun(const PeerOptions& options, const std::string& strKeyInput)
        : m_options(options),
          m_peer(strKeyInput),
          m_start(Clock::now())
    {
    }

    int Run(const std::string& strDigest);

private:
    int MsLeft(Clock::time_point deadline) const
    {
        // Rounds up so that a fraction of a millisecond still counts as time left: 0.4 ms gives 1,
        // not 0, and a waiting loop doesn't end early. A deadline already past gives 0, which
        // turns the next receive into a poll.
        const auto nLeft = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return nLeft > 0 ? static_cast<int>(nLeft) : 0;
    }

    void Print(const CPacket& packet)
    {
        const double dSeconds = std::chrono::duration<double>(Clock::now() - m_start).count();
        std::printf("[%9.3f] %s\n", dSeconds, FormatPacket(packet).c_str());
        // A piped stdout is block buffered; flushing lets a reading script see each packet as it
        // arrives.
        std::fflush(stdout);
    }

    void PrintClosed()
    {
        // Several receives can run into the same closed connection, for instance a Drain after
        // each action, but the transcript gets a single line about it.
        if (m_bClosedShown)
            return;
        m_bClosedShown = true;
        const double dSeconds = std::chrono::duration<double>(Clock::now() - m_start).count();
        std::printf("[%9.3f] closed by relay\n", dSeconds);
        std::fflush(stdout);
    }

    // Receives and prints one message; false when none came within the time.
    std::optional<uint8_t> ReceiveOne(int nTimeoutMs)
    {
        const std::optional<CPacket> packet = m_peer.Receive(nTimeoutMs);
        if (packet) {
            Print(*packet);
            return packet->m_nKind;
        }
        // A plain timeout prints nothing here, since only the caller knows whether silence is an
        // error.
        if (m_peer.LastWait() == WaitResult::Closed)
            PrintClosed();
        else if (m_peer.LastWait() == WaitResult::Failed)
            std::fprintf(stderr, "vexa-peer: receive failed: %s\n", std::strerror(m_peer.LastError()));
        return std::nullopt;
    }

    // Prints what has arrived by now, without waiting.
    void Drain()
    {
        // Tests whether a packet came, not its value, so a packet of kind 0 doesn't end the loop.
        while (ReceiveOne(0)) {}
    }

    // Prints what arrives until the time is up (or the relay closes).
    void PrintFor(int nMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(nMs);
        // The state is checked before the first receive, so a sleep begun after the relay has
        // closed returns at once instead of waiting out its time.
        while (m_peer.LastWait() != WaitResult::Closed && m_peer.LastWait() != WaitResult::Failed) {
            ReceiveOne(MsLeft(deadline));
            if (MsLeft(deadline) == 0)
                break;
        }
    }

    // Waits for a packet of the given kind; others that come first are printed and consumed. The
    // deadline covers the whole wait: with 5000 ms allowed and an unrelated packet after 2000,
    // 3000 remain.
    bool Expect(uint8_t nKind)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(m_options.m_nWaitMs);
        for (;;) {
            const std::optional<uint8_t> nGot = ReceiveOne(MsLeft(deadline));
            if (nGot && *nGot == nKind)
                return true;
            if (!nGot) {
                std::fprintf(stderr, "vexa-peer: expected %s, %s\n", KindName(nKind).c_str(),
                             m_peer.LastWait() == WaitResult::Closed ? "but the relay closed the connection"
                                                                     : "but it did not come in time");
                return false;
            }
        }
    }

    bool Send(const CPacket& packet)
    {
        if (m_options.m_bVerbose)
            std::fprintf(stderr, "sending %s\n", FormatPacket(packet).c_str());
        if (m_peer.Send(packet))
            return true;
        std::fprintf(stderr, "vexa-peer: sending %s failed: %s\n", KindName(packet.m_nKind).c_str(),
                     std::strerror(m_peer.LastError()));
        return false;
    }

    bool DoAction(const PeerAction& action);

    // Held by reference, so the options must outlive this object.
    const PeerOptions& m_options;
    CTestPeer m_peer;
    // Taken at construction, before connecting, so the printed times include the connection setup.
    Clock::time_point m_start;
    bool m_bClosedShown = false;
};

// Performs one action; false makes Run stop there and exit with 1. The failing branch has already
// printed its reason, except for an unknown kind.
bool CPeerRun::DoAction(const PeerAction& action)
{
    switch (action.m_kind) {
    case PeerActionKind::SendEvents:
        return Send(MakeEvents(action.m_strServer, SampleEvents(action.m_nCount)));
    case PeerActionKind::SendText:
        return Send(MakeServerText(action.m_strServer, action.m_strText));
    case PeerActionKind::SendData: {
        std::vector<uint8_t> data;
        // A file takes precedence over a generated pattern of m_nCount bytes.
        if (!action.m_strFile.empty()) {
            std::ifstream in(action.m_strFile, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "vexa-peer: cannot read %s\n", action.m_strFile.c_str());
                return false;
            }
            // Stream buffer iterators copy the bytes unchanged, where formatted extraction would
            // skip whitespace. An empty file gives an empty payload.
            data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else {
            data = PatternBytes(action.m_nCount);
        }
        return Send(MakeServerData(action.m_strServer, data));
    }
    case PeerActionKind::SendBuffers: {
        const std::vector<uint8_t> buf1 = PatternBytes(16, 1);
        const std::vector<uint8_t> buf2 = PatternBytes(8, 2);
        return Send(MakeServerBuffers(action.m_strServer, buf1, buf2));
    }
    case PeerActionKind::Control:
        return Send(MakeControl(0, action.m_wSubKind, action.m_strServer, action.m_strViewer));
    // Raw bytes aren't a CPacket, so this goes around Send and repeats its tracing and error
    // report.
    case PeerActionKind::SendRawHex:
        if (m_options.m_bVerbose)
            std::fprintf(stderr, "sending %zu raw bytes\n", action.m_bytes.size());
        if (m_peer.SendRaw(action.m_bytes))
            return true;
        std::fprintf(stderr, "vexa-peer: sending raw bytes failed: %s\n", std::strerror(m_peer.LastError()));
        return false;
    case PeerActionKind::Sleep:
        PrintFor(action.m_nMs);
        return true;
    case PeerActionKind::Expect:
        return Expect(action.m_nKind);
    }
    return false;
}

int CPeerRun::Run(const std::string& strDigest)
{
    // Dereferenced unchecked, as are the name and role at login: the caller must pass options in
    // which these are set.
    const uint16_t nPort = *m_options.m_nPort;
    if (!m_peer.Connect(m_options.m_strHost, nPort, m_options.m_nConnectTimeoutMs)) {
        std::fprintf(stderr, "vexa-peer: cannot connect to %s:%u: %s\n", m_options.m_strHost.c_str(), nPort,
                     std::strerror(m_peer.LastError()));
        return 1;
    }

    // The greeting comes first; without it the relay has not taken the connection.
    const std::optional<uint8_t> nFirst = ReceiveOne(m_options.m_nWaitMs);
    if (!nFirst) {
        // Only a timeout needs a message here; ReceiveOne has already reported a close or a
        // failure.
        if (m_peer.LastWait() == WaitResult::TimedOut)
            std::fprintf(stderr, "vexa-peer: no welcome within %d ms\n", m_options.m_nWaitMs);
        return 1;
    }

    if (m_options.m_bLogin) {
        CPacket login = MakeLogin(*m_options.m_strName, *m_options.m_nRole, strDigest);
        if (!Send(login)) {
            // Shows what the relay sent before the failure, which may explain it.
            Drain();
            return 1;
        }
    }

    for (const PeerAction& action : m_options.m_actions) {
        if (!DoAction(action)) {
            Drain();
            return 1;
        }
        Drain();
    }

    // Reads until the relay falls silent for --linger-ms (else --wait-ms) or closes.
    const int nLingerMs = m_options.m_nLingerMs.value_or(m_options.m_nWaitMs);
    // The timeout starts anew with each packet: with 500 ms, packets at 300 and 700 ms keep the
    // loop going until 1200 ms.
    while (ReceiveOne(nLingerMs)) {}
    // Silence and a close by the relay are both normal endings; only a failed receive gives 1.
    return m_peer.LastWait() == WaitResult::Failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string strProgram = argc > 0 ? argv[0] : "vexa-peer";
    std::string strError;
    // The program name is skipped only if there is one; with argc 0 the range is empty rather than
    // starting past its end.
    const std::optional<PeerOptions> options =
        ParsePeerOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), strError);
    // Exit status 2 means bad arguments or unreadable input, before any connection; 1 comes from
    // Run.
    if (!options) {
        std::fprintf(stderr, "vexa-peer: %s\n%s\n", strError.c_str(), kRunWithHelp);
        return 2;
    }
    if (options->m_bHelp) {
        std::fputs(PeerUsage(strProgram).c_str(), stdout);
        return 0;
    }
    if (options->m_bVersion) {
        std::printf("vexa-peer %s\n", VEXA_VERSION);
        return 0;
    }

    std::string strKeyInput = CurrentKeyInput();
    if (options->m_strKeyInputFile) {
        const auto strRead = ReadFirstLine(*options->m_strKeyInputFile);
        if (!strRead) {
            std::fprintf(stderr, "vexa-peer: cannot read the key input file %s\n", options->m_strKeyInputFile->c_str());
            return 2;
        }
        strKeyInput = *strRead;
    }

    std::string strDigest;
    if (options->m_bLogin) {
        // A given digest is used as it is, ahead of the password file and the environment;
        // passwords from those two are hashed first.
        if (options->m_strDigest) {
            strDigest = *options->m_strDigest;
        } else if (options->m_strPasswordFile) {
            const auto strPassword = ReadFirstLine(*options->m_strPasswordFile);
            if (!strPassword) {
                std::fprintf(stderr, "vexa-peer: cannot read the password file %s\n",
                             options->m_strPasswordFile->c_str());
                return 2;
            }
            strDigest = DigestHex(*strPassword);
        } else {
            // Reached only without a digest or password file, so the variable's name must be set.
            // A variable that exists but is empty is accepted and hashed.
            const char* pszPassword = std::getenv(options->m_strPasswordEnv->c_str());
            if (!pszPassword) {
                std::fprintf(stderr, "vexa-peer: the environment variable %s is not set\n",
                             options->m_strPasswordEnv->c_str());
                return 2;
            }
            strDigest = DigestHex(pszPassword);
        }
    }

    CPeerRun run(*options, strKeyInput);
    return run.Run(strDigest);
}
