#include "wire/ProxyHeader.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr size_t kV2PreambleBytes = 16;

ProxyHeader Bad(const char* pszError)
{
    ProxyHeader header;
    header.m_status = ProxyHeaderStatus::Bad;
    header.m_pszError = pszError;
    return header;
}

// Whether the bytes so far agree with the start of the pattern.
bool AgreesWith(std::span<const uint8_t> bytes, std::span<const uint8_t> pattern)
{
    const size_t nCompared = std::min(bytes.size(), pattern.size());
    return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(nCompared), pattern.begin());
}

// A decimal port without sign, leading zeros or anything around it.
bool ParsePort(std::string_view strText, uint16_t& nPort)
{
    if (strText.empty() || strText.size() > 5 || (strText.size() > 1 && strText[0] == '0'))
        return false;
    uint32_t nValue = 0;
    for (const char ch : strText) {
        if (ch < '0' || ch > '9')
            return false;
        nValue = nValue * 10 + static_cast<uint32_t>(ch - '0');
    }
    if (nValue > 65535)
        return false;
    nPort = static_cast<uint16_t>(nValue);
    return true;
}

bool ParseAddress(std::string_view strText, bool bV6, std::array<uint8_t, 16>& address)
{
    // inet_pton wants a terminated string; the field is short (the line is bounded).
    if (strText.empty() || strText.size() >= 46)
        return false;
    const std::string strCopy(strText);
    return inet_pton(bV6 ? AF_INET6 : AF_INET, strCopy.c_str(), address.data()) == 1;
}

// "PROXY TCP4 <src> <dst> <sport> <dport>\r\n", the same with TCP6, or "PROXY UNKNOWN..." with
// anything up to CR LF.
ProxyHeader ParseV1(std::span<const uint8_t> bytes)
{
    const std::span<const uint8_t> prefix(reinterpret_cast<const uint8_t*>(kV1Prefix.data()), kV1Prefix.size());
    if (!AgreesWith(bytes, prefix))
        return Bad("not a PROXY header");
    const size_t nLooked = std::min(bytes.size(), kProxyV1MaxBytes);
    const auto* pBegin = reinterpret_cast<const char*>(bytes.data());
    const std::string_view strSeen(pBegin, nLooked);
    const size_t nNewline = strSeen.find('\n');
    if (nNewline == std::string_view::npos) {
        if (nLooked >= kProxyV1MaxBytes)
            return Bad("PROXY header too long");
        // A stray byte in the part already seen need not wait for the deadline.
        if (strSeen.find_first_of(std::string_view("\0", 1)) != std::string_view::npos)
            return Bad("PROXY header holds a NUL");
        return {};
    }
    if (nNewline == 0 || strSeen[nNewline - 1] != '\r')
        return Bad("PROXY header line does not end with CR LF");
    const std::string_view strLine = strSeen.substr(kV1Prefix.size(), nNewline - 1 - kV1Prefix.size());
    if (strLine.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos)
        return Bad("PROXY header holds a stray CR or NUL");

    ProxyHeader header;
    header.m_status = ProxyHeaderStatus::Done;
    header.m_nLength = nNewline + 1;
    if (strLine == "UNKNOWN" || strLine.starts_with("UNKNOWN "))
        return header;

    std::string_view fields[5];
    std::string_view strRest = strLine;
    for (size_t i = 0; i < 5; ++i) {
        const size_t nSpace = strRest.find(' ');
        if ((i < 4) != (nSpace != std::string_view::npos))
            return Bad("PROXY header does not have five fields");
        fields[i] = strRest.substr(0, nSpace);
        strRest = i < 4 ? strRest.substr(nSpace + 1) : std::string_view();
    }
    if (fields[0] != "TCP4" && fields[0] != "TCP6")
        return Bad("PROXY header names an unknown protocol");
    header.m_bV6 = fields[0] == "TCP6";
    if (!ParseAddress(fields[1], header.m_bV6, header.m_source) ||
        !ParseAddress(fields[2], header.m_bV6, header.m_destination))
        return Bad("PROXY header holds a malformed address");
    if (!ParsePort(fields[3], header.m_nSourcePort) || !ParsePort(fields[4], header.m_nDestinationPort))
        return Bad("PROXY header holds a malformed port");
    header.m_bHasSource = true;
    return header;
}

uint16_t BigEndian16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// The 12-byte signature, version and command, family and protocol, a 16-bit length, then the
// addresses and TLVs. TLVs carry nothing the relay uses and are skipped whole.
ProxyHeader ParseV2(std::span<const uint8_t> bytes)
{
    if (!AgreesWith(bytes, kV2Signature))
        return Bad("not a PROXY header");
    if (bytes.size() < kV2PreambleBytes) {
        // The version and command can be judged before the length arrives.
        if (bytes.size() > 12 && (bytes[12] >> 4) != 2)
            return Bad("PROXY v2 header of an unknown version");
        return {};
    }
    const uint8_t nVersionCommand = bytes[12];
    const uint8_t nFamilyProtocol = bytes[13];
    const size_t nLength = BigEndian16(&bytes[14]);
    if ((nVersionCommand >> 4) != 2)
        return Bad("PROXY v2 header of an unknown version");
    const uint8_t nCommand = nVersionCommand & 0x0F;
    if (nCommand > 1)
        return Bad("PROXY v2 header with an unknown command");
    if (kV2PreambleBytes + nLength > kProxyV2MaxBytes)
        return Bad("PROXY v2 header too long");
    if (bytes.size() < kV2PreambleBytes + nLength)
        return {};

    ProxyHeader header;
    header.m_status = ProxyHeaderStatus::Done;
    header.m_nLength = kV2PreambleBytes + nLength;
    if (nCommand == 0)
        return header; // LOCAL: the balancer speaking for itself; the addresses mean nothing
    const uint8_t nFamily = nFamilyProtocol >> 4;
    const uint8_t nProtocol = nFamilyProtocol & 0x0F;
    if (nFamily == 0)
        return header; // UNSPEC: the balancer does not know; the connection's own address stands
    if (nFamily > 3 || nProtocol > 2)
        return Bad("PROXY v2 header with an unknown family or protocol");
    if (nFamily == 3 || nProtocol != 1)
        return Bad("PROXY v2 header for other than TCP over IPv4 or IPv6");
    const uint8_t* pAddresses = bytes.data() + kV2PreambleBytes;
    header.m_bV6 = nFamily == 2;
    const size_t nAddressBytes = header.m_bV6 ? 16 : 4;
    if (nLength < 2 * nAddressBytes + 4)
        return Bad("PROXY v2 header too short for its addresses");
    std::memcpy(header.m_source.data(), pAddresses, nAddressBytes);
    std::memcpy(header.m_destination.data(), pAddresses + nAddressBytes, nAddressBytes);
    header.m_nSourcePort = BigEndian16(pAddresses + 2 * nAddressBytes);
    header.m_nDestinationPort = BigEndian16(pAddresses + 2 * nAddressBytes + 2);
    header.m_bHasSource = true;
    return header;
}

} // namespace

ProxyHeader ParseProxyHeader(std::span<const uint8_t> bytes)
{
    if (bytes.empty())
        return {};
    if (bytes[0] == kV2Signature[0])
        return ParseV2(bytes);
    return ParseV1(bytes);
}
