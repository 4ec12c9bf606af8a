#pragma once
// The command line of vexa-peer: where to connect, who to be, and what to do, in order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class PeerActionKind {
    SendEvents,  // PK_EVENTS with m_nCount sample events for m_strServer
    SendText,    // PK_SERVER_TEXT from m_strServer carrying m_strText
    SendData,    // PK_SERVER_DATA from m_strServer: m_nCount pattern bytes, or the bytes of m_strFile
    SendBuffers, // PK_SERVER_BUFFERS from m_strServer
    Control,     // PK_CONTROL of sub-kind m_wSubKind naming m_strServer and m_strViewer
    SendRawHex,  // m_bytes as they are
    Sleep,       // go on printing what arrives for m_nMs
    Expect,      // wait up to --wait-ms for a message of kind m_nKind
};

struct PeerAction {
    PeerActionKind m_kind = PeerActionKind::Sleep;
    std::string m_strServer;
    std::string m_strViewer;
    std::string m_strText;
    std::string m_strFile;
    uint32_t m_nCount = 0;
    uint16_t m_wSubKind = 0;
    uint8_t m_nKind = 0;
    int m_nMs = 0;
    std::vector<uint8_t> m_bytes;
};

struct PeerOptions {
    std::string m_strHost = "127.0.0.1";
    std::optional<uint16_t> m_nPort;
    // Exactly one source of the login digest; a password never comes from the command line.
    std::optional<std::string> m_strPasswordFile; // the password is the file's first line
    std::optional<std::string> m_strPasswordEnv;  // the password is this environment variable
    std::optional<std::string> m_strDigest;       // sent as given
    std::optional<std::string> m_strName;
    std::optional<int32_t> m_nRole;
    std::optional<std::string> m_strKeyInputFile; // the wire key input, the file's first line
    std::vector<PeerAction> m_actions;
    int m_nWaitMs = 2000;
    std::optional<int> m_nLingerMs; // reading on at the end until this long passes quietly; else m_nWaitMs
    int m_nConnectTimeoutMs = 5000;
    bool m_bLogin = true;
    bool m_bVerbose = false;
    bool m_bHelp = false;
    bool m_bVersion = false;
};

// Parses the arguments after the program name and checks that they make a whole run. On a
// mistake returns nothing and says why in strError.
std::optional<PeerOptions> ParsePeerOptions(const std::vector<std::string>& args, std::string& strError);

std::string PeerUsage(const std::string& strProgram);
