#pragma once
// What an admin endpoint's clients and an operator's signals put on the relay's event loop, for
// measuring the round trips beside them: clients asking for /status over and over, and SIGHUPs
// sent in quick succession (each one reads the configuration and the access lists again).

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

// nClients threads, each asking for the page on the Unix socket, one request after the other.
class CStatusFlood {
public:
    CStatusFlood(std::string strSocket, std::string strPath, size_t nClients);
    ~CStatusFlood();
    CStatusFlood(const CStatusFlood&) = delete;
    CStatusFlood& operator=(const CStatusFlood&) = delete;
    void Stop();
    size_t Answered() const { return m_nAnswered.load(); }

private:
    void Run();

    std::string m_strSocket;
    std::string m_strRequest;
    std::atomic<bool> m_bStop{false};
    std::atomic<size_t> m_nAnswered{0};
    std::vector<std::thread> m_threads;
};

// A SIGHUP to the process every nIntervalMs.
class CReloadStorm {
public:
    CReloadStorm(pid_t nPid, int nIntervalMs);
    ~CReloadStorm();
    CReloadStorm(const CReloadStorm&) = delete;
    CReloadStorm& operator=(const CReloadStorm&) = delete;
    void Stop();
    size_t Sent() const { return m_nSent.load(); }

private:
    std::atomic<bool> m_bStop{false};
    std::atomic<size_t> m_nSent{0};
    std::thread m_thread;
};

// A deny list of about nBytes (distinct /32 entries in 10.0.0.0/8), as a feed would give one.
bool WriteLargeDenyList(const std::string& strPath, size_t nBytes);
