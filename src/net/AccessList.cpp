#include "net/AccessList.h"

#include "support/SettingLines.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

IpAddress FromV6Bytes(const uint8_t* pBytes)
{
    IpAddress address;
    if (std::memcmp(pBytes, kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
        std::memcpy(address.m_bytes.data(), pBytes + kMappedPrefix.size(), 4);
        return address;
    }
    address.m_bV4 = false;
    std::memcpy(address.m_bytes.data(), pBytes, 16);
    return address;
}

void ClearHostBits(IpAddress& address, size_t nPrefixBits)
{
    for (size_t nBit = nPrefixBits; nBit < address.BitCount(); ++nBit)
        address.m_bytes[nBit / 8] &= static_cast<uint8_t>(~(0x80u >> (nBit % 8)));
}

} // namespace

std::optional<IpAddress> IpAddress::FromText(std::string_view strText)
{
    // inet_pton wants a terminated string; anything longer than an IPv6 text is no address.
    if (strText.empty() || strText.size() >= INET6_ADDRSTRLEN || strText.find('\0') != std::string_view::npos)
        return std::nullopt;
    // The length check leaves room for the final zero. Embedded zeros were refused because
    // inet_pton would stop at one and ignore the rest.
    char text[INET6_ADDRSTRLEN] = {};
    std::memcpy(text, strText.data(), strText.size());
    IpAddress address;
    if (inet_pton(AF_INET, text, address.m_bytes.data()) == 1)
        return address;
    uint8_t bytes[16];
    if (inet_pton(AF_INET6, text, bytes) == 1)
        return FromV6Bytes(bytes);
    return std::nullopt;
}

std::optional<IpAddress> IpAddress::FromSockaddr(const sockaddr* pAddress)
{
    if (!pAddress)
        return std::nullopt;
    if (pAddress->sa_family == AF_INET) {
        IpAddress address;
        // The socket structure holds the address in network order, so the first byte is the most
        // significant, as ClearHostBits expects.
        std::memcpy(address.m_bytes.data(), &reinterpret_cast<const sockaddr_in*>(pAddress)->sin_addr, 4);
        return address;
    }
    if (pAddress->sa_family == AF_INET6)
        return FromV6Bytes(reinterpret_cast<const sockaddr_in6*>(pAddress)->sin6_addr.s6_addr);
    return std::nullopt;
}

std::string IpAddress::ToText() const
{
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(m_bV4 ? AF_INET : AF_INET6, m_bytes.data(), text, sizeof text))
        return {};
    return text;
}

std::optional<CAccessList::Range> CAccessList::ParseRange(std::string_view strEntry)
{
    const auto nSlash = strEntry.find('/');
    const auto address = IpAddress::FromText(strEntry.substr(0, nSlash));
    if (!address)
        return std::nullopt;
    // Without a slash the range is the single address, 32 or 128 bits long.
    Range range{*address, address->BitCount()};
    if (nSlash != std::string_view::npos) {
        const std::string_view strBits = strEntry.substr(nSlash + 1);
        size_t nBits = 0;
        const auto [pStop, ec] = std::from_chars(strBits.data(), strBits.data() + strBits.size(), nBits);
        // The whole rest must be a number: "/", "/8x", "/-1" and a value too large for size_t are
        // all refused.
        if (strBits.empty() || ec != std::errc() || pStop != strBits.data() + strBits.size())
            return std::nullopt;
        // An IPv4-mapped range is written against 128 bits: ::ffff:10.0.0.0/104 is 10.0.0.0/8.
        const bool bMappedText = address->m_bV4 && strEntry.substr(0, nSlash).find(':') != std::string_view::npos;
        if (bMappedText) {
            // Fewer than 96 bits would reach past the mapped addresses, and the unsigned
            // subtraction below would wrap.
            if (nBits < 96 || nBits > 128)
                return std::nullopt;
            nBits -= 96;
        }
        if (nBits > address->BitCount())
            return std::nullopt;
        range.m_nPrefixBits = nBits;
    }
    // 10.1.2.3/8 means 10.0.0.0/8, as routers read it.
    ClearHostBits(range.m_base, range.m_nPrefixBits);
    return range;
}

// The first bad entry fails the whole text, and strError is written only then. Text without
// entries gives a list that contains nothing, which as an allow list admits nobody.
std::optional<CAccessList> CAccessList::Parse(std::string_view strText, std::string& strError)
{
    std::vector<Range> ranges;
    for (const SettingLine& line : SettingLines(strText)) {
        const auto range = ParseRange(line.m_strText);
        if (!range) {
            strError =
                "line " + std::to_string(line.m_nLine) + ": not an address or range: " + std::string(line.m_strText);
            return std::nullopt;
        }
        ranges.push_back(*range);
    }
    CAccessList list;
    list.Index(std::move(ranges));
    return list;
}

void CAccessList::Index(std::vector<Range> ranges)
{
    // Counted before duplicates are dropped.
    m_nRanges = ranges.size();
    std::map<std::pair<bool, size_t>, std::vector<IpAddress>> byLength;
    for (const Range& range : ranges)
        byLength[{range.m_base.m_bV4, range.m_nPrefixBits}].push_back(range.m_base);
    for (auto& [key, bases] : byLength) {
        std::sort(bases.begin(), bases.end());
        bases.erase(std::unique(bases.begin(), bases.end()), bases.end());
        m_lengths.push_back({key.first, key.second, std::move(bases)});
    }
}

bool CAccessList::Contains(const IpAddress& address) const
{
    for (const SameLength& length : m_lengths) {
        if (length.m_bV4 != address.m_bV4)
            continue;
        IpAddress masked = address;
        ClearHostBits(masked, length.m_nPrefixBits);
        if (std::binary_search(length.m_bases.begin(), length.m_bases.end(), masked))
            return true;
    }
    return false;
}
