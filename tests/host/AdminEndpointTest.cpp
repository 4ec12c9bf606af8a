// The admin endpoint's pages over a real controller: health follows whether the relay listens.

#include "host/admin/AdminEndpoint.h"
#include "host/RelayController.h"

#include "RecordingConsole.h"
#include "TempDir.h"
#include "support/FreePort.h"

#include <gtest/gtest.h>

namespace {

TEST(AdminEndpointTest, HealthFollowsWhetherTheRelayListens)
{
    CTempDir dir;
    CRecordingConsole console;
    ControllerSettings settings;
    settings.m_strProfilePath = dir.File("vexa-relayd.INI");
    CRelayController controller(console, settings);
    controller.Initialise();
    CAdminEndpoint endpoint(controller, nullptr, "test");

    // The endpoint holds the controller itself, so the same object is asked again after Start and
    // Stop below, without being rebuilt.
    EXPECT_EQ(endpoint.Respond("/healthz").m_nStatus, 503) << "not started";
    EXPECT_NE(endpoint.Respond("/status").m_strBody.find("\"state\": \"stopped\""), std::string::npos);

    std::string strError;
    bool bStarted = false;
    // Another process can take the port between finding it and listening on it, so up to five
    // ports are tried; strError keeps the last reason for the assertion.
    for (int nTry = 0; nTry < 5 && !bStarted; ++nTry) {
        console.m_strPortField = std::to_string(FindFreePort());
        console.m_strPasswordField = "pw";
        bStarted = controller.Start(strError) == CRelayController::StartResult::Started;
    }
    ASSERT_TRUE(bStarted) << strError;
    const AdminResponse health = endpoint.Respond("/healthz");
    EXPECT_EQ(health.m_nStatus, 200);
    EXPECT_EQ(health.m_strBody, "ok\n");
    // The newline in the searched text ends the number, so a value such as 10 would not pass for
    // 1.
    EXPECT_NE(endpoint.Respond("/metrics").m_strBody.find("vexa_relay_listening 1\n"), std::string::npos);

    controller.Stop();
    EXPECT_EQ(endpoint.Respond("/healthz").m_nStatus, 503) << "stopped";
    EXPECT_NE(endpoint.Respond("/metrics").m_strBody.find("vexa_relay_listening 0\n"), std::string::npos);
    // A path with no page gets 404, which differs from the 503 of a stopped relay.
    EXPECT_EQ(endpoint.Respond("/").m_nStatus, 404);
}

} // namespace
