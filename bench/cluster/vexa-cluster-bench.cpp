// vexa-cluster-bench: several vexa-relayd nodes of one cluster behind HAProxy's round robin against
// one relay behind the same HAProxy, on loopback. Starts Debian's nats-server (JetStream, a store of
// its own), the nodes, the single relay and HAProxy, then measures:
//   - capacity: sessions of one server and its viewers, every server flat out, through each
//     HAProxy frontend (peers land on the nodes in turn, so most viewers are on another node than
//     their server);
//   - round trips (events to the server, its text back) with server and viewer on two nodes, on
//     one node, and on the single relay;
//   - admission: a viewer's login to its server list through each frontend, one at a time (the
//     claim's latency is in the cluster's figure), and logins a second from several clients at once.
// Not a test: it prints figures; the machine's load is in them.

#include "PeerSetup.h"
#include "RoundTripProbe.h"
#include "SessionLoad.h"

#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "testpeer/PeerMessages.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Setup writes it to the password file the relays are given, and the peers log in with the same
// constant, so the two sides cannot differ.
constexpr const char* kPassword = "bench pw";
// Bounds each wait for a start separately: nats-server, every relay and HAProxy may each take up
// to 15 s.
constexpr int kStartMs = 15000;

// The session workload has its defaults in its own type. The warm-up and the number of login
// clients have no command line option and keep the values given here.
struct BenchOptions {
    std::string m_strRelay = "build/src/host/vexa-relayd";
    std::string m_strNats = "/usr/sbin/nats-server";
    std::string m_strHaproxy = "/usr/sbin/haproxy";
    int m_nNodes = 3;
    SessionWorkload m_workload;
    int m_nWarmupMs = 500;
    int m_nWindowMs = 3000;
    size_t m_nRoundTrips = 5000;
    int m_nLogins = 300;
    int m_nLoginClients = 8;
};

// Takes the samples by value because it sorts them and the caller's order must stay. Without
// samples it returns 0, so a printed 0.0 means nothing was measured. With 300 samples a share of
// 0.99 gives index 297, leaving two larger ones above it.
double Percentile(std::vector<double> samples, double dShare)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    const size_t nAt = std::min(samples.size() - 1, static_cast<size_t>(dShare * static_cast<double>(samples.size())));
    return samples[nAt];
}

// Owns the processes, their ports and the temporary folder. Setup must have returned true before
// Run is called, since Run uses the ports it found; the destructor takes everything down, also
// after a Setup that stopped halfway.
class CBench {
public:
    explicit CBench(BenchOptions options) : m_options(std::move(options)) {}
    ~CBench();
    bool Setup(std::string& strError);
    void Run();

private:
    bool StartChild(CChildProcess& child, const std::vector<std::string>& args, std::string& strError);
    uint16_t StartRelay(CChildProcess& child, const std::string& strName, bool bCluster, std::string& strError);
    double Capacity(uint16_t nPort, const std::string& strWhat);
    void RoundTrips(uint16_t nServerPort, uint16_t nViewerPort, const std::string& strWhat);
    void Admissions(uint16_t nPort, const std::string& strWhat);

    BenchOptions m_options;
    std::string m_strDir;
    uint16_t m_nNatsPort = 0;
    CChildProcess m_nats;
    std::vector<std::unique_ptr<CChildProcess>> m_nodes;
    // Entry i is the port of node i, in the order of m_nodes. Setup ends at the first node that
    // fails, so the two lists match whenever Run gets to use them.
    std::vector<uint16_t> m_nodePorts;
    CChildProcess m_single;
    uint16_t m_nSinglePort = 0;
    CChildProcess m_haproxy;
    uint16_t m_nClusterFront = 0;
    uint16_t m_nSingleFront = 0;
    // Goes up with each measurement that logs peers in under made-up names, so that a name from
    // one run does not meet the same name in a later one.
    int m_nRun = 0;
};

// Stops in the reverse direction of the traffic: the proxy first, then the relays, and nats-server
// after the nodes that use it. The folder goes last because it holds the JetStream store and the
// files of the children; the test for an empty path skips the removal when no folder was made.
CBench::~CBench()
{
    m_haproxy.Stop();
    for (auto& pNode : m_nodes)
        pNode->Stop(5000);
    m_single.Stop();
    m_nats.Stop();
    if (!m_strDir.empty())
        std::system(("rm -rf '" + m_strDir + "'").c_str());
}

bool CBench::StartChild(CChildProcess& child, const std::vector<std::string>& args, std::string& strError)
{
    ChildOptions options;
    options.m_strWorkDir = m_strDir;
    return child.Start(args, options, strError);
}

// Returns the port once the relay has reported that it listens, or 0 with the reason in strError.
// Nodes and the single relay get the same arguments apart from the cluster ones, so the comparison
// shows what the cluster adds.
uint16_t CBench::StartRelay(CChildProcess& child, const std::string& strName, bool bCluster, std::string& strError)
{
    const uint16_t nPort = FindFreePort();
    // Room for the whole capacity run and all logins on one relay, plus 64 spare. With 16 servers
    // of 2 viewers each and 300 logins that is 16 * 3 + 300 + 64 = 412. Every node gets the full
    // number, although the proxy spreads the peers.
    const int nMaxPeers = static_cast<int>(m_options.m_workload.m_nSessions * (m_options.m_workload.m_nViewers + 1)) +
                          m_options.m_nLogins + 64;
    std::vector<std::string> args = {m_options.m_strRelay,
                                     "--port",
                                     std::to_string(nPort),
                                     "--profile",
                                     m_strDir + "/" + strName + ".INI",
                                     "--password-file",
                                     m_strDir + "/password",
                                     "--accept-pause-ms",
                                     "0",
                                     "--max-peers",
                                     std::to_string(nMaxPeers),
                                     "--log-level",
                                     "warn"};
    // The node name must differ between nodes and also names the profile file above, while the
    // secret file is the same for all of them. The NATS port has to be known by now.
    if (bCluster) {
        args.insert(args.end(), {"--cluster", "nats://127.0.0.1:" + std::to_string(m_nNatsPort), "--node-name", strName,
                                 "--cluster-secret-file", m_strDir + "/secret"});
    }
    if (!StartChild(child, args, strError))
        return 0;
    // Waiting for the relay's own line keeps the caller from using a port nobody listens on yet.
    // The child's output goes into the error, as the folder is gone after the program ends.
    if (!child.WaitForOutput("listening on port", kStartMs)) {
        strError = strName + " did not start: " + child.ErrorOutput() + child.Output();
        return 0;
    }
    return nPort;
}

// Starts things in the order they depend on each other: files, nats-server, nodes, single relay,
// proxy. On failure it returns at once with strError set and leaves whatever already runs to the
// destructor.
bool CBench::Setup(std::string& strError)
{
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/vexa-cluster-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        strError = "no temporary folder";
        return false;
    }
    m_strDir = dir;
    // The unnamed stream is destroyed at the end of the statement, which closes the file, so its
    // contents are written before a relay is started to read it.
    std::ofstream(m_strDir + "/password") << kPassword << "\n";
    std::ofstream(m_strDir + "/secret") << "the benchmark's cluster secret\n";
    chmod((m_strDir + "/secret").c_str(), 0600);

    m_nNatsPort = FindFreePort();
    // nats-server logs to its error stream, hence WaitForError where the relays are watched on
    // their normal output. If the start itself fails, the wait is skipped.
    if (!StartChild(
            m_nats,
            {m_options.m_strNats, "-js", "-sd", m_strDir + "/js", "-a", "127.0.0.1", "-p", std::to_string(m_nNatsPort)},
            strError) ||
        !m_nats.WaitForError("Server is ready", kStartMs)) {
        strError = "nats-server did not start: " + strError + m_nats.ErrorOutput();
        return false;
    }
    // The nodes come up one at a time, each listening before the next is started. They are held by
    // pointer so that a process object stays where it is while the vector grows.
    for (int i = 0; i < m_options.m_nNodes; ++i) {
        m_nodes.push_back(std::make_unique<CChildProcess>());
        const uint16_t nPort = StartRelay(*m_nodes.back(), "node" + std::to_string(i), true, strError);
        if (nPort == 0)
            return false;
        m_nodePorts.push_back(nPort);
    }
    m_nSinglePort = StartRelay(m_single, "single", false, strError);
    if (m_nSinglePort == 0)
        return false;

    m_nClusterFront = FindFreePort();
    m_nSingleFront = FindFreePort();
    std::ofstream config(m_strDir + "/haproxy.cfg");
    // Plain TCP mode passes the relay's protocol through untouched, and the timeouts of an hour
    // keep the proxy from cutting quiet connections during a run. Round robin hands each new
    // connection to the next node. The single relay gets a frontend too, so the proxy's cost is in
    // both figures.
    config << "global\n  maxconn 4000\ndefaults\n  mode tcp\n  timeout connect 5s\n  timeout client 1h\n"
              "  timeout server 1h\nfrontend cluster\n  bind 127.0.0.1:"
           << m_nClusterFront << "\n  default_backend nodes\nbackend nodes\n  balance roundrobin\n";
    for (size_t i = 0; i < m_nodePorts.size(); ++i)
        config << "  server node" << i << " 127.0.0.1:" << m_nodePorts[i] << "\n";
    config << "frontend single\n  bind 127.0.0.1:" << m_nSingleFront
           << "\n  default_backend one\nbackend one\n  server single 127.0.0.1:" << m_nSinglePort << "\n";
    // Flushes the file to disk; HAProxy reads it as soon as it starts.
    config.close();
    // With -db HAProxy stays in the foreground, so the process started here is the one that serves
    // and the one Stop ends.
    if (!StartChild(m_haproxy, {m_options.m_strHaproxy, "-db", "-f", m_strDir + "/haproxy.cfg"}, strError))
        return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kStartMs);
    // There is no line of output to wait for, so a port that is no longer free counts as HAProxy
    // listening on it. The loop also ends at the deadline, which is why both ports are tested once
    // more below.
    while ((PortIsFree(m_nClusterFront) || PortIsFree(m_nSingleFront)) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (PortIsFree(m_nClusterFront) || PortIsFree(m_nSingleFront)) {
        strError = "HAProxy does not listen: " + m_haproxy.ErrorOutput() + m_haproxy.Output();
        return false;
    }
    // The nodes link up on their own; a moment for the last links.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    return true;
}

// Returns the megabytes a second that reached the viewers, or 0 when no setup succeeded in five
// tries. A frame sent to two viewers counts twice, as only the viewers' bytes are summed.
double CBench::Capacity(uint16_t nPort, const std::string& strWhat)
{
    // Until the directory answers a claim only once the earlier ones have reached every node's
    // copy, a viewer may log in on a node that has not heard of its server yet and join nobody: the
    // setup is tried again (the names go back as the peers leave).
    std::unique_ptr<CSessionLoad> pLoad;
    std::string strError;
    for (int nTry = 0; nTry < 5 && !pLoad; ++nTry) {
        pLoad = std::make_unique<CSessionLoad>();
        if (!pLoad->Setup(nPort, kPassword, m_options.m_workload, strError)) {
            std::printf("%s: %s (tried again)\n", strWhat.c_str(), strError.c_str());
            // The failed load is destroyed before the pause, so its peers have left and their
            // names can come free during the half second.
            pLoad.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }
    if (!pLoad)
        return 0;
    CSessionLoad& load = *pLoad;
    load.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(m_options.m_nWarmupMs));
    // The figure is the difference of two snapshots, which leaves the warm-up traffic out. Both
    // must list the same sessions and viewers in the same order, because they are compared index
    // by index below.
    const auto first = load.Snapshot();
    std::this_thread::sleep_for(std::chrono::milliseconds(m_options.m_nWindowMs));
    const auto last = load.Snapshot();
    load.Stop(2000);
    const FanOutChecks checks = load.Checks();
    uint64_t nBytes = 0;
    double dSeconds = 0;
    for (size_t nSession = 0; nSession < first.size(); ++nSession) {
        for (size_t i = 0; i < first[nSession].m_viewerBytes.size(); ++i)
            nBytes += last[nSession].m_viewerBytes[i] - first[nSession].m_viewerBytes[i];
        // Each session's snapshot has its own time, so the intervals differ slightly. Dividing by
        // the longest, say 3.002 s rather than 3.000 s, keeps the rate from being overstated.
        dSeconds =
            std::max(dSeconds, std::chrono::duration<double>(last[nSession].m_at - first[nSession].m_at).count());
    }
    const double dMBps = static_cast<double>(nBytes) / 1e6 / dSeconds;
    std::printf("capacity %-32s %s: %9.1f MB/s delivered (bad %llu, lost %llu, viewers ended %zu)\n", strWhat.c_str(),
                m_options.m_workload.Name().c_str(), dMBps, static_cast<unsigned long long>(checks.m_nBad),
                static_cast<unsigned long long>(checks.m_nLost), checks.m_nClosed);
    std::fflush(stdout);
    return dMBps;
}

// Connects straight to relay ports and not through HAProxy, because the caller has to decide which
// node the server and the viewer land on. A failed setup prints its reason and the benchmark goes
// on.
void CBench::RoundTrips(uint16_t nServerPort, uint16_t nViewerPort, const std::string& strWhat)
{
    CRoundTripProbe probe;
    std::string strError;
    const std::string strSuffix = std::to_string(++m_nRun);
    if (!probe.Setup(nServerPort, nViewerPort, kPassword, strError, strSuffix)) {
        std::printf("round trips %s: %s\n", strWhat.c_str(), strError.c_str());
        return;
    }
    probe.Start();
    // The wait is bounded at 30 s and its outcome is not looked at; the number of samples printed
    // shows how many round trips the percentiles rest on.
    probe.WaitFor(m_options.m_nRoundTrips, std::chrono::milliseconds(30000));
    probe.Stop();
    const std::vector<double>& samples = probe.Samples();
    std::printf("round trip %-30s p50 %7.1f us  p99 %7.1f us  (%zu, bad %llu)\n", strWhat.c_str(),
                Percentile(samples, 0.5), Percentile(samples, 0.99), samples.size(),
                static_cast<unsigned long long>(probe.Bad()));
    std::fflush(stdout);
}

// Logs viewers in twice over: first one after another for the latency of a single login, then from
// several threads for the rate. A login that fails is left out of the figures and shows only in
// the printed count of those admitted.
void CBench::Admissions(uint16_t nPort, const std::string& strWhat)
{
    // One at a time: a viewer's login to its server list.
    std::vector<double> latencies;
    const std::string strPrefix = "adm" + std::to_string(++m_nRun) + "-";
    for (int i = 0; i < m_options.m_nLogins; ++i) {
        CTestPeer peer;
        if (!peer.Connect("127.0.0.1", nPort, 5000) || !peer.ReadWelcome(5000))
            continue;
        // The clock starts after the connect and the greeting, so the latency covers the login up
        // to the server list and not the TCP setup through the proxy.
        const auto start = Clock::now();
        if (!peer.Login(strPrefix + std::to_string(i), 1, kPassword))
            continue;
        const auto list = peer.Receive(5000);
        // The first message after the login must be the server list; a timeout or a message of
        // another kind leaves the viewer uncounted.
        if (list && list->m_nKind == PK_SERVER_LIST)
            latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::printf("admission %-31s p50 %7.1f us  p99 %7.1f us  (%zu of %d admitted)\n", strWhat.c_str(),
                Percentile(latencies, 0.5), Percentile(latencies, 0.99), latencies.size(), m_options.m_nLogins);

    // Several clients at once, each connection closed after its list (a departure gives the name back).
    std::atomic<int> nAdmitted{0};
    // A new prefix, so that these names do not meet those of the first part, which may not have
    // been given back yet.
    const std::string strBurst = "burst" + std::to_string(++m_nRun) + "-";
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int nClient = 0; nClient < m_options.m_nLoginClients; ++nClient) {
        clients.emplace_back([&, nClient] {
            // Splits the logins by stride, so no index is used twice and no lock is needed. With
            // 300 logins and 8 clients, client 0 takes 0, 8, up to 296 and client 7 takes 7, 15,
            // up to 295; the first four do 38 each, the others 37.
            for (int i = nClient; i < m_options.m_nLogins; i += m_options.m_nLoginClients) {
                CTestPeer peer;
                if (!peer.Connect("127.0.0.1", nPort, 5000) || !peer.ReadWelcome(5000) ||
                    !peer.Login(strBurst + std::to_string(i), 1, kPassword))
                    continue;
                const auto list = peer.Receive(5000);
                if (list && list->m_nKind == PK_SERVER_LIST)
                    ++nAdmitted;
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
    // Runs from before the first thread starts until the last one is joined, so connecting and
    // failed logins cost time here while only admitted viewers are counted.
    const double dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("admissions %-30s %7.0f a second with %d clients (%d of %d)\n", strWhat.c_str(),
                nAdmitted.load() / dSeconds, m_options.m_nLoginClients, nAdmitted.load(), m_options.m_nLogins);
    std::fflush(stdout);
}

// Capacity and admissions go through the two HAProxy frontends, the round trips straight to the
// relays. The measurements run one after another, so they do not compete with each other for the
// machine.
void CBench::Run()
{
    std::printf("%u CPUs; %d nodes; nats-server, HAProxy and the peers on the same machine\n",
                std::thread::hardware_concurrency(), m_options.m_nNodes);
    const double dCluster = Capacity(m_nClusterFront, "HAProxy round robin, cluster");
    const double dSingle = Capacity(m_nSingleFront, "HAProxy, one relay");
    // Capacity returns 0 when its setup failed, which would make the division meaningless.
    if (dSingle > 0)
        std::printf("capacity ratio cluster / one relay: %.2f\n", dCluster / dSingle);
    // The modulo would fall back to node 0 in a cluster of one; with the two or more nodes that
    // main asks for it gives node 1.
    RoundTrips(m_nodePorts[0], m_nodePorts[1 % m_nodePorts.size()], "server and viewer on 2 nodes");
    RoundTrips(m_nodePorts[0], m_nodePorts[0], "server and viewer on 1 node");
    RoundTrips(m_nSinglePort, m_nSinglePort, "one relay, no cluster");
    Admissions(m_nClusterFront, "HAProxy round robin, cluster");
    Admissions(m_nSingleFront, "HAProxy, one relay");
}

} // namespace

int main(int argc, char** argv)
{
    BenchOptions options;
    CLI::App app("Measures a cluster of vexa-relayd nodes behind HAProxy against one relay behind it, on loopback.");
    app.add_option("--relay", options.m_strRelay, "the vexa-relayd to start");
    app.add_option("--nats-server", options.m_strNats);
    app.add_option("--haproxy", options.m_strHaproxy);
    // At least two nodes, since one round-trip figure needs server and viewer on different ones.
    app.add_option("--nodes", options.m_nNodes, "nodes of the cluster (default 3)")->check(CLI::Range(2, 16));
    app.add_option("--sessions", options.m_workload.m_nSessions, "servers of the capacity run (default 16)");
    app.add_option("--viewers", options.m_workload.m_nViewers, "viewers of each (default 2)");
    app.add_option("--size", options.m_workload.m_nDataBytes, "bytes of each server's frames (default 65536)");
    app.add_option("--server-rate", options.m_workload.m_dServerBytesPerSecond,
                   "bytes a second each server sends (default 0: flat out)");
    app.add_option("--window-ms", options.m_nWindowMs, "measured window of the capacity runs (default 3000)");
    app.add_option("--round-trips", options.m_nRoundTrips, "per round-trip figure (default 5000)");
    app.add_option("--logins", options.m_nLogins, "per admission figure (default 300)");
    CLI11_PARSE(app, argc, argv);
    // The bench copies the options, so it is made after parsing; anything set later would not
    // reach it.
    CBench bench(options);
    std::string strError;
    // Returning here still runs the destructor of the bench, which stops the processes already
    // started and removes the folder.
    if (!bench.Setup(strError)) {
        std::fprintf(stderr, "vexa-cluster-bench: %s\n", strError.c_str());
        return 1;
    }
    bench.Run();
    return 0;
}
