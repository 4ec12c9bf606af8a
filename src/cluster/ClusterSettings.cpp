/*
 * Checks a node's cluster settings before use and prepares its NATS addresses.
 * CheckClusterSettings runs SplitNatsUrls first and passes its error on, then tests the other
 * fields and returns the first problem found. Addresses quoted in an error go through
 * RedactedUrls.
 */
#include "cluster/ClusterSettings.h"

#include <cctype>

namespace {

bool ValidBucket(const std::string& strBucket)
{
    if (strBucket.empty() || strBucket.size() > 64)
        return false;
    for (char c : strBucket)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'))
            return false;
    return true;
}

} // namespace

std::vector<std::string> SplitNatsUrls(const std::string& strUrls, std::string& strError)
{
    std::vector<std::string> urls;
    size_t nAt = 0;
    // The <= matters: after a trailing comma nAt equals the size, and one more round finds an
    // empty piece and refuses it. An empty list is refused the same way.
    while (nAt <= strUrls.size()) {
        size_t nEnd = strUrls.find(',', nAt);
        if (nEnd == std::string::npos)
            nEnd = strUrls.size();
        std::string strUrl = strUrls.substr(nAt, nEnd - nAt);
        while (!strUrl.empty() && std::isspace(static_cast<unsigned char>(strUrl.front())))
            strUrl.erase(strUrl.begin());
        while (!strUrl.empty() && std::isspace(static_cast<unsigned char>(strUrl.back())))
            strUrl.pop_back();
        const size_t nScheme = strUrl.find("://");
        const std::string strScheme = nScheme == std::string::npos ? "" : strUrl.substr(0, nScheme);
        if ((strScheme != "nats" && strScheme != "tls") || strUrl.size() == nScheme + 3) {
            strError = "not a NATS address (nats://HOST:PORT or tls://HOST:PORT): " + RedactedUrls(strUrl);
            return {};
        }
        urls.push_back(std::move(strUrl));
        nAt = nEnd + 1;
    }
    return urls;
}

std::string CheckClusterSettings(const ClusterSettings& settings)
{
    std::string strError;
    if (SplitNatsUrls(settings.m_strUrls, strError).empty())
        return strError.empty() ? "no NATS address" : strError;
    if (settings.m_strNodeName.empty())
        return "the node name is empty";
    if (settings.m_strNodeName.size() > 255)
        return "the node name is longer than 255 bytes";
    if (settings.m_nLeaseMs < 300 || settings.m_nLeaseMs > 3600 * 1000)
        return "the lease must be 300 ms to an hour";
    if (!ValidBucket(settings.m_strBucket))
        return "the bucket name must be 1 to 64 letters, digits, '-' or '_'";
    if (settings.m_nReplicas < 1 || settings.m_nReplicas > 5)
        return "the bucket's replicas must be 1 to 5";
    if (settings.m_nRequestTimeoutMs < 10 || settings.m_nStartTimeoutMs < 10)
        return "the NATS time limits must be at least 10 ms";
    // Unequal exactly when one of the two is set; both or neither passes.
    if (settings.m_strTlsCertFile.empty() != settings.m_strTlsKeyFile.empty())
        return "a TLS client certificate needs both its certificate and its key file";
    if (!settings.m_strToken.empty() && !settings.m_strUser.empty())
        return "NATS takes a token or a user and password, not both";
    return {};
}

std::string RedactedUrls(const std::string& strUrls)
{
    // Whatever stands between "://" and an "@" in each URL is credentials.
    std::string strOut;
    size_t nAt = 0;
    while (nAt < strUrls.size()) {
        const size_t nScheme = strUrls.find("://", nAt);
        if (nScheme == std::string::npos) {
            strOut += strUrls.substr(nAt);
            break;
        }
        strOut += strUrls.substr(nAt, nScheme + 3 - nAt);
        nAt = nScheme + 3;
        size_t nEnd = strUrls.find(',', nAt);
        if (nEnd == std::string::npos)
            nEnd = strUrls.size();
        const size_t nUser = strUrls.rfind('@', nEnd - 1);
        if (nUser != std::string::npos && nUser >= nAt && nEnd > nAt) {
            strOut += "***@";
            nAt = nUser + 1;
        }
        strOut += strUrls.substr(nAt, nEnd - nAt);
        nAt = nEnd;
        if (nAt < strUrls.size()) {
            strOut += ',';
            ++nAt;
        }
    }
    return strOut;
}
