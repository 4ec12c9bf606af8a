// Admission while an address keeps idle connections open: against a running relay, idle
// connections from one loopback source address are held open (each replaced as soon as the relay
// ends it), while a viewer from 127.0.0.1 arrives at a fixed interval, logs in, takes its server
// list and leaves. Prints how many viewers were admitted within the run and how long each waited.

#include "testpeer/TestPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    uint16_t m_nPort = 0;
    std::string m_strPassword;
    int m_nIdle = 1;
    int m_nSeconds = 60;
    int m_nEveryMs = 5000;
    std::string m_strIdleSource = "127.0.0.2";
    std::string m_strLabel;
};

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One idle connection after another from the source address, until bStop.
void HoldIdle(const Options& options, const std::atomic<bool>& bStop, std::atomic<int>& nOpened)
{
    while (!bStop) {
        const int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, options.m_strIdleSource.c_str(), &source.sin_addr);
        sockaddr_in relay{};
        relay.sin_family = AF_INET;
        relay.sin_port = htons(options.m_nPort);
        ::inet_pton(AF_INET, "127.0.0.1", &relay.sin_addr);
        timeval timeout{1, 0}; // a connect into a full backlog is tried again after a second
        ::setsockopt(nFd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        if (::bind(nFd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
            ::connect(nFd, reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0) {
            ::close(nFd);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        ++nOpened;
        // Says nothing; reads the greeting and waits for the relay to end it.
        for (;;) {
            pollfd ready{nFd, POLLIN, 0};
            if (bStop)
                break;
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            char buffer[256];
            if (::recv(nFd, buffer, sizeof buffer, 0) <= 0)
                break;
        }
        ::close(nFd);
    }
}

struct Visit {
    double m_nArrivedS = 0;
    double m_nWaitS = -1; // until the server list; -1 when never admitted
};

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string strName = argv[i];
        const std::string strValue = argv[i + 1];
        if (strName == "--port")
            options.m_nPort = static_cast<uint16_t>(std::atoi(strValue.c_str()));
        else if (strName == "--password-file") {
            std::ifstream in(strValue);
            std::getline(in, options.m_strPassword);
        } else if (strName == "--idle")
            options.m_nIdle = std::atoi(strValue.c_str());
        else if (strName == "--seconds")
            options.m_nSeconds = std::atoi(strValue.c_str());
        else if (strName == "--every-ms")
            options.m_nEveryMs = std::atoi(strValue.c_str());
        else if (strName == "--idle-source")
            options.m_strIdleSource = strValue;
        else if (strName == "--label")
            options.m_strLabel = strValue;
        else
            return false;
    }
    return options.m_nPort != 0 && options.m_nIdle >= 0 && options.m_nSeconds > 0 && options.m_nEveryMs > 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s --port N --password-file F [--idle N] [--seconds 60] [--every-ms 5000]\n"
                     "       [--idle-source 127.0.0.2] [--label TEXT]\n",
                     argv[0]);
        return 2;
    }
    std::atomic<bool> bStop{false};
    std::atomic<int> nOpened{0};
    std::vector<std::thread> idle;
    for (int i = 0; i < options.m_nIdle; ++i)
        idle.emplace_back(HoldIdle, std::cref(options), std::cref(bStop), std::ref(nOpened));
    // Let the idle connections take their places first, as an attacker already there would.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const auto start = Clock::now();
    const int nVisits = options.m_nSeconds * 1000 / options.m_nEveryMs;
    std::vector<Visit> visits(static_cast<size_t>(nVisits));
    std::vector<std::thread> viewers;
    for (int i = 0; i < nVisits; ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(static_cast<int64_t>(i) * options.m_nEveryMs));
        viewers.emplace_back([&, i] {
            Visit& visit = visits[static_cast<size_t>(i)];
            visit.m_nArrivedS = SecondsSince(start);
            const auto arrived = Clock::now();
            const int nLeftMs = static_cast<int>(options.m_nSeconds * 1000 - visit.m_nArrivedS * 1000);
            auto pPeer = ConnectAndLogin("127.0.0.1", options.m_nPort, "viewer" + std::to_string(i), 1,
                                         options.m_strPassword, std::max(nLeftMs, 1));
            if (!pPeer)
                return;
            const auto list = pPeer->ReceiveKind(PK_SERVER_LIST, std::max(nLeftMs, 1));
            if (list && SecondsSince(start) <= options.m_nSeconds)
                visit.m_nWaitS = SecondsSince(arrived);
            pPeer->Close(); // leaves at once
        });
    }
    for (std::thread& viewer : viewers)
        viewer.join();
    bStop = true;
    for (std::thread& thread : idle)
        thread.join();

    std::vector<double> waits;
    for (const Visit& visit : visits) {
        if (visit.m_nWaitS >= 0)
            waits.push_back(visit.m_nWaitS);
    }
    std::sort(waits.begin(), waits.end());
    const auto nFast = std::count_if(waits.begin(), waits.end(), [](double nWait) { return nWait <= 2.0; });
    std::printf("%s idle=%d: admitted %zu of %d within %d s, %ld within 2 s; waits", options.m_strLabel.c_str(),
                options.m_nIdle, waits.size(), nVisits, options.m_nSeconds, static_cast<long>(nFast));
    if (waits.empty())
        std::printf(" none");
    else
        std::printf(" %.2f..%.2f s (median %.2f s)", waits.front(), waits.back(), waits[waits.size() / 2]);
    std::printf("; idle connections opened %d\n", nOpened.load());
    for (const Visit& visit : visits)
        std::printf("  viewer at %5.1f s: %s\n", visit.m_nArrivedS,
                    visit.m_nWaitS < 0 ? "not admitted" : (std::to_string(visit.m_nWaitS) + " s").c_str());
    return 0;
}
