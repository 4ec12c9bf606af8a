/*
 * A test request goes out over a fresh stream socket, TCP on loopback or a Unix socket, and the
 * answer is gathered until the server closes the connection. HttpGet builds the request text and
 * hands it to HttpExchange, which connects, sends, collects and then parses. The end of the
 * connection is the only end of an answer: Content-Length is not looked at, so a server that keeps
 * the connection open gives no answer.
 */
#include "HttpProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

int HttpConnect(const std::string& strWhere)
{
    if (strWhere.rfind("unix:", 0) == 0) {
        const std::string strPath = strWhere.substr(5);
        sockaddr_un address{};
        // The path needs room for its terminating zero, so a length equal to the array is already
        // too long.
        if (strPath.size() >= sizeof address.sun_path)
            return -1;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, strPath.c_str(), strPath.size() + 1);
        const int nFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (nFd >= 0 && ::connect(nFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return nFd;
        if (nFd >= 0)
            ::close(nFd);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(strWhere)));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    const int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nFd >= 0 && ::connect(nFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return nFd;
    if (nFd >= 0)
        ::close(nFd);
    return -1;
}

std::optional<HttpAnswer> ParseHttpAnswer(const std::string& strRaw)
{
    const size_t nHeadEnd = strRaw.find("\r\n\r\n");
    // Twelve is the nine characters of the version and its space plus three status digits.
    if (strRaw.rfind("HTTP/1.1 ", 0) != 0 || nHeadEnd == std::string::npos || strRaw.size() < 12)
        return std::nullopt;
    HttpAnswer answer;
    answer.m_nStatus = std::atoi(strRaw.c_str() + 9);
    // The headers include the status line and keep the line end of the last header; the body
    // starts after the blank line, four characters on.
    answer.m_strHeaders = strRaw.substr(0, nHeadEnd + 2);
    answer.m_strBody = strRaw.substr(nHeadEnd + 4);
    return answer;
}

std::optional<HttpAnswer> HttpExchange(const std::string& strWhere, const std::string& strRequest, int nTimeoutMs)
{
    const int nFd = HttpConnect(strWhere);
    if (nFd < 0)
        return std::nullopt;
    if (::send(nFd, strRequest.data(), strRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(strRequest.size())) {
        ::close(nFd);
        return std::nullopt;
    }
    // One deadline covers the whole answer, so a server that trickles bytes cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    std::string strRaw;
    for (;;) {
        const auto nLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd waiting{nFd, POLLIN, 0};
        if (nLeft <= 0 || ::poll(&waiting, 1, static_cast<int>(nLeft)) <= 0)
            break;
        char buffer[65536];
        const ssize_t nRead = ::recv(nFd, buffer, sizeof buffer, 0);
        // A read error ends the answer just as a close does, and what has arrived is parsed.
        if (nRead <= 0) {
            ::close(nFd);
            return ParseHttpAnswer(strRaw);
        }
        strRaw.append(buffer, static_cast<size_t>(nRead));
    }
    ::close(nFd);
    return std::nullopt; // the server did not finish in time
}

std::optional<HttpAnswer> HttpGet(const std::string& strWhere, const std::string& strPath, int nTimeoutMs)
{
    return HttpExchange(strWhere, "GET " + strPath + " HTTP/1.1\r\nHost: relay\r\nUser-Agent: test\r\n\r\n",
                        nTimeoutMs);
}
