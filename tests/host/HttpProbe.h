#pragma once
// A plain HTTP client for the admin endpoint's tests: sends the request bytes as given, reads
// until the server closes, with every wait bounded. Blocking, from the calling thread, so a test
// that serves the endpoint on its own loop must spin it meanwhile (see the server tests).

#include <cstdint>
#include <optional>
#include <string>

struct HttpAnswer {
    int m_nStatus = 0;
    std::string m_strHeaders;
    std::string m_strBody;
};

// strWhere: a TCP port on 127.0.0.1 as decimal text, or "unix:PATH".
std::optional<HttpAnswer> HttpExchange(const std::string& strWhere, const std::string& strRequest, int nTimeoutMs);
std::optional<HttpAnswer> HttpGet(const std::string& strWhere, const std::string& strPath, int nTimeoutMs);
// Splits a raw answer; nothing when it is not HTTP/1.1 with a status.
std::optional<HttpAnswer> ParseHttpAnswer(const std::string& strRaw);
// Opens a connection and returns its descriptor (-1 on failure); the caller closes it.
int HttpConnect(const std::string& strWhere);
