#pragma once
// Bringing the load generator's peers into the relay: servers log in, viewers log in and attach
// themselves to a server with a join, as a real viewer would.

#include "testpeer/TestPeer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

inline constexpr int kSetupTimeoutMs = 5000;

std::unique_ptr<CTestPeer> ConnectServer(uint16_t nPort, const std::string& strName, const std::string& strPassword,
                                         std::string& strError);

// Logs the viewer in, takes its server list and sends the join naming strServer. The server sees
// the join once the relay has attached the viewer (AwaitJoins).
std::unique_ptr<CTestPeer> ConnectViewer(uint16_t nPort, const std::string& strName, const std::string& strServer,
                                         const std::string& strPassword, std::string& strError);

// Receives joins on the server until nCount have come: then every one of those viewers is attached.
bool AwaitJoins(CTestPeer& server, size_t nCount, std::string& strError);
