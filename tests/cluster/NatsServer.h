#pragma once
// Debian's nats-server with JetStream for the cluster tests: on a free loopback port with a store
// folder of its own (removed at the end), started, stopped, killed and started again on the same
// port and store, so that a test can cut the directory off from NATS and bring it back.
//
//   CNatsServer nats;
//   if (!CNatsServer::Installed())
//       GTEST_SKIP() << CNatsServer::kMissing;
//   ASSERT_TRUE(nats.Start()) << nats.Error();
//   ... nats.Url() ...

#include "support/ChildProcess.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CNatsServer {
public:
    static constexpr const char* kProgram = "/usr/sbin/nats-server";
    static constexpr const char* kMissing = "nats-server is not installed (/usr/sbin/nats-server; Debian package "
                                            "nats-server, scripts/bootstrap.sh installs it): cluster test skipped";
    // Whether the program is there to run.
    static bool Installed();

    CNatsServer();
    // Kills a server that still runs and removes its store.
    ~CNatsServer();
    CNatsServer(const CNatsServer&) = delete;
    CNatsServer& operator=(const CNatsServer&) = delete;

    // More arguments for nats-server from the next start on ("--user", "u", "--pass", "p").
    void SetExtraArgs(std::vector<std::string> args) { m_extraArgs = std::move(args); }
    // Starts the server (a free port the first time, the same port and store after) and waits until
    // it accepts connections with JetStream ready, up to nTimeoutMs. False with Error() set.
    bool Start(int nTimeoutMs = 15000);
    // SIGTERM and a wait for its end (the server ends its clients' connections itself).
    void Stop();
    // SIGKILL: clients see their connections drop.
    void Kill();
    bool Restart(int nTimeoutMs = 15000)
    {
        Stop();
        return Start(nTimeoutMs);
    }
    bool IsRunning();

    uint16_t Port() const { return m_nPort; }
    // "nats://127.0.0.1:PORT".
    std::string Url() const;
    const std::string& StoreDir() const { return m_strStoreDir; }
    const std::string& Error() const { return m_strError; }
    // What the server wrote (its log goes to standard error), for a failing test's message.
    std::string Log() const;

private:
    bool StartOnce(int nTimeoutMs);

    std::unique_ptr<CChildProcess> m_pChild;
    std::string m_strBaseDir;  // ours, removed at the end
    std::string m_strStoreDir; // JetStream's store, inside m_strBaseDir
    std::string m_strError;
    std::string m_strLastLog; // the log of the server run before, once it has ended
    uint16_t m_nPort = 0;
    std::vector<std::string> m_extraArgs;
};
