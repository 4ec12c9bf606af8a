/*
 * Runs a nats-server child process for the tests and reports failure through m_strError instead of
 * throwing. The constructor makes a private temporary folder, and Start picks a port and hands
 * each try to StartOnce, which spawns the child, waits for its ready line and then proves the port
 * with a real connection. The port and the store folder outlive the child, so a Start after Stop
 * or Kill brings back the same server with the same data.
 */
#include "NatsServer.h"

#include "support/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

// The server writes this once its listener is open and JetStream has started.
constexpr const char* kReady = "Server is ready";

bool Accepts(uint16_t nPort)
{
    const int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nFd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(nPort);
    const bool bConnected = ::connect(nFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(nFd);
    return bConnected;
}

} // namespace

bool CNatsServer::Installed()
{
    return ::access(kProgram, X_OK) == 0;
}

CNatsServer::CNatsServer()
{
    // mkdtemp fills in the XXXXXX in place, so it needs a writable buffer with its own terminator.
    // If it fails, both paths stay empty and Start reports it.
    std::string strTemplate = (std::filesystem::temp_directory_path() / "vexa-nats-XXXXXX").string();
    std::vector<char> buffer(strTemplate.begin(), strTemplate.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) != nullptr) {
        m_strBaseDir = buffer.data();
        m_strStoreDir = m_strBaseDir + "/store";
    }
}

CNatsServer::~CNatsServer()
{
    // The child goes first, so that nothing writes to the store while it is removed.
    m_pChild.reset(); // kills it
    if (!m_strBaseDir.empty()) {
        std::error_code error;
        std::filesystem::remove_all(m_strBaseDir, error);
    }
}

std::string CNatsServer::Url() const
{
    return "nats://127.0.0.1:" + std::to_string(m_nPort);
}

std::string CNatsServer::Log() const
{
    return m_pChild ? m_pChild->ErrorOutput() : m_strLastLog;
}

bool CNatsServer::IsRunning()
{
    return m_pChild && m_pChild->IsRunning();
}

bool CNatsServer::Start(int nTimeoutMs)
{
    m_strError.clear();
    if (!Installed()) {
        m_strError = kMissing;
        return false;
    }
    if (m_strBaseDir.empty()) {
        m_strError = "no temporary folder for the store";
        return false;
    }
    // A server that already runs is left as it is: extra arguments set since then wait for the
    // next real start.
    if (IsRunning())
        return true;
    // A port found free can be taken by someone else before the server binds it: the first start
    // tries a few; a restart must keep its port (its clients reconnect there).
    const bool bFirst = m_nPort == 0;
    // Each try has the full nTimeoutMs for itself.
    const int nTries = bFirst ? 5 : 1;
    for (int nTry = 0; nTry < nTries; ++nTry) {
        if (bFirst)
            m_nPort = FindFreePort();
        if (m_nPort == 0) {
            m_strError = "no free port";
            return false;
        }
        if (StartOnce(nTimeoutMs))
            return true;
        // Tries 0 to 3 give their port up for a new one; the port of the fifth stays in m_nPort.
        if (bFirst && nTry + 1 < nTries)
            m_nPort = 0;
    }
    return false;
}

bool CNatsServer::StartOnce(int nTimeoutMs)
{
    if (m_pChild)
        m_strLastLog = m_pChild->ErrorOutput();
    m_pChild = std::make_unique<CChildProcess>();
    std::vector<std::string> argv{
        kProgram, "-js", "-a", "127.0.0.1", "-p", std::to_string(m_nPort), "-sd", m_strStoreDir, "-n", "vexa-test",
    };
    // Extra arguments come after the fixed ones.
    argv.insert(argv.end(), m_extraArgs.begin(), m_extraArgs.end());
    ChildOptions options;
    options.m_strWorkDir = m_strBaseDir;
    if (!m_pChild->Start(argv, options, m_strError))
        return false;
    // Taken before the wait for the ready line, so both waits draw on one budget: if ready takes
    // 4000 of 15000 ms, 11000 are left for the connection.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    if (!m_pChild->WaitForError(kReady, nTimeoutMs)) {
        m_strError = "nats-server on port " + std::to_string(m_nPort) + " did not get ready (" +
                     DescribeWaitStatus(m_pChild->WaitForExit(0)) + "): " + m_pChild->ErrorOutput();
        // A server that missed its time must not stay behind holding the port and the store.
        m_pChild->Kill();
        return false;
    }
    // Ready is written as the listener opens; a connection proves it.
    while (!Accepts(m_nPort)) {
        if (std::chrono::steady_clock::now() >= deadline || !m_pChild->IsRunning()) {
            m_strError = "nats-server on port " + std::to_string(m_nPort) + " does not accept connections";
            m_pChild->Kill();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void CNatsServer::Stop()
{
    if (m_pChild)
        m_pChild->Stop(5000);
}

void CNatsServer::Kill()
{
    if (m_pChild)
        m_pChild->Kill();
}
