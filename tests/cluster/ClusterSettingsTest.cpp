// What the node is told about NATS: addresses checked, settings that cannot work refused, and no
// secret in what is written to the log.
#include "cluster/ClusterSettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(ClusterSettingsTest, SplitsNatsAddressesAndRefusesOthers)
{
    struct Case {
        const char* m_pszUrls;
        std::vector<std::string> m_expected; // empty: refused
    };
    const Case cases[] = {
        {"nats://127.0.0.1:4222", {"nats://127.0.0.1:4222"}},
        {"nats://a:1, tls://b:2", {"nats://a:1", "tls://b:2"}},
        {"", {}},
        {"nats://a:1,", {}},
        {"http://a:1", {}},
        {"a:4222", {}},
        {"nats://", {}},
    };
    for (const Case& test : cases) {
        std::string strError;
        EXPECT_EQ(SplitNatsUrls(test.m_pszUrls, strError), test.m_expected) << test.m_pszUrls;
        EXPECT_EQ(strError.empty(), !test.m_expected.empty()) << test.m_pszUrls;
    }
}

TEST(ClusterSettingsTest, RefusesSettingsThatCannotWork)
{
    const auto good = [] {
        ClusterSettings settings;
        settings.m_strUrls = "nats://127.0.0.1:4222";
        settings.m_strNodeName = "n1";
        return settings;
    };
    EXPECT_EQ(CheckClusterSettings(good()), "");
    std::vector<ClusterSettings> bad(8, good());
    bad[0].m_strNodeName.clear();
    bad[1].m_nLeaseMs = 0;
    bad[2].m_strBucket = "a.b";
    bad[3].m_strBucket = "a*";
    bad[4].m_nReplicas = 0;
    bad[5].m_strTlsCertFile = "cert.pem"; // without its key
    bad[6].m_strToken = "t";
    bad[6].m_strUser = "u";
    bad[7].m_strUrls = "nats://a:1,http://b:2";
    for (size_t n = 0; n < bad.size(); ++n)
        EXPECT_NE(CheckClusterSettings(bad[n]), "") << n;
}

TEST(ClusterSettingsTest, RedactsCredentialsInAddresses)
{
    const std::pair<const char*, const char*> cases[] = {
        {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
        {"nats://user:secret@a:1", "nats://***@a:1"},
        {"nats://token@a:1,tls://u:p@b:2", "nats://***@a:1,tls://***@b:2"},
        {"nats://a:1,nats://p@ss@b:2", "nats://a:1,nats://***@b:2"},
    };
    for (const auto& [pszIn, pszOut] : cases)
        EXPECT_EQ(RedactedUrls(pszIn), pszOut) << pszIn;
    // An address refused is reported without its secret either.
    std::string strError;
    SplitNatsUrls("http://user:secret@a:1", strError);
    EXPECT_EQ(strError.find("secret"), std::string::npos) << strError;
}
