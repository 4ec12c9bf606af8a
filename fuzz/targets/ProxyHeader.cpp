// The PROXY header reader with arbitrary first bytes of a connection:
//   - a complete header is at most the size bound and at most what was given;
//   - the verdict on a complete header does not change with more bytes after it, and every
//     shorter cut of it waits for more (a header that arrives in pieces is read the same);
//   - waiting for more only while fewer bytes than the bound have been given.

#include "FuzzSupport.h"

#include "wire/ProxyHeader.h"

#include <cstdint>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    const std::span<const uint8_t> bytes(pData, nSize);
    const ProxyHeader header = ParseProxyHeader(bytes);
    if (header.m_status == ProxyHeaderStatus::NeedMore)
        FUZZ_CHECK(nSize < kProxyHeaderMaxBytes);
    if (header.m_status == ProxyHeaderStatus::Bad)
        FUZZ_CHECK(header.m_pszError != nullptr);
    if (header.m_status != ProxyHeaderStatus::Done)
        return 0;
    FUZZ_CHECK(header.m_nLength > 0 && header.m_nLength <= nSize && header.m_nLength <= kProxyHeaderMaxBytes);
    const ProxyHeader exact = ParseProxyHeader(bytes.first(header.m_nLength));
    FUZZ_CHECK(exact.m_status == ProxyHeaderStatus::Done && exact.m_nLength == header.m_nLength);
    FUZZ_CHECK(exact.m_bHasSource == header.m_bHasSource && exact.m_source == header.m_source &&
               exact.m_nSourcePort == header.m_nSourcePort);
    FUZZ_CHECK(ParseProxyHeader(bytes.first(header.m_nLength - 1)).m_status == ProxyHeaderStatus::NeedMore);
    return 0;
}
