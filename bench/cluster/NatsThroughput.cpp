// What NATS costs as a carrier of frames between relay nodes: a libnats publisher sends messages
// of one size (64 KiB by default) on loopback to N subscribers, each on a connection of its own,
// through a nats-server this program starts; it prints the delivered throughput and the server's
// CPU seconds per GB delivered (from /proc/<pid>/stat) for each N. The publisher keeps at most a
// window of messages ahead of the slowest subscriber, so the server never has to drop one as a
// slow consumer and the figure is what the server sustains.
//
// With --kv-check it instead creates a key-value bucket with --replicas replicas on the NATS at
// --url, claims a key in it (create, then create again, which must fail), times --claims claims of
// fresh keys (p50, p99: what a login's claim waits for at the least), and deletes the bucket:
// the check that a JetStream cluster can hold the relay's name table (scripts/cluster-demo.sh).
// With --kv-create BUCKET it creates that bucket with --replicas replicas unless it exists, as the
// nodes would create it (history 1, file storage), for nodes that create theirs with fewer.

#include "ProcStats.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"

#include <CLI/CLI.hpp>
#include <nats/nats.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Settings for the three modes main chooses between. With these defaults the publisher may run 256
// messages of 65536 bytes, so 16 MiB, ahead of the slowest subscriber, which stays under the 64
// MiB nats-server lets pend for one client by default. An empty m_strKvCreate means no bucket was
// asked for.
struct BenchOptions {
    std::string m_strNatsServer = "/usr/sbin/nats-server";
    std::vector<int> m_subscriberCounts = {1, 16};
    int m_nMessageBytes = 64 * 1024;
    // A count of messages, whereas m_nWindowMs is the length of the measured time.
    int m_nWindowMessages = 256;
    int m_nWarmupMs = 500;
    int m_nWindowMs = 3000;
    bool m_bKvCheck = false;
    std::string m_strKvCreate;
    int m_nClaims = 200;
    std::string m_strUrl;
    int m_nReplicas = 3;
};

// Joins the fixed text of the status with the detail libnats keeps of the last error on the
// calling thread. That detail belongs to the thread and not to the status passed in, so a later
// failing call on the same thread replaces it.
std::string StatusText(natsStatus status)
{
    std::string strText = natsStatus_GetText(status);
    const char* pszLast = nats_GetLastError(nullptr);
    if (pszLast && *pszLast)
        strText += std::string(": ") + pszLast;
    return strText;
}

// The messages one subscriber has had; the publisher waits on the slowest one.
class CDeliveryCount {
public:
    // Runs on a libnats delivery thread while the publisher may be waiting in RunFanOut. The count
    // goes up before the lock is taken, so a publisher that tested its condition too early is
    // already asleep when the notification comes; without the lock the wake-up could fall between
    // its test and its sleep.
    void Add(int nBytes)
    {
        m_nMessages.fetch_add(1, std::memory_order_relaxed);
        m_nBytes.fetch_add(static_cast<uint64_t>(nBytes), std::memory_order_relaxed);
        std::lock_guard lock(*m_pMutex);
        m_pChanged->notify_all();
    }
    // A relaxed read is enough for a total that only grows; where the publisher waits on it, the
    // mutex taken in Add makes the new value visible.
    uint64_t Messages() const { return m_nMessages.load(std::memory_order_relaxed); }
    uint64_t Bytes() const { return m_nBytes.load(std::memory_order_relaxed); }

    // Borrowed from RunFanOut, which shares one mutex and one condition across the subscribers of
    // a run. Both pointers must be set before the subscription exists, as Add dereferences them
    // without a test.
    std::mutex* m_pMutex = nullptr;
    std::condition_variable* m_pChanged = nullptr;

private:
    std::atomic<uint64_t> m_nMessages{0};
    std::atomic<uint64_t> m_nBytes{0};
};

// libnats hands the message over to the callback, so it is destroyed here; otherwise memory would
// grow by a whole frame per delivery. The closure is the CDeliveryCount given to
// natsConnection_Subscribe.
void OnMessage(natsConnection*, natsSubscription*, natsMsg* pMsg, void* pClosure)
{
    static_cast<CDeliveryCount*>(pClosure)->Add(natsMsg_GetDataLength(pMsg));
    natsMsg_Destroy(pMsg);
}

// Owns a connection and, for a subscriber, its subscription; the publisher leaves the latter null.
// The subscription is released before the connection it was made on.
struct Connection {
    natsConnection* m_pConnection = nullptr;
    natsSubscription* m_pSubscription = nullptr;
    ~Connection()
    {
        natsSubscription_Destroy(m_pSubscription);
        natsConnection_Destroy(m_pConnection);
    }
};

// Tries to connect every 50 ms until it succeeds, so it also serves to wait for a server that is
// still starting. The caller owns the connection returned; null means the time ran out, with the
// reason in strError.
natsConnection* ConnectWithin(const std::string& strUrl, int nTimeoutMs, std::string& strError)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        natsConnection* pConnection = nullptr;
        const natsStatus status = natsConnection_ConnectTo(&pConnection, strUrl.c_str());
        if (status == NATS_OK)
            return pConnection;
        // The deadline is looked at only after a failed try, so at least one attempt is made and
        // the last one may end somewhat after nTimeoutMs.
        if (Clock::now() > deadline) {
            strError = "cannot connect to " + strUrl + ": " + StatusText(status);
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Figures of one measured window, without the warm-up. RunFanOut fills them only when it returns
// true.
struct RunResult {
    int m_nSubscribers = 0;
    double m_dSeconds = 0;
    uint64_t m_nDeliveredBytes = 0;
    double m_dServerCpuSeconds = 0;
};

// Subscribes nSubscribers connections, then publishes from this thread in a closed loop: each pass
// looks at the clock, waits for room in the window and sends one message. Byte and CPU totals are
// read once after the warm-up and once at the end, and the result is their difference. On false,
// strError says why.
bool RunFanOut(const BenchOptions& options, const std::string& strUrl, pid_t nServerPid, int nSubscribers,
               RunResult& result, std::string& strError)
{
    std::mutex mutex;
    std::condition_variable changed;
    // Declared before the subscribers and thus destroyed after them, because the callbacks hold
    // raw pointers to these counts. The unique_ptr keeps each count at its address while the
    // vector grows.
    std::vector<std::unique_ptr<CDeliveryCount>> counts;
    std::vector<std::unique_ptr<Connection>> subscribers;
    const char* pszSubject = "bench.frames";
    for (int i = 0; i < nSubscribers; ++i) {
        counts.push_back(std::make_unique<CDeliveryCount>());
        counts.back()->m_pMutex = &mutex;
        counts.back()->m_pChanged = &changed;
        auto pSubscriber = std::make_unique<Connection>();
        pSubscriber->m_pConnection = ConnectWithin(strUrl, 5000, strError);
        if (!pSubscriber->m_pConnection)
            return false;
        natsStatus status = natsConnection_Subscribe(&pSubscriber->m_pSubscription, pSubscriber->m_pConnection,
                                                     pszSubject, OnMessage, counts.back().get());
        // Negative limits switch off the client library's own bound on messages waiting for the
        // callback. A message dropped there would never be counted, and the slowest subscriber
        // would stay behind by it for the rest of the run, narrowing the window.
        if (status == NATS_OK)
            status = natsSubscription_SetPendingLimits(pSubscriber->m_pSubscription, -1, -1);
        // The flush is a round trip to the server, so the subscription is in place there before
        // the publisher sends its first message. A subscriber registered later would miss messages
        // that nSent counts.
        if (status == NATS_OK)
            status = natsConnection_FlushTimeout(pSubscriber->m_pConnection, 5000);
        if (status != NATS_OK) {
            strError = "cannot subscribe: " + StatusText(status);
            return false;
        }
        subscribers.push_back(std::move(pSubscriber));
    }
    Connection publisher;
    publisher.m_pConnection = ConnectWithin(strUrl, 5000, strError);
    if (!publisher.m_pConnection)
        return false;

    // One buffer is sent over and over, so filling frames costs nothing during the measurement.
    const std::vector<char> message(static_cast<size_t>(options.m_nMessageBytes), 'x');
    // The smallest message count among the subscribers. UINT64_MAX is just the start of the
    // search; main lets no subscriber count below 1 through, so there is at least one count to
    // replace it.
    auto slowest = [&counts] {
        uint64_t nMin = UINT64_MAX;
        for (const auto& pCount : counts)
            nMin = std::min(nMin, pCount->Messages());
        return nMin;
    };
    // Sums over the subscribers, so one message of 65536 bytes that reaches 16 subscribers adds
    // 1048576 bytes.
    auto delivered = [&counts] {
        uint64_t nBytes = 0;
        for (const auto& pCount : counts)
            nBytes += pCount->Bytes();
        return nBytes;
    };
    uint64_t nSent = 0;
    const Clock::time_point start = Clock::now();
    // Both ends are fixed in advance from the same start. With the defaults the window opens 500
    // ms after the start and closes at 3500 ms.
    const Clock::time_point measureFrom = start + std::chrono::milliseconds(options.m_nWarmupMs);
    const Clock::time_point measureTo = measureFrom + std::chrono::milliseconds(options.m_nWindowMs);
    bool bMeasuring = false;
    uint64_t nBytesAtStart = 0;
    double dCpuAtStart = 0;
    Clock::time_point measuredStart;
    for (;;) {
        const Clock::time_point now = Clock::now();
        // The first pass at or after the end of the warm-up takes the starting totals. They are
        // subtracted later, since the server's CPU time also holds its start and the earlier runs
        // on the same process.
        if (!bMeasuring && now >= measureFrom) {
            const std::optional<ProcSample> sample = ReadProcSample(nServerPid);
            if (!sample) {
                strError = "cannot read the server's /proc stat";
                return false;
            }
            dCpuAtStart = sample->m_dCpuSeconds;
            nBytesAtStart = delivered();
            measuredStart = now;
            bMeasuring = true;
        }
        if (bMeasuring && now >= measureTo) {
            const std::optional<ProcSample> sample = ReadProcSample(nServerPid);
            if (!sample) {
                strError = "cannot read the server's /proc stat";
                return false;
            }
            result.m_nSubscribers = nSubscribers;
            // Divides by the time that really passed, not by m_nWindowMs: the clock is read once a
            // pass, and a pass that waited for the window can end later than planned.
            result.m_dSeconds = std::chrono::duration<double>(now - measuredStart).count();
            result.m_nDeliveredBytes = delivered() - nBytesAtStart;
            result.m_dServerCpuSeconds = sample->m_dCpuSeconds - dCpuAtStart;
            return true;
        }
        {
            // Holding the mutex while the condition is tested pairs with the lock in
            // CDeliveryCount::Add, so no delivery is missed between the test and the sleep.
            std::unique_lock lock(mutex);
            // Every wait is bounded: a subscriber that stopped receiving ends the run.
            if (!changed.wait_for(lock, std::chrono::seconds(10), [&] {
                    // With a window of 256 and 300 messages sent, a slowest subscriber at 44 is
                    // 256 behind and the publisher waits; at 45 it is 255 behind and the next
                    // message goes out.
                    return nSent - slowest() < static_cast<uint64_t>(options.m_nWindowMessages);
                })) {
                strError = "a subscriber received nothing for 10 s";
                return false;
            }
        }
        const natsStatus status = natsConnection_Publish(publisher.m_pConnection, pszSubject, message.data(),
                                                         static_cast<int>(message.size()));
        if (status != NATS_OK) {
            strError = "cannot publish: " + StatusText(status);
            return false;
        }
        // Counted after the publish succeeded, on the one thread that also tests the window.
        ++nSent;
    }
}

// Starts one nats-server on a free loopback port and measures the subscriber counts against it one
// after another, printing a row for each. The first count that fails ends the whole run with exit
// code 1.
int RunThroughput(const BenchOptions& options)
{
    const uint16_t nPort = FindFreePort();
    if (nPort == 0) {
        std::fprintf(stderr, "vexa-nats-bench: no free port\n");
        return 1;
    }
    CChildProcess server;
    std::string strError;
    if (!server.Start({options.m_strNatsServer, "-a", "127.0.0.1", "-p", std::to_string(nPort)}, ChildOptions{},
                      strError)) {
        std::fprintf(stderr, "vexa-nats-bench: cannot start %s: %s\n", options.m_strNatsServer.c_str(),
                     strError.c_str());
        return 1;
    }
    const std::string strUrl = "nats://127.0.0.1:" + std::to_string(nPort);
    // The probe connection only shows that the server accepts clients, for up to 10 s; it is
    // dropped before the measurements.
    natsConnection* pProbe = server.IsRunning() ? ConnectWithin(strUrl, 10000, strError) : nullptr;
    if (!pProbe) {
        // ConnectWithin writes strError when it gives up, so an empty one here means the child was
        // no longer running and no connect was tried.
        if (strError.empty())
            strError = options.m_strNatsServer + " ended";
        std::fprintf(stderr, "vexa-nats-bench: %s\n%s", strError.c_str(), server.ErrorOutput().c_str());
        return 1;
    }
    natsConnection_Destroy(pProbe);

    std::printf("nats-server on %s, %d-byte messages, window %d messages, %ld CPUs online\n", strUrl.c_str(),
                options.m_nMessageBytes, options.m_nWindowMessages, sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%12s %14s %14s %18s %14s\n", "subscribers", "delivered MB/s", "published MB/s", "server CPU s/GB",
                "server cores");
    for (const int nSubscribers : options.m_subscriberCounts) {
        RunResult result;
        if (!RunFanOut(options, strUrl, server.Pid(), nSubscribers, result, strError)) {
            std::fprintf(stderr, "vexa-nats-bench: %d subscribers: %s\n", nSubscribers, strError.c_str());
            return 1;
        }
        // Megabytes and gigabytes are decimal here, 1e6 and 1e9 bytes, while the message size
        // defaults to a power of two.
        const double dDeliveredMBps = static_cast<double>(result.m_nDeliveredBytes) / result.m_dSeconds / 1e6;
        const double dGB = static_cast<double>(result.m_nDeliveredBytes) / 1e9;
        // Every message goes to all subscribers, so the published rate is the delivered one
        // divided by their number: 1600 MB/s to 16 subscribers is 100 MB/s published. Server cores
        // are CPU seconds per second of the window, so 4.5 CPU seconds in 3 s print as 1.50.
        std::printf("%12d %14.0f %14.0f %18.2f %14.2f\n", nSubscribers, dDeliveredMBps, dDeliveredMBps / nSubscribers,
                    result.m_dServerCpuSeconds / dGB, result.m_dServerCpuSeconds / result.m_dSeconds);
        // Shows each row as soon as it is measured, even when the output goes to a pipe or a file.
        std::fflush(stdout);
    }
    server.Stop();
    return 0;
}

// The exit code starts at 1 and becomes 0 only after the first claim held, the second was refused
// and every timed claim succeeded. Once the bucket was opened in the loop, it is deleted again on
// the failing paths too.
int RunKvCheck(const BenchOptions& options)
{
    std::string strError;
    natsConnection* pConnection = ConnectWithin(options.m_strUrl, 10000, strError);
    if (!pConnection) {
        std::fprintf(stderr, "vexa-nats-bench: %s\n", strError.c_str());
        return 1;
    }
    jsCtx* pJs = nullptr;
    kvStore* pKv = nullptr;
    // The process id keeps checks running at the same time on one host from sharing a bucket. The
    // config keeps a pointer into this string, so the string has to outlive the create calls.
    const std::string strBucket = "vexa-check-" + std::to_string(getpid());
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = strBucket.c_str();
    config.Replicas = options.m_nReplicas;
    config.History = 1;
    int nExit = 1;
    natsStatus status = natsConnection_JetStream(&pJs, pConnection, nullptr);
    // A JetStream cluster that is still electing its leader answers a moment later.
    for (int nAttempt = 0; status == NATS_OK && nAttempt < 50; ++nAttempt) {
        status = js_CreateKeyValue(&pKv, pJs, &config);
        if (status == NATS_OK)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Clears the failure so that the loop condition lets the next try run. Fifty tries with
        // 200 ms between them give a cluster at least 10 s.
        status = NATS_OK;
        pKv = nullptr;
    }
    // The handle and not the status tells whether a bucket was made, because the loop resets the
    // status after each failure.
    if (!pKv) {
        std::fprintf(stderr, "vexa-nats-bench: cannot create a bucket of %d replicas: %s\n", options.m_nReplicas,
                     StatusText(js_CreateKeyValue(&pKv, pJs, &config)).c_str());
    } else {
        uint64_t nRevision = 0;
        // Create writes a key only if it has no value yet, which is what makes it a claim: the
        // first node gets the name, and the second is to be refused.
        const natsStatus first = kvStore_CreateString(&nRevision, pKv, "name", "node-1");
        const natsStatus second = kvStore_CreateString(&nRevision, pKv, "name", "node-2");
        if (first != NATS_OK)
            std::fprintf(stderr, "vexa-nats-bench: a first claim failed: %s\n", StatusText(first).c_str());
        else if (second == NATS_OK)
            std::fprintf(stderr, "vexa-nats-bench: a second claim of one key succeeded\n");
        else {
            // Claims of fresh keys one after another: the round trip a login's claim waits for.
            std::vector<double> latenciesUs;
            for (int i = 0; i < options.m_nClaims; ++i) {
                const std::string strKey = "claim-" + std::to_string(i);
                const Clock::time_point start = Clock::now();
                const natsStatus status = kvStore_CreateString(&nRevision, pKv, strKey.c_str(), "node-1");
                if (status != NATS_OK) {
                    std::fprintf(stderr, "vexa-nats-bench: claim %d failed: %s\n", i, StatusText(status).c_str());
                    break;
                }
                latenciesUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            // A failed claim breaks the loop early and leaves fewer samples, in which case no
            // figures are printed and the exit code stays 1.
            if (latenciesUs.size() == static_cast<size_t>(options.m_nClaims)) {
                std::sort(latenciesUs.begin(), latenciesUs.end());
                // Picks a sample by rank from the sorted list. With 200 claims, 0.5 gives index
                // 100 and 0.99 gives index 198, the second largest; the min keeps a share of 1 on
                // the last element.
                auto at = [&latenciesUs](double dShare) {
                    return latenciesUs[std::min(latenciesUs.size() - 1,
                                                static_cast<size_t>(dShare * static_cast<double>(latenciesUs.size())))];
                };
                std::printf("claim round trip over %d claims: p50 %.0f us, p99 %.0f us, max %.0f us\n",
                            options.m_nClaims, at(0.5), at(0.99), latenciesUs.back());
                std::printf("a bucket of %d replicas holds claims (create-if-absent refuses a second)\n",
                            options.m_nReplicas);
                nExit = 0;
            }
        }
        // Destroying the handle frees memory in this process only; the bucket on the server goes
        // with js_DeleteKeyValue.
        kvStore_Destroy(pKv);
        js_DeleteKeyValue(pJs, strBucket.c_str());
    }
    jsCtx_Destroy(pJs);
    natsConnection_Destroy(pConnection);
    return nExit;
}

// Does nothing to a bucket that is already there, whatever its replica count, and still returns 0,
// so a script can run it again. The handle is opened only to learn that the bucket exists and is
// released at the end.
int RunKvCreate(const BenchOptions& options)
{
    std::string strError;
    natsConnection* pConnection = ConnectWithin(options.m_strUrl, 10000, strError);
    if (!pConnection) {
        std::fprintf(stderr, "vexa-nats-bench: %s\n", strError.c_str());
        return 1;
    }
    jsCtx* pJs = nullptr;
    kvStore* pKv = nullptr;
    natsStatus status = natsConnection_JetStream(&pJs, pConnection, nullptr);
    if (status == NATS_OK && js_KeyValue(&pKv, pJs, options.m_strKvCreate.c_str()) == NATS_OK) {
        std::printf("bucket %s exists already\n", options.m_strKvCreate.c_str());
    } else if (status == NATS_OK) {
        kvConfig config;
        kvConfig_Init(&config);
        config.Bucket = options.m_strKvCreate.c_str();
        config.History = 1;
        config.Replicas = options.m_nReplicas;
        config.StorageType = js_FileStorage;
        // A JetStream cluster that is still electing its leader answers a moment later.
        for (int nAttempt = 0; nAttempt < 50; ++nAttempt) {
            // The status is kept here, unlike in RunKvCheck, so after the last try it still holds
            // the failure reported below.
            status = js_CreateKeyValue(&pKv, pJs, &config);
            if (status == NATS_OK)
                break;
            pKv = nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (status == NATS_OK)
            std::printf("bucket %s created with %d replicas\n", options.m_strKvCreate.c_str(), options.m_nReplicas);
    }
    // Also reached when the JetStream context could not be made, since both branches above are
    // then passed over.
    if (status != NATS_OK)
        std::fprintf(stderr, "vexa-nats-bench: cannot create bucket %s: %s\n", options.m_strKvCreate.c_str(),
                     StatusText(status).c_str());
    kvStore_Destroy(pKv);
    jsCtx_Destroy(pJs);
    natsConnection_Destroy(pConnection);
    return status == NATS_OK ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    BenchOptions options;
    CLI::App app("Throughput of a nats-server on loopback from one libnats publisher to N subscribers, with the "
                 "server's CPU time per GB; or, with --kv-check, whether a NATS holds a replicated key-value bucket.");
    app.add_option("--nats-server", options.m_strNatsServer,
                   "the nats-server to start (default /usr/sbin/nats-server)");
    // The delimiter lets one argument carry the list, so 1,4,16 gives three runs in that order.
    app.add_option("--subscribers", options.m_subscriberCounts, "subscriber counts (default 1,16)")->delimiter(',');
    // The upper bound is 1 MiB, the largest payload nats-server takes by default.
    app.add_option("--size", options.m_nMessageBytes, "message size in bytes (default 65536)")
        ->check(CLI::Range(1, 1 << 20));
    app.add_option("--window", options.m_nWindowMessages, "messages ahead of the slowest subscriber (default 256)")
        ->check(CLI::Range(1, 1 << 16));
    app.add_option("--warmup-ms", options.m_nWarmupMs, "traffic before each measured window (default 500)")
        ->check(CLI::Range(0, 60000));
    app.add_option("--window-ms", options.m_nWindowMs, "length of each measured window (default 3000)")
        ->check(CLI::Range(100, 600000));
    app.add_flag("--kv-check", options.m_bKvCheck, "check a key-value bucket on --url instead");
    app.add_option("--kv-create", options.m_strKvCreate,
                   "create this key-value bucket on --url with --replicas replicas unless it exists, instead")
        ->type_name("BUCKET");
    app.add_option("--url", options.m_strUrl, "the NATS of --kv-check and --kv-create, nats://HOST:PORT[,...]");
    app.add_option("--claims", options.m_nClaims, "claims of fresh keys timed by --kv-check (default 200)")
        ->check(CLI::Range(1, 1000000));
    app.add_option("--replicas", options.m_nReplicas, "replicas of the checked bucket (default 3)")
        ->check(CLI::Range(1, 5));
    CLI11_PARSE(app, argc, argv);
    // The counts are checked before anything is started, so a bad last entry does not cost the
    // runs before it. Each subscriber is a connection of its own, which the limit of 256 keeps in
    // bounds.
    for (const int nCount : options.m_subscriberCounts) {
        if (nCount < 1 || nCount > 256) {
            std::fprintf(stderr, "vexa-nats-bench: --subscribers: 1..256 each\n");
            return 2;
        }
    }
    if ((options.m_bKvCheck || !options.m_strKvCreate.empty()) && options.m_strUrl.empty()) {
        std::fprintf(stderr, "vexa-nats-bench: --kv-check and --kv-create need --url\n");
        return 2;
    }
    int nExit = 0;
    // With both flags given, the check runs and no bucket is created for --kv-create.
    if (options.m_bKvCheck)
        nExit = RunKvCheck(options);
    else if (!options.m_strKvCreate.empty())
        nExit = RunKvCreate(options);
    else
        nExit = RunThroughput(options);
    // Tears the library down last; the functions above have released their connections by the time
    // they return.
    nats_Close();
    return nExit;
}
