/*
 * Runs the daemon through one CChildProcess and learns its port from the first line it prints.
 * StartListening chooses a port and calls StartListeningAsGiven, which goes through Spawn; a
 * failure at any level comes back as 0 or false. The retry decision and FailureText read the state
 * the last run left in m_child, so they describe that run only.
 */
#include "DaemonProcess.h"

#include "support/FreePort.h"

CDaemonProcess::CDaemonProcess(std::string strWorkDir, std::string strProgram)
    : m_strWorkDir(std::move(strWorkDir)),
      m_strProgram(std::move(strProgram))
{
}

bool CDaemonProcess::Spawn(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{m_strProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.m_strWorkDir = m_strWorkDir;
    m_strStartError.clear();
    if (!m_child.Start(argv, options, m_strStartError)) {
        m_strStartError = "cannot start the daemon: " + m_strStartError + "\n";
        return false;
    }
    return true;
}

uint16_t CDaemonProcess::StartListening(const std::vector<std::string>& args, int nTimeoutMs)
{
    for (int nTry = 0; nTry < 4; ++nTry) {
        const uint16_t nPort = FindFreePort();
        std::vector<std::string> withPort{"--port", std::to_string(nPort)};
        withPort.insert(withPort.end(), args.begin(), args.end());
        if (StartListeningAsGiven(withPort, nTimeoutMs) == nPort)
            return nPort;
        // Taken by someone else between the look and the bind: the daemon said so and exited.
        if (!(ExitedWith(m_child.ExitStatus(), 1) && Stderr().find("in use") != std::string::npos))
            return 0;
    }
    return 0;
}

uint16_t CDaemonProcess::StartListeningAsGiven(const std::vector<std::string>& args, int nTimeoutMs)
{
    if (!Spawn(args))
        return 0;
    const std::string strLine = "listening on port ";
    // The newline is awaited so the number is complete before it is parsed; rfind from position 0
    // accepts the text only at the very start.
    if (!WaitForStdout("\n", nTimeoutMs) || Stdout().rfind(strLine, 0) != 0) {
        // Gives a failing daemon a second to end, since StartListening retries only on a known
        // exit status.
        WaitForExit(1000);
        return 0;
    }
    return static_cast<uint16_t>(std::stoul(Stdout().substr(strLine.size())));
}

std::string CDaemonProcess::FailureText() const
{
    return "daemon " + DescribeWaitStatus(m_child.ExitStatus()) + "\n--- stdout:\n" + Stdout() + "--- stderr:\n" +
           Stderr();
}
