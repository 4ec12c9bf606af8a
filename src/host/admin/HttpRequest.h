#pragma once
// The request half of the admin endpoint's HTTP/1.1: only a request line and headers are read
// (the endpoint serves GET and HEAD, which carry no body), and never more than a fixed number of
// bytes, whatever the client sends.

#include <cstddef>
#include <string>
#include <string_view>

class CHttpRequest {
public:
    enum class State { NeedMore, Complete, TooLarge, Malformed };

    explicit CHttpRequest(size_t nMaxBytes) : m_nMaxBytes(nMaxBytes) {}

    // Adds received bytes; returns what is known now. Bytes after the end of the headers are
    // ignored.
    State Feed(std::string_view bytes);
    State GetState() const { return m_state; }
    const std::string& Method() const { return m_strMethod; }
    const std::string& Path() const { return m_strPath; }       // the target without its query
    size_t BytesReceived() const { return m_strBuffer.size(); } // of those kept

private:
    State Parse();

    size_t m_nMaxBytes;
    std::string m_strBuffer;
    State m_state = State::NeedMore;
    std::string m_strMethod;
    std::string m_strPath;
};
