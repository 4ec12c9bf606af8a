#include "RelayProcess.h"

#include "ChildCpus.h"
#include "support/FreePort.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

// How long a starting relay may take before it says it listens.
constexpr int kListenWaitMs = 5000;

} // namespace

CRelayProcess::~CRelayProcess()
{
    Stop();
}

bool CRelayProcess::Start(const RelaySetup& setup, std::string& strError)
{
    Stop();
    std::string strTemplate = (std::filesystem::temp_directory_path() / "vexa-load-XXXXXX").string();
    if (!::mkdtemp(strTemplate.data())) {
        strError = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    m_strDir = strTemplate;
    m_strPassword = setup.m_strPassword;
    {
        std::ofstream out(m_strDir + "/password");
        out << m_strPassword << "\n";
    }

    // A port taken between the look-up and the relay's bind shows as a listen failure: try again.
    for (int nAttempt = 0; nAttempt < 5; ++nAttempt) {
        m_nPort = FindFreePort();
        if (m_nPort == 0) {
            strError = "no free port";
            return false;
        }
        std::vector<std::string> argv = {
            setup.m_strProgram,
            "--port",
            std::to_string(m_nPort),
            "--password-file",
            m_strDir + "/password",
            "--profile",
            m_strDir + "/vexa-relayd.INI",
            "--max-peers",
            std::to_string(setup.m_nMaxPeers),
            "--accept-pause-ms",
            std::to_string(setup.m_nAcceptPauseMs),
        };
        // At the relay's own log level (info: admissions and departures, which the checks read),
        // so that a set of relay arguments may choose another one.
        if (setup.m_nMaxQueueBytes) {
            argv.push_back("--max-queue-bytes");
            argv.push_back(std::to_string(*setup.m_nMaxQueueBytes));
        }
        argv.insert(argv.end(), setup.m_extraArgs.begin(), setup.m_extraArgs.end());
        ChildOptions options;
        options.m_strWorkDir = m_strDir;
        options.m_strStderrPath = LogPath();
        options.m_cpus = ChildCpuList(setup.m_bPin);
        if (!m_process.Start(argv, options, strError))
            return false;
        // What the relay prints once it listens (the server list as it changes) is collected by
        // the child's reader, so a full pipe never blocks it.
        while (const auto strLine = m_process.ReadLine(kListenWaitMs)) {
            if (strLine->rfind("listening on port", 0) == 0)
                return true;
        }
        m_process.Stop();
        std::ifstream log(LogPath());
        std::string strLog, strLine;
        while (std::getline(log, strLine))
            strLog += (strLog.empty() ? "" : " / ") + strLine;
        strError = "the relay did not start listening" + (strLog.empty() ? std::string() : ": " + strLog);
    }
    return false;
}

void CRelayProcess::Stop()
{
    m_process.Stop();
    if (!m_strDir.empty()) {
        std::error_code error;
        std::filesystem::remove_all(m_strDir, error);
        m_strDir.clear();
    }
}

size_t CRelayProcess::CountLogLines(const std::string& strText) const
{
    std::ifstream in(LogPath());
    size_t nCount = 0;
    for (std::string strLine; std::getline(in, strLine);) {
        if (strLine.find(strText) != std::string::npos)
            ++nCount;
    }
    return nCount;
}

std::string CRelayProcess::FirstLogLines(const std::string& strText, size_t nMost) const
{
    std::ifstream in(LogPath());
    std::string strLines;
    size_t nFound = 0;
    for (std::string strLine; nFound < nMost && std::getline(in, strLine);) {
        if (strLine.find(strText) != std::string::npos) {
            strLines += (nFound++ ? " / " : "") + strLine;
        }
    }
    return strLines;
}
