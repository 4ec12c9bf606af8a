#pragma once
// How a node reaches the cluster's NATS and what it announces there. Secrets (the password, the
// token, what the credentials file holds) are never written to a log or a status page.

#include <cstdint>
#include <string>
#include <vector>

struct ClusterSettings {
    // "nats://HOST:PORT" or "tls://HOST:PORT", one or more, comma-separated as on the command line.
    std::string m_strUrls;
    std::string m_strNodeName;
    int m_nLeaseMs = 10000;
    // Where this node's links listen, as the other nodes are to reach them ("192.0.2.5:7000").
    std::string m_strLinkAddress;
    std::string m_strCredentialsFile; // a NATS .creds file (JWT and key)
    std::string m_strUser;
    std::string m_strPassword;
    std::string m_strToken;
    std::string m_strTlsCaFile;
    std::string m_strTlsCertFile; // with m_strTlsKeyFile: this node's client certificate
    std::string m_strTlsKeyFile;
    std::string m_strBucket = "vexa-names";
    int m_nReplicas = 1; // of the bucket, when this node creates it
    // Upper bound of one request to NATS (a claim's own deadline may be shorter).
    int m_nRequestTimeoutMs = 2000;
    // How long Start waits for NATS and for the bucket's current state.
    int m_nStartTimeoutMs = 10000;
};

// The URLs of m_strUrls; empty with strError set when one is not a NATS address.
std::vector<std::string> SplitNatsUrls(const std::string& strUrls, std::string& strError);
// An error text for settings that cannot work (empty when they can).
std::string CheckClusterSettings(const ClusterSettings& settings);
// The URLs without any user, password or token written into them, for a log line.
std::string RedactedUrls(const std::string& strUrls);
