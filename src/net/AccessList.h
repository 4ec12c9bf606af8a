#pragma once
// Lists of addresses and ranges that decide who may connect: the text of an allow or deny file
// (one IPv4 or IPv6 address or CIDR range a line, "#" starts a comment) and the test of one
// connection's address against it. Pure: no I/O, no Qt, nothing shared, so any thread may test
// against a list while another builds its replacement.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d, what a dual-stack socket
// reports for an IPv4 peer) is the IPv4 address itself, so one entry covers both forms.
struct IpAddress {
    std::array<uint8_t, 16> m_bytes{}; // IPv4 uses the first 4
    bool m_bV4 = true;

    static std::optional<IpAddress> FromText(std::string_view strText);
    // Nothing for a family other than AF_INET and AF_INET6.
    static std::optional<IpAddress> FromSockaddr(const sockaddr* pAddress);
    std::string ToText() const;
    size_t BitCount() const { return m_bV4 ? 32 : 128; }
    bool operator==(const IpAddress&) const = default;
    auto operator<=>(const IpAddress&) const = default;
};

class CAccessList {
public:
    // Reads a list file's text. A line that is not blank, a comment, an address or a range makes
    // the whole text fail: strError then names the line, and nothing is returned (a list read
    // halfway would let in or keep out whom the operator did not mean).
    static std::optional<CAccessList> Parse(std::string_view strText, std::string& strError);

    // One binary search per prefix length in the list: a deny list taken from a feed may hold
    // tens of thousands of ranges, and every connection of a flood is tested against it.
    bool Contains(const IpAddress& address) const;
    size_t RangeCount() const { return m_nRanges; }

private:
    struct Range {
        IpAddress m_base; // host bits cleared
        size_t m_nPrefixBits = 0;
    };
    // The bases of every range of one family and prefix length, sorted.
    struct SameLength {
        bool m_bV4 = true;
        size_t m_nPrefixBits = 0;
        std::vector<IpAddress> m_bases;
    };
    static std::optional<Range> ParseRange(std::string_view strEntry);
    void Index(std::vector<Range> ranges);

    std::vector<SameLength> m_lengths;
    size_t m_nRanges = 0;
};
