#pragma once
// What every test of the real daemon needs: a working directory of its own, the daemon started in
// it on a free port with a known password, peers that log in, and the profile as a file.

#include "DaemonProcess.h"
#include "ProfileText.h"
#include "TempDir.h"

#include "testpeer/TestPeer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

inline constexpr int kDaemonWaitMs = 5000;
inline const std::string kRelayHost = "127.0.0.1";
inline const std::string kRelayPassword = "relay pw";

class CDaemonTest : public ::testing::Test {
protected:
    CDaemonTest() : m_daemon(m_dir.Path()) {}
    // A daemon still running is stopped as an operator would: it must exit cleanly, and under the
    // sanitizers without a report.
    void TearDown() override;

    // Starts the daemon with the relay password's file and the arguments, on a free port.
    uint16_t StartDaemon(std::vector<std::string> args);
    std::string PasswordFile(const std::string& strPassword, const std::string& strName = "password");
    std::string ProfilePath() const { return m_dir.File("vexa-relayd.INI"); }
    std::string Profile() const { return ReadTextFile(ProfilePath()); }
    // Waits until the profile's section holds exactly these lines (nothing: until it is gone).
    bool WaitForSection(const std::string& strSection, const std::optional<std::vector<std::string>>& lines,
                        int nTimeoutMs = kDaemonWaitMs);

    // A server whose admission the daemon has printed.
    std::unique_ptr<CTestPeer> AdmitServer(const std::string& strName, const std::string& strPassword = kRelayPassword);
    // A viewer with its server list received (in pNames when given).
    std::unique_ptr<CTestPeer> AdmitViewer(const std::string& strName, std::vector<std::string>* pNames = nullptr,
                                           const std::string& strPassword = kRelayPassword);

    CTempDir m_dir;
    CDaemonProcess m_daemon;
    uint16_t m_nPort = 0;
};

// Expects the relay to have ended the peer's connection (whatever it had still sent first is
// read and dropped), within the time.
void ExpectEnded(CTestPeer& peer, const std::string& strWho, int nTimeoutMs = kDaemonWaitMs);
