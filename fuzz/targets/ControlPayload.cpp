// The reader of a PK_CONTROL payload, on arbitrary payloads: it reads nothing past the end (the
// sanitizers watch), and it agrees with a plain reading that pads the payload with zeros first: a
// field beyond the end is 0, a text the payload holds in part keeps the bytes present, a text
// ends at a NUL.

#include "FuzzSupport.h"

#include "relay/ControlPayload.h"

#include <string>
#include <vector>

namespace {

struct Reference {
    uint16_t wKind = 0;
    std::string strServer;
    std::string strViewer;
};

// The payload read as if padded with zeros for ever, at fixed offsets.
Reference ReadPadded(std::span<const uint8_t> payload)
{
    auto byte = [&](size_t n) -> uint8_t { return n < payload.size() ? payload[n] : 0; };
    auto u16 = [&](size_t n) { return static_cast<uint16_t>(byte(n) | byte(n + 1) << 8); };
    auto text = [&](size_t nOffset, size_t nLength) {
        std::string str;
        for (size_t i = nOffset; i < nOffset + nLength && byte(i) != 0; ++i)
            str.push_back(static_cast<char>(byte(i)));
        return str;
    };
    Reference ref;
    ref.wKind = u16(4);
    const size_t nServer = u16(6);
    ref.strServer = text(8, nServer);
    const size_t nViewer = u16(8 + nServer);
    ref.strViewer = text(10 + nServer, nViewer);
    return ref;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    // The payload in a buffer of its own size, so a read past its end is caught.
    const std::vector<uint8_t> payload(pData, pData + nSize);
    const ControlPayload fields = ReadControlPayload(payload);
    const Reference ref = ReadPadded(payload);
    FUZZ_CHECK(fields.m_wKind == ref.wKind);
    FUZZ_CHECK(fields.m_strServer == ref.strServer);
    FUZZ_CHECK(fields.m_strViewer == ref.strViewer);
    // Nothing comes out that the payload did not hold.
    FUZZ_CHECK(fields.m_strServer.size() + fields.m_strViewer.size() <= payload.size());
    return 0;
}
