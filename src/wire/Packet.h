#pragma once
// The in-memory form of one wire message. One record class carries all ten kinds; the kind byte
// says which members are meaningful.

#include "Frame.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

enum PacketKind : uint8_t {
    PK_DIGEST = 1,          // built by the relay only to compute a digest; never sent
    PK_VIEWER_LEFT = 2,     // relay to a server
    PK_WELCOME = 3,         // relay to a peer it has just accepted
    PK_EVENTS = 4,          // a viewer, for a named server
    PK_SERVER_TEXT = 5,     // a server, for its viewers
    PK_LOGIN = 6,           // any peer, to the relay
    PK_SERVER_DATA = 7,     // a server, for its viewers
    PK_SERVER_LIST = 8,     // relay to a viewer
    PK_CONTROL = 9,         // any peer; inspected by the relay
    PK_SERVER_BUFFERS = 10, // a server, for its viewers
};

inline constexpr bool IsKnownKind(uint8_t nKind)
{
    return nKind >= PK_DIGEST && nKind <= PK_SERVER_BUFFERS;
}

// One event of a PK_EVENTS batch. Everything but dwStamp travels, 28 bytes an event.
struct PacketEvent {
    uint32_t dwStamp = 0; // receiver's clock when decoded, ms since the process started
    uint32_t dwE1 = 0;
    uint16_t wE2 = 0;
    uint32_t dwE3 = 0;
    uint32_t dwE4 = 0;
    uint32_t dwE5 = 0;
    std::array<uint8_t, 8> qwE6{};
    uint16_t wE7 = 0;

    bool operator==(const PacketEvent&) const = default;
};

// Tags that pick the constructors that take one text.
struct DigestOfText {};
struct ViewerLeftNamed {};

class CPacket {
public:
    CPacket();                                                  // the empty record
    CPacket(DigestOfText, std::string_view strText);            // PK_DIGEST of the text
    CPacket(ViewerLeftNamed, std::string_view strViewer);       // PK_VIEWER_LEFT, code 0
    CPacket(uint32_t nConnectionLow, uint32_t nConnectionHigh); // PK_WELCOME
    explicit CPacket(const std::vector<std::string>& names);    // PK_SERVER_LIST

    // Copies and moves are the compiler's: no member refers to another member of the record, so
    // every copy carries its own bytes (see m_pData).

    // The data bytes of kind 7 (m_nDataLen of them) or kind 9 (m_wDataLen): the record's own m_data,
    // or the bytes m_pData points at where a sender set it.
    const uint8_t* DataBytes() const { return m_pData != nullptr ? m_pData : m_data.data(); }

    uint8_t m_nKind = 0;
    std::string m_strDigest;           // 1, 6
    uint16_t m_wCode = 0;              // 2
    std::string m_strText;             // 2
    uint64_t m_nConnection = 0;        // 3
    std::vector<PacketEvent> m_events; // 4
    std::string m_strInfo;             // 5, 7
    std::string m_strName;             // 4, 6
    int32_t m_nRole = 0;               // 6: 0 server, anything else viewer
    std::string m_strServer;           // 5, 7, 10
    std::array<uint8_t, 16> m_block{}; // 5, 7
    uint32_t m_dwExtra = 0;            // 7, on the wire only when m_dwFlag is 0
    uint32_t m_nDataLen = 0;           // 7
    uint32_t m_dwA = 0;                // 7
    uint32_t m_dwB = 0;                // 7
    uint32_t m_dwC = 0;                // 7
    uint32_t m_dwFlag = 0;             // 7
    uint32_t m_dwD = 0;                // 7
    // 7, 9: a view of data bytes kept outside the record, set only by a sender that does not copy
    // them into m_data; it must outlive the record and its copies. Null (decoding, every builder)
    // means the data bytes are m_data.
    const uint8_t* m_pData = nullptr;
    std::vector<uint8_t> m_data;                                                   // 7, 9: owns the data bytes
    std::string m_strTail;                                                         // 7
    std::vector<std::string> m_names;                                              // 8
    uint16_t m_wDataLen = 0;                                                       // 9
    uint32_t m_dwHdr1 = 0, m_dwHdr2 = 0, m_dwHdr3 = 0, m_dwHdr4 = 0, m_dwHdr5 = 0; // 10
    uint16_t m_wHdr1 = 0, m_wHdr2 = 0, m_wHdr3 = 0, m_wHdr4 = 0;                   // 10
    std::vector<uint8_t> m_buf1;                                                   // 10
    uint32_t m_dwAfter1 = 0;                                                       // 10
    std::vector<uint8_t> m_buf2;                                                   // 10
    uint32_t m_dwAfter2 = 0;                                                       // 10

    // Set by decoding when the body ended inside a counted run of bytes (the data of kind 7, the
    // payload of kind 9, a buffer of kind 10): the run holds only the bytes that arrived, shorter
    // than its count, and the record cannot travel (encoding it fails). What a count claims is
    // never filled in.
    bool m_bTruncated = false;

    // Set by a routing decode that passed over the runs only forwarded (the data of kind 7, the
    // buffers of kind 10): they are empty here, and the record travels only as m_sourceFrame
    // (encoding it again fails).
    bool m_bRunsSkipped = false;

    // The frame this record was decoded from, kept only when encoding the record again gives the
    // very same bytes. Sending the record then sends this frame as it came. Code that changes a
    // decoded record must reset it.
    SharedFrame m_sourceFrame;
};
