/*
 * Opens many viewer connections to a relay on loopback, logs each one in and then leaves them open
 * and silent. One thread does it all with epoll: a limited number of connections is in progress at
 * a time, each going from connect to login to two expected replies. Until admitted, a socket
 * belongs to the local pending map; afterwards it belongs to m_fds and stays open until Close. A
 * separate function raises the process's descriptor limit, as each connection takes one
 * descriptor.
 */
#include "IdlePeers.h"

#include "testpeer/PeerMessages.h"
#include "testpeer/TestPeer.h"
#include "wire/Digest.h"
#include "wire/FrameReader.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

namespace {

// Connections being set up at once: the relay takes one connection per accept, and a listen backlog
// that overflows costs a SYN retransmission of a second (the relay is started with a backlog of
// twice this).
constexpr size_t kInFlight = 32;
// The welcome and the server list are small; anything large is not what an idle viewer expects.
constexpr uint32_t kMaxFrameBytes = 1024 * 1024;
constexpr size_t kReadBufferBytes = 64 * 1024;

// The state of one connection until it is admitted. Each needs its own frame reader, because a
// frame can arrive split over several reads.
struct Pending {
    size_t m_nIndex = 0;
    bool m_bConnected = false;
    int m_nFrames = 0;
    CFrameReader m_reader{kMaxFrameBytes};
};

int StartConnect(uint16_t nPort)
{
    const int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (nFd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(nPort);
    // A non-blocking connect normally returns EINPROGRESS; whether it succeeded is learned later
    // from SO_ERROR.
    if (::connect(nFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(nFd);
        return -1;
    }
    return nFd;
}

} // namespace

CIdlePeers::~CIdlePeers()
{
    Close();
}

void CIdlePeers::Close()
{
    for (const int nFd : m_fds)
        ::close(nFd);
    // Emptying the list makes a second Close, such as the destructor's, do nothing.
    m_fds.clear();
}

bool CIdlePeers::Connect(uint16_t nPort, const std::string& strPassword, size_t nCount, std::chrono::milliseconds limit,
                         std::string& strError)
{
    const int nEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (nEpoll < 0) {
        strError = std::string("epoll: ") + std::strerror(errno);
        return false;
    }
    CTestPeer codec; // never connected: only its cipher is used, to encode logins and decode replies
    const std::string strDigest = DigestHex(strPassword);
    std::unordered_map<int, std::unique_ptr<Pending>> pending;
    // One buffer serves all connections, since each read is fed to that connection's reader before
    // the next read.
    std::vector<uint8_t> buffer(kReadBufferBytes);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t nStarted = 0;
    bool bOk = true;
    // Records the first failure and stops the loops. The descriptor must still be in pending, and
    // it is closed at the end with the others.
    auto fail = [&](int nFd, const std::string& strWhy) {
        strError = "idle peer " + std::to_string(pending[nFd]->m_nIndex) + ": " + strWhy + " (" +
                   std::to_string(m_fds.size()) + " of " + std::to_string(nCount) + " in)";
        bOk = false;
    };
    while (bOk && m_fds.size() < nCount) {
        // Tops up the window: with 100 wanted, 32 start at once and each admission makes room for
        // another.
        while (pending.size() < kInFlight && nStarted < nCount) {
            const int nFd = StartConnect(nPort);
            if (nFd < 0) {
                strError = std::string("idle peer: socket or connect: ") + std::strerror(errno) + " (" +
                           std::to_string(m_fds.size()) + " in)";
                bOk = false;
                break;
            }
            epoll_event event{};
            // EPOLLOUT reports that the connect has finished, whether it succeeded or failed.
            event.events = EPOLLOUT | EPOLLIN;
            event.data.fd = nFd;
            ::epoll_ctl(nEpoll, EPOLL_CTL_ADD, nFd, &event);
            auto pPending = std::make_unique<Pending>();
            pPending->m_nIndex = nStarted++;
            pending.emplace(nFd, std::move(pPending));
        }
        if (!bOk)
            break;
        const auto nLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (nLeft <= 0) {
            strError = "idle peers: " + std::to_string(m_fds.size()) + " of " + std::to_string(nCount) + " in within " +
                       std::to_string(limit.count()) + " ms";
            m_bTimedOut = true;
            bOk = false;
            break;
        }
        epoll_event events[64];
        // At most kInFlight sockets are registered, so 64 slots hold all that are ready, and each
        // descriptor appears only once in a batch.
        const int nReady = ::epoll_wait(nEpoll, events, 64, static_cast<int>(std::min<long long>(nLeft, 100)));
        for (int i = 0; bOk && i < nReady; ++i) {
            const int nFd = events[i].data.fd;
            Pending& peer = *pending[nFd];
            if (!peer.m_bConnected) {
                int nSocketError = 0;
                socklen_t nLength = sizeof nSocketError;
                ::getsockopt(nFd, SOL_SOCKET, SO_ERROR, &nSocketError, &nLength);
                if (nSocketError != 0) {
                    fail(nFd, std::string("connect: ") + std::strerror(nSocketError));
                    break;
                }
                // The login goes out as soon as the connection stands, without waiting for the
                // welcome. It is small enough for a fresh socket buffer, so a partial send counts
                // as failure.
                const SharedFrame login =
                    codec.EncodeFrame(MakeLogin("idle" + std::to_string(peer.m_nIndex), 1, strDigest));
                if (!login || ::send(nFd, login->First().data(), login->size(), MSG_NOSIGNAL) !=
                                  static_cast<ssize_t>(login->size())) {
                    fail(nFd, "login not sent");
                    break;
                }
                peer.m_bConnected = true;
                // A socket with room to send is always ready for EPOLLOUT, and keeping it
                // registered would make each epoll_wait return at once.
                epoll_event event{};
                event.events = EPOLLIN;
                event.data.fd = nFd;
                ::epoll_ctl(nEpoll, EPOLL_CTL_MOD, nFd, &event);
                continue;
            }
            const ssize_t nRead = ::recv(nFd, buffer.data(), buffer.size(), 0);
            if (nRead < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            // Zero is an orderly close and a negative value an error; the message count shows how
            // far the login got.
            if (nRead <= 0) {
                fail(nFd, "the relay closed the connection after " + std::to_string(peer.m_nFrames) + " messages");
                break;
            }
            std::span<const uint8_t> data(buffer.data(), static_cast<size_t>(nRead));
            bool bAdmitted = false;
            // One read can hold several frames or part of one. Feed returns how many bytes it
            // used, so a welcome and a server list that arrive together are handled in two passes.
            while (!data.empty() && bOk) {
                SharedFrame frame;
                data = data.subspan(peer.m_reader.Feed(data, frame));
                if (peer.m_reader.Failed()) {
                    fail(nFd, "a frame over the size limit");
                    break;
                }
                if (!frame)
                    continue;
                const CPacket packet = codec.DecodeFrame(frame);
                ++peer.m_nFrames;
                // The order is fixed: the first message must be the welcome, and the second shows
                // whether the login was accepted.
                if (peer.m_nFrames == 1 && packet.m_nKind != PK_WELCOME)
                    fail(nFd, "first message of kind " + std::to_string(packet.m_nKind) + ", not the welcome");
                else if (peer.m_nFrames == 2 && packet.m_nKind != PK_SERVER_LIST)
                    fail(nFd, "refused: answer of kind " + std::to_string(packet.m_nKind) + " to the login");
                else if (peer.m_nFrames == 2)
                    bAdmitted = true;
            }
            // Done only after the read is used up, because erasing the entry destroys the frame
            // reader the loop was using. Once out of epoll, the socket is no longer read.
            if (bAdmitted && bOk) {
                ::epoll_ctl(nEpoll, EPOLL_CTL_DEL, nFd, nullptr);
                m_fds.push_back(nFd);
                pending.erase(nFd);
            }
        }
    }
    // Only unfinished connections are closed here; those already admitted stay open even when the
    // call fails.
    for (auto& [nFd, pPeer] : pending)
        ::close(nFd);
    ::close(nEpoll);
    return bOk;
}

// Returns the soft limit now in force, which can be below nWanted, or 0 if it could not be read.
uint64_t RaiseDescriptorLimit(uint64_t nWanted)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    // Raising the hard limit needs privilege. With 20,000 wanted and a hard limit of 4,096, an
    // ordinary user's attempt fails and the code below settles for 4,096.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < nWanted) {
        rlimit raised{nWanted, nWanted};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            return nWanted;
    }
    // A finite hard limit is used in full, even above nWanted. The limit is then read back, so the
    // result is what the kernel really applied.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? nWanted : limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}
