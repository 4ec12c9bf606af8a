/*
 * Runs side load in background threads: clients that repeatedly send a GET over a Unix socket, and
 * a loop that sends SIGHUP to a process. Threads start in the constructors; Stop sets an atomic
 * flag and joins them, and a second Stop finds nothing left to join. The counters are atomic, so
 * they can be read while the load runs.
 */
#include "AdminLoad.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>

CStatusFlood::CStatusFlood(std::string strSocket, std::string strPath, size_t nClients)
    : m_strSocket(std::move(strSocket)),
      m_strRequest("GET " + strPath + " HTTP/1.1\r\nHost: load\r\n\r\n")
{
    for (size_t i = 0; i < nClients; ++i)
        m_threads.emplace_back([this] { Run(); });
}

CStatusFlood::~CStatusFlood()
{
    Stop();
}

void CStatusFlood::Stop()
{
    m_bStop.store(true);
    for (std::thread& thread : m_threads) {
        if (thread.joinable())
            thread.join();
    }
}

void CStatusFlood::Run()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_strSocket.c_str());
    char buffer[65536];
    while (!m_bStop.load()) {
        const int nFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (nFd < 0)
            return;
        bool bAnswered = false;
        // MSG_NOSIGNAL turns a connection closed by the other end into a failed send; otherwise
        // SIGPIPE could end the whole generator.
        if (::connect(nFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::send(nFd, m_strRequest.data(), m_strRequest.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(m_strRequest.size())) {
            // Until the relay closes; every wait bounded, so a stop is never held up.
            pollfd waiting{nFd, POLLIN, 0};
            while (::poll(&waiting, 1, 2000) == 1) {
                const ssize_t nRead = ::recv(nFd, buffer, sizeof buffer, 0);
                if (nRead <= 0)
                    break;
                // One received byte is enough to count the request as answered; the status line is
                // not looked at.
                bAnswered = true;
            }
        }
        ::close(nFd);
        if (bAnswered)
            ++m_nAnswered;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // refused: not a busy loop
    }
}

CReloadStorm::CReloadStorm(pid_t nPid, int nIntervalMs)
{
    m_thread = std::thread([this, nPid, nIntervalMs] {
        while (!m_bStop.load()) {
            // Counts signals accepted by the kernel, not reloads: SIGHUPs that arrive while one is
            // pending merge into it.
            if (::kill(nPid, SIGHUP) == 0)
                ++m_nSent;
            std::this_thread::sleep_for(std::chrono::milliseconds(nIntervalMs));
        }
    });
}

CReloadStorm::~CReloadStorm()
{
    Stop();
}

void CReloadStorm::Stop()
{
    m_bStop.store(true);
    if (m_thread.joinable())
        m_thread.join();
}

bool WriteLargeDenyList(const std::string& strPath, size_t nBytes)
{
    std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
    size_t nWritten = 0;
    for (uint32_t n = 0; nWritten < nBytes && n < (1u << 24); ++n) {
        const std::string strLine = "10." + std::to_string(n >> 16) + "." + std::to_string((n >> 8) & 255) + "." +
                                    std::to_string(n & 255) + "/32\n";
        out << strLine;
        nWritten += strLine.size();
    }
    return static_cast<bool>(out);
}
