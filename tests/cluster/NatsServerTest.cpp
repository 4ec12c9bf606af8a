// The fixture itself: the server it starts has JetStream, and a stopped server comes back on the
// same port with the same store, as the directory's reconnection tests rely on.
#include "NatsServer.h"

#include <gtest/gtest.h>

#include <nats/nats.h>

#include <string>

namespace {

// One connection with a JetStream context and a bucket, cleaned up in any order of failure.
struct NatsClient {
    natsConnection* m_pConnection = nullptr;
    jsCtx* m_pJs = nullptr;
    kvStore* m_pKv = nullptr;
    ~NatsClient()
    {
        kvStore_Destroy(m_pKv);
        jsCtx_Destroy(m_pJs);
        natsConnection_Destroy(m_pConnection);
    }
    natsStatus Open(const std::string& strUrl, bool bCreate)
    {
        natsStatus status = natsConnection_ConnectTo(&m_pConnection, strUrl.c_str());
        if (status == NATS_OK)
            status = natsConnection_JetStream(&m_pJs, m_pConnection, nullptr);
        if (status != NATS_OK)
            return status;
        if (!bCreate)
            return js_KeyValue(&m_pKv, m_pJs, "fixture");
        kvConfig config;
        kvConfig_Init(&config);
        config.Bucket = "fixture";
        return js_CreateKeyValue(&m_pKv, m_pJs, &config);
    }
};

} // namespace

TEST(NatsServerTest, RestartsOnItsPortWithItsStore)
{
    if (!CNatsServer::Installed())
        GTEST_SKIP() << CNatsServer::kMissing;
    CNatsServer nats;
    ASSERT_TRUE(nats.Start()) << nats.Error();
    {
        NatsClient client;
        ASSERT_EQ(client.Open(nats.Url(), true), NATS_OK) << nats.Log();
        uint64_t nRevision = 0;
        ASSERT_EQ(kvStore_PutString(&nRevision, client.m_pKv, "k", "kept"), NATS_OK);
    }
    const uint16_t nPort = nats.Port();
    nats.Kill();
    EXPECT_FALSE(nats.IsRunning());
    {
        natsConnection* pConnection = nullptr;
        EXPECT_NE(natsConnection_ConnectTo(&pConnection, nats.Url().c_str()), NATS_OK);
        natsConnection_Destroy(pConnection);
    }
    ASSERT_TRUE(nats.Start()) << nats.Error();
    EXPECT_EQ(nats.Port(), nPort);
    NatsClient client;
    ASSERT_EQ(client.Open(nats.Url(), false), NATS_OK) << nats.Log();
    kvEntry* pEntry = nullptr;
    ASSERT_EQ(kvStore_Get(&pEntry, client.m_pKv, "k"), NATS_OK);
    EXPECT_EQ(std::string(kvEntry_ValueString(pEntry)), "kept");
    kvEntry_Destroy(pEntry);
}
