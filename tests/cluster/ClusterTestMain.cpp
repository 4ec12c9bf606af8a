// The directory reports to the core's thread through Qt's event loop, so the tests need an
// application on the main thread.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <nats/nats.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int nResult = RUN_ALL_TESTS();
    // libnats keeps threads and memory of its own until told to let go.
    nats_CloseAndWait(5000);
    return nResult;
}
