/*
 * Gathers a request's bytes up to a limit until a blank line ends the headers, then takes method
 * and path from the first line. Once the state has left NeedMore it is final, and later bytes are
 * ignored.
 */
#include "host/admin/HttpRequest.h"

CHttpRequest::State CHttpRequest::Feed(std::string_view bytes)
{
    if (m_state != State::NeedMore)
        return m_state;
    // Only what fits is kept: the end of the headers must come within the limit.
    const size_t nRoom = m_nMaxBytes - m_strBuffer.size();
    // The end mark may be split between calls: with "\r\n\r" held, going back 3 bytes finds it
    // when "\n" comes.
    const size_t nScanFrom = m_strBuffer.size() < 3 ? 0 : m_strBuffer.size() - 3;
    m_strBuffer.append(bytes.substr(0, nRoom));
    const size_t nEnd = m_strBuffer.find("\r\n\r\n", nScanFrom);
    const size_t nBareEnd = m_strBuffer.find("\n\n", nScanFrom);
    if (nEnd == std::string::npos && nBareEnd == std::string::npos) {
        // Checked only when no end was found, so headers ending exactly at the limit still count
        // as complete.
        if (m_strBuffer.size() >= m_nMaxBytes)
            m_state = State::TooLarge;
        return m_state;
    }
    m_state = Parse();
    return m_state;
}

CHttpRequest::State CHttpRequest::Parse()
{
    const size_t nLineEnd = m_strBuffer.find('\n');
    std::string_view line(m_strBuffer.data(), nLineEnd);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    // METHOD SP target SP HTTP/1.x, nothing else on the line.
    const size_t nFirst = line.find(' ');
    const size_t nSecond = nFirst == std::string_view::npos ? nFirst : line.find(' ', nFirst + 1);
    if (nFirst == 0 || nSecond == std::string_view::npos || line.find(' ', nSecond + 1) != std::string_view::npos)
        return State::Malformed;
    const std::string_view method = line.substr(0, nFirst);
    const std::string_view target = line.substr(nFirst + 1, nSecond - nFirst - 1);
    const std::string_view version = line.substr(nSecond + 1);
    if (target.empty() || target.front() != '/' || (version != "HTTP/1.1" && version != "HTTP/1.0"))
        return State::Malformed;
    for (const char c : method) {
        if (c < 'A' || c > 'Z')
            return State::Malformed;
    }
    m_strMethod = method;
    // "/status?x=1" gives "/status"; without a '?' the whole target is taken.
    m_strPath = target.substr(0, target.find('?'));
    return State::Complete;
}
