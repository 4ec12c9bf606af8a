// The admin endpoint's HTTP responder on a real event loop: what it answers, and the bounds that
// keep a client from holding it: the request size, the deadline and the number of clients.

#include "host/admin/AdminServer.h"
#include "host/admin/HttpRequest.h"

#include "EventSpin.h"
#include "HttpProbe.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// An upper bound for waits that should end much sooner; the deadlines set in the tests are 200 ms,
// which leaves slack for a slow machine.
constexpr int kWaitMs = 5000;

// One input and the parser state it must lead to; the method and path count only when that state
// is Complete, and are left empty otherwise.
struct RequestCase {
    const char* pszName;
    std::string strBytes;
    CHttpRequest::State state;
    const char* pszMethod;
    const char* pszPath;
};

// Each row feeds its whole text in one call to a fresh parser limited to 256 bytes. The two
// TooLarge rows carry runs of 300 characters, one with no line end at all and one after a valid
// request line, so both the line and the headers are shown to be bounded.
TEST(HttpRequestTest, RequestLinesAreReadOrRefused)
{
    const std::vector<RequestCase> cases = {
        {"a plain GET", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", CHttpRequest::State::Complete, "GET", "/metrics"},
        {"HTTP/1.0 and no headers", "GET / HTTP/1.0\r\n\r\n", CHttpRequest::State::Complete, "GET", "/"},
        {"the query is not the path", "GET /status?pretty=1 HTTP/1.1\r\n\r\n", CHttpRequest::State::Complete, "GET",
         "/status"},
        {"bare line feeds", "HEAD /healthz HTTP/1.1\nHost: x\n\n", CHttpRequest::State::Complete, "HEAD", "/healthz"},
        {"headers not finished", "GET / HTTP/1.1\r\nHost: x\r\n", CHttpRequest::State::NeedMore, "", ""},
        {"an absolute target", "GET http://x/ HTTP/1.1\r\n\r\n", CHttpRequest::State::Malformed, "", ""},
        {"no version", "GET /\r\n\r\n", CHttpRequest::State::Malformed, "", ""},
        {"another protocol", "GET / HTTP/2\r\n\r\n", CHttpRequest::State::Malformed, "", ""},
        {"a lower-case method", "get / HTTP/1.1\r\n\r\n", CHttpRequest::State::Malformed, "", ""},
        {"two spaces", "GET  / HTTP/1.1\r\n\r\n", CHttpRequest::State::Malformed, "", ""},
        {"a trailing word", "GET / HTTP/1.1 x\r\n\r\n", CHttpRequest::State::Malformed, "", ""},
        {"a line with no end within the limit", std::string(300, 'A'), CHttpRequest::State::TooLarge, "", ""},
        {"headers past the limit", "GET / HTTP/1.1\r\n" + std::string(300, 'h') + "\r\n\r\n",
         CHttpRequest::State::TooLarge, "", ""},
    };
    for (const RequestCase& c : cases) {
        // A new parser for each row keeps a finished or refused request from affecting the next.
        CHttpRequest request(256);
        EXPECT_EQ(request.Feed(c.strBytes), c.state) << c.pszName;
        if (c.state == CHttpRequest::State::Complete) {
            EXPECT_EQ(request.Method(), c.pszMethod) << c.pszName;
            EXPECT_EQ(request.Path(), c.pszPath) << c.pszName;
        }
    }
}

// Byte by byte, the end of the headers is found across the pieces.
TEST(HttpRequestTest, ARequestInPiecesIsTheSameRequest)
{
    const std::string strRequest = "GET /status HTTP/1.1\r\nHost: x\r\n\r\n";
    CHttpRequest request(256);
    // Stops one byte short: even with "\r\n\r" at the end the request must still be NeedMore, and
    // the last line feed alone completes it.
    for (size_t i = 0; i + 1 < strRequest.size(); ++i)
        ASSERT_EQ(request.Feed(strRequest.substr(i, 1)), CHttpRequest::State::NeedMore) << i;
    EXPECT_EQ(request.Feed(strRequest.substr(strRequest.size() - 1)), CHttpRequest::State::Complete);
    EXPECT_EQ(request.Path(), "/status");
}

// Holds one server on a loopback TCP port, with a handler that records the paths it is asked for.
// Tests compare m_paths to tell an answer made by the handler from one the server gave by itself.
class CAdminServerTest : public ::testing::Test {
protected:
    // Must run before Exchange, which needs m_strWhere. Listening on port 0 lets the kernel pick a
    // free port, so parallel runs don't collide; the number is then read from Port().
    void Start(AdminLimits limits = {}, std::vector<std::string> unpaced = {})
    {
        m_pServer = std::make_unique<CAdminServer>(
            [this](const std::string& strPath) {
                // Recorded before the status is chosen, so a path answered with 404 is in the list
                // too.
                m_paths.push_back(strPath);
                return AdminResponse{strPath == "/x" || strPath == "/u" ? 200 : 404, "text/plain",
                                     "body of " + strPath};
            },
            limits, std::move(unpaced));
        std::string strError;
        ASSERT_TRUE(m_pServer->Listen("127.0.0.1:0", strError)) << strError;
        m_strWhere = std::to_string(m_pServer->Port());
    }
    // Runs the blocking client while the event loop spins, since the server answers from that
    // loop. The outer limit is twice the client's own, so the client's timeout comes first. Both
    // failures, no result in time and no parsable answer, come back as an empty optional.
    std::optional<HttpAnswer> Exchange(const std::string& strRequest)
    {
        auto answer = RunWhileSpinning([&] { return HttpExchange(m_strWhere, strRequest, kWaitMs); }, 2 * kWaitMs);
        return answer ? *answer : std::nullopt;
    }

    std::unique_ptr<CAdminServer> m_pServer;
    std::string m_strWhere;
    std::vector<std::string> m_paths;
};

TEST_F(CAdminServerTest, AnswersGetHeadAndRefusesTheRest)
{
    Start();
    auto get = Exchange("GET /x HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(get.has_value());
    EXPECT_EQ(get->m_nStatus, 200);
    EXPECT_EQ(get->m_strBody, "body of /x");
    // "body of /x" is 8 + 2 = 10 bytes.
    EXPECT_NE(get->m_strHeaders.find("Content-Length: 10\r\n"), std::string::npos) << get->m_strHeaders;
    EXPECT_NE(get->m_strHeaders.find("Connection: close\r\n"), std::string::npos);

    auto head = Exchange("HEAD /x HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->m_nStatus, 200);
    // The body is dropped for HEAD although the handler was called, as the second "/x" in m_paths
    // shows at the end.
    EXPECT_EQ(head->m_strBody, "");

    auto missing = Exchange("GET /y HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->m_nStatus, 404);

    // Methods that could change something are not served, and the handler never hears of them.
    auto post = Exchange("POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(post.has_value());
    EXPECT_EQ(post->m_nStatus, 405);
    EXPECT_NE(post->m_strHeaders.find("Allow: GET, HEAD"), std::string::npos);
    // Control bytes where a method should be: malformed, so 400 and not the 405 of a well-formed
    // but unserved method.
    auto garbage = Exchange("\x16\x03\x01 hello\r\n\r\n");
    ASSERT_TRUE(garbage.has_value());
    EXPECT_EQ(garbage->m_nStatus, 400);
    // GET, HEAD and the missing page reached the handler; the POST and the garbage left no entry.
    EXPECT_EQ(m_paths, (std::vector<std::string>{"/x", "/x", "/y"}));
}

TEST_F(CAdminServerTest, ARequestOverTheSizeLimitIsRefusedUnread)
{
    AdminLimits limits;
    limits.m_nMaxRequestBytes = 512;
    Start(limits);
    // The head is 17 + 10 + 600 + 4 = 631 bytes, over the limit of 512, though its request line
    // alone would be served.
    auto answer = Exchange("GET /x HTTP/1.1\r\nX-Filler: " + std::string(600, 'f') + "\r\n\r\n");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->m_nStatus, 431);
    EXPECT_TRUE(m_paths.empty());
}

// A client that connects and says nothing is closed at the deadline, and its place is free again.
TEST_F(CAdminServerTest, ASilentClientIsClosedAtTheDeadline)
{
    AdminLimits limits;
    limits.m_nDeadlineMs = 200;
    Start(limits);
    const int nFd = HttpConnect(m_strWhere);
    ASSERT_GE(nFd, 0);
    // A connect can succeed while the connection still sits in the kernel's queue, so the test
    // waits until the server has counted it.
    ASSERT_TRUE(SpinUntil([&] { return m_pServer->ClientCount() == 1; }, kWaitMs));
    auto closed = RunWhileSpinning(
        [nFd] {
            pollfd waiting{nFd, POLLIN, 0};
            char byte;
            // Readable with 0 bytes means the peer closed. A first byte of any answer would make
            // this false, so the close must come without one.
            return ::poll(&waiting, 1, kWaitMs) == 1 && ::recv(nFd, &byte, 1, 0) == 0;
        },
        2 * kWaitMs);
    ::close(nFd);
    EXPECT_EQ(closed, std::optional<bool>(true));
    EXPECT_TRUE(SpinUntil([&] { return m_pServer->ClientCount() == 0; }, kWaitMs));
}

// Clients that trickle their requests must not keep a health check out: when every place is
// taken, the oldest one still sending its request gives way to the newcomer, who is served.
TEST_F(CAdminServerTest, WhenEveryPlaceIsTakenTheOldestUnfinishedClientGivesWay)
{
    AdminLimits limits;
    limits.m_nMaxClients = 2;
    Start(limits);
    const int nFirst = HttpConnect(m_strWhere);
    // Waiting for the first to be counted before the second connects fixes which of them is the
    // oldest.
    ASSERT_TRUE(SpinUntil([&] { return m_pServer->ClientCount() == 1; }, kWaitMs));
    const int nSecond = HttpConnect(m_strWhere);
    ASSERT_TRUE(SpinUntil([&] { return m_pServer->ClientCount() == 2; }, kWaitMs));
    // A third connection for two places: it can be served only if one of the silent ones is
    // dropped.
    auto answer = Exchange("GET /x HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(answer.has_value()) << "a newcomer kept out while two clients held the places";
    EXPECT_EQ(answer->m_nStatus, 200);
    auto closed = RunWhileSpinning(
        [nFirst] {
            pollfd waiting{nFirst, POLLIN, 0};
            char byte;
            return ::poll(&waiting, 1, kWaitMs) == 1 && ::recv(nFirst, &byte, 1, 0) == 0;
        },
        2 * kWaitMs);
    EXPECT_EQ(closed, std::optional<bool>(true)) << "the oldest did not give way";
    // The first was dropped and the newcomer's connection ended with its answer, which leaves the
    // second.
    EXPECT_EQ(m_pServer->ClientCount(), 1u) << "the second one keeps its place";
    ::close(nFirst);
    ::close(nSecond);
}

// Past its pace a request waits for its turn (here: one in a thousand seconds), and an unpaced
// path is answered all the same.
TEST_F(CAdminServerTest, PastThePaceARequestWaitsAndAnUnpacedOneIsAnsweredAtOnce)
{
    AdminLimits limits;
    // With a burst of 1 the first /x uses up the saved turn, and the next is about 1 / 0.001 =
    // 1000 seconds away, far beyond the waits here.
    limits.m_dPacedPerSecond = 0.001;
    limits.m_dPacedBurst = 1;
    Start(limits, {"/u"});
    auto first = Exchange("GET /x HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->m_nStatus, 200);

    const int nWaiting = HttpConnect(m_strWhere);
    ASSERT_GE(nWaiting, 0);
    const std::string strRequest = "GET /x HTTP/1.1\r\n\r\n";
    // Sent by hand and not through Exchange, which would block waiting for an answer that isn't
    // due during the test.
    ASSERT_EQ(::send(nWaiting, strRequest.data(), strRequest.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(strRequest.size()));
    ASSERT_TRUE(SpinUntil([&] { return m_pServer->ClientCount() == 1; }, kWaitMs));
    auto unpaced = Exchange("GET /u HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(unpaced.has_value()) << "held back behind a paced request";
    EXPECT_EQ(unpaced->m_nStatus, 200);
    // One "/x" only: the waiting request has not reached the handler, while the later "/u" has.
    EXPECT_EQ(m_paths, (std::vector<std::string>{"/x", "/u"})) << "the second /x was answered past its pace";
    ::close(nWaiting);
}

// Past the head's deadline a client is told so (408), within the whole exchange's.
TEST_F(CAdminServerTest, ARequestNotCompleteInTimeIsAnswered408)
{
    AdminLimits limits;
    limits.m_nHeadDeadlineMs = 200;
    Start(limits);
    const int nFd = HttpConnect(m_strWhere);
    ASSERT_GE(nFd, 0);
    // The request line is complete but the blank line that ends the headers never comes, so the
    // parser keeps asking for more.
    const std::string strPart = "GET /x HTTP/1.1\r\n";
    ASSERT_EQ(::send(nFd, strPart.data(), strPart.size(), MSG_NOSIGNAL), static_cast<ssize_t>(strPart.size()));
    auto raw = RunWhileSpinning(
        [nFd] {
            std::string strRaw;
            char buffer[512];
            pollfd waiting{nFd, POLLIN, 0};
            // Reads until the server closes, because the answer may arrive in several pieces; each
            // poll has its own time limit.
            while (::poll(&waiting, 1, kWaitMs) == 1) {
                const ssize_t nRead = ::recv(nFd, buffer, sizeof buffer, 0);
                if (nRead <= 0)
                    break;
                strRaw.append(buffer, static_cast<size_t>(nRead));
            }
            return strRaw;
        },
        2 * kWaitMs);
    ::close(nFd);
    ASSERT_TRUE(raw.has_value());
    const auto answer = ParseHttpAnswer(*raw);
    ASSERT_TRUE(answer.has_value()) << *raw;
    EXPECT_EQ(answer->m_nStatus, 408);
    // The 408 comes from the server itself, without asking the handler.
    EXPECT_TRUE(m_paths.empty());
}

TEST_F(CAdminServerTest, AUnixSocketIsOwnerOnlyAndReplacesOnlyAStaleSocket)
{
    CTempDir dir;
    const std::string strPath = dir.File("admin.sock");
    CAdminServer server([](const std::string&) { return AdminResponse{200, "text/plain", "hi"}; });
    std::string strError;
    ASSERT_TRUE(server.Listen("unix:" + strPath, strError)) << strError;
    // lstat doesn't follow a symbolic link, so the path itself must be the socket.
    struct stat status {};
    ASSERT_EQ(::lstat(strPath.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // The mask keeps the permission bits and drops the file type; 0600 is read and write for the
    // owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    auto answer = RunWhileSpinning([&] { return HttpGet("unix:" + strPath, "/", kWaitMs); }, 2 * kWaitMs);
    // Two optionals are checked: the outer for the client finishing in time, the inner for its
    // having got an answer.
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->m_strBody, "hi");

    // Still answered on: refused, and the first one keeps its socket, also when the second goes.
    {
        // Its scope ends before the next request, so that request also shows that destroying a
        // refused server doesn't remove the first one's socket.
        CAdminServer second([](const std::string&) { return AdminResponse{}; });
        EXPECT_FALSE(second.Listen("unix:" + strPath, strError));
        EXPECT_EQ(strError, "another process serves " + strPath);
    }
    answer = RunWhileSpinning([&] { return HttpGet("unix:" + strPath, "/", kWaitMs); }, 2 * kWaitMs);
    ASSERT_TRUE(answer && *answer) << "the live socket was taken";
    EXPECT_EQ((*answer)->m_strBody, "hi");

    // Left behind (as by a run that was killed: bound, never unlinked, no one listening): taken over.
    const std::string strStale = dir.File("stale.sock");
    {
        // Binding creates the socket file and closing the descriptor doesn't unlink it, so the
        // path remains with nobody behind it.
        const int nFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un local{};
        local.sun_family = AF_UNIX;
        std::snprintf(local.sun_path, sizeof local.sun_path, "%s", strStale.c_str());
        ASSERT_EQ(::bind(nFd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        ::close(nFd);
    }
    CAdminServer third([](const std::string&) { return AdminResponse{200, "text/plain", "third"}; });
    EXPECT_TRUE(third.Listen("unix:" + strStale, strError)) << strError;

    // Not a socket: left alone.
    const std::string strFile = dir.File("plain");
    // The content is compared afterwards, since a file removed and recreated would still exist
    // under the same name.
    ASSERT_TRUE(WriteTextFile(strFile, "keep me"));
    CAdminServer fourth([](const std::string&) { return AdminResponse{}; });
    EXPECT_FALSE(fourth.Listen("unix:" + strFile, strError));
    EXPECT_EQ(ReadTextFile(strFile), "keep me");
}

// The refused forms lack a port or a path, use a host name instead of a numeric address, leave a
// bracket open, or give a port that isn't a number up to 65535: 65536 is one too high and "8x" has
// a trailing letter.
TEST(AdminServerAddressTest, AddressesThatAreNotOnesAreRefused)
{
    for (const char* pszWhere :
         {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "example.org:80", "[::1:80", "unix:", "127.0.0.1:8x"}) {
        CAdminServer server([](const std::string&) { return AdminResponse{}; });
        // Fresh for each address, so a non-empty text must come from this refusal.
        std::string strError;
        EXPECT_FALSE(server.Listen(pszWhere, strError)) << pszWhere;
        EXPECT_FALSE(strError.empty()) << pszWhere;
    }
    CAdminServer server([](const std::string&) { return AdminResponse{}; });
    std::string strError;
    // The brackets separate the colons of an IPv6 address from the one before the port; port 0 is
    // accepted here and Port() gives the number actually bound.
    EXPECT_TRUE(server.Listen("[::1]:0", strError)) << strError;
    EXPECT_NE(server.Port(), 0);
}

} // namespace
