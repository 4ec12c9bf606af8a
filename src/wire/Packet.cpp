#include "wire/Packet.h"

#include "wire/Digest.h"

#include <utility>

CPacket::CPacket() = default;

CPacket::CPacket(DigestOfText, std::string_view strText)
    : m_nKind(PK_DIGEST)
{
    CDigest digest;
    digest.HashText(strText);
    digest.AppendHex(m_strDigest);
}

CPacket::CPacket(ViewerLeftNamed, std::string_view strViewer)
    : m_nKind(PK_VIEWER_LEFT), m_wCode(0), m_strText(strViewer)
{
}

CPacket::CPacket(uint32_t nConnectionLow, uint32_t nConnectionHigh)
    : m_nKind(PK_WELCOME), m_nConnection(static_cast<uint64_t>(nConnectionHigh) << 32 | nConnectionLow)
{
}

CPacket::CPacket(const std::vector<std::string>& names)
    : m_nKind(PK_SERVER_LIST), m_names(names)
{
}

CPacket::~CPacket() = default;

// Every member but the data view, copied or moved as From says. One list serves both, so a member
// added to the record cannot be copied and forgotten by the move (or the other way round).
template <class From>
static void AssignMembers(CPacket& to, From&& from)
{
    to.m_nKind = from.m_nKind;
    to.m_strDigest = std::forward<From>(from).m_strDigest;
    to.m_wCode = from.m_wCode;
    to.m_strText = std::forward<From>(from).m_strText;
    to.m_nConnection = from.m_nConnection;
    to.m_events = std::forward<From>(from).m_events;
    to.m_strInfo = std::forward<From>(from).m_strInfo;
    to.m_strName = std::forward<From>(from).m_strName;
    to.m_nRole = from.m_nRole;
    to.m_strServer = std::forward<From>(from).m_strServer;
    to.m_block = from.m_block;
    to.m_dwExtra = from.m_dwExtra;
    to.m_nDataLen = from.m_nDataLen;
    to.m_dwA = from.m_dwA;
    to.m_dwB = from.m_dwB;
    to.m_dwC = from.m_dwC;
    to.m_dwFlag = from.m_dwFlag;
    to.m_dwD = from.m_dwD;
    to.m_data = std::forward<From>(from).m_data;
    to.m_strTail = std::forward<From>(from).m_strTail;
    to.m_names = std::forward<From>(from).m_names;
    to.m_wDataLen = from.m_wDataLen;
    to.m_dwHdr1 = from.m_dwHdr1;
    to.m_dwHdr2 = from.m_dwHdr2;
    to.m_dwHdr3 = from.m_dwHdr3;
    to.m_dwHdr4 = from.m_dwHdr4;
    to.m_dwHdr5 = from.m_dwHdr5;
    to.m_wHdr1 = from.m_wHdr1;
    to.m_wHdr2 = from.m_wHdr2;
    to.m_wHdr3 = from.m_wHdr3;
    to.m_wHdr4 = from.m_wHdr4;
    to.m_buf1 = std::forward<From>(from).m_buf1;
    to.m_dwAfter1 = from.m_dwAfter1;
    to.m_buf2 = std::forward<From>(from).m_buf2;
    to.m_dwAfter2 = from.m_dwAfter2;
    to.m_bTruncated = from.m_bTruncated;
    to.m_sourceFrame = std::forward<From>(from).m_sourceFrame;
}

// Where the data view of a record points into its own m_data, as an offset; -1 when it does not.
static ptrdiff_t OffsetIntoOwnData(const CPacket& packet)
{
    if (packet.m_pData == nullptr || packet.m_data.empty())
        return -1;
    const uint8_t* pBegin = packet.m_data.data();
    // Compared as addresses: a view into some other buffer is no business of this record.
    const auto nView = reinterpret_cast<uintptr_t>(packet.m_pData);
    const auto nBegin = reinterpret_cast<uintptr_t>(pBegin);
    if (nView < nBegin || nView >= nBegin + packet.m_data.size())
        return -1;
    return static_cast<ptrdiff_t>(nView - nBegin);
}

void CPacket::RebindData(const CPacket& other)
{
    const ptrdiff_t nOffset = OffsetIntoOwnData(other);
    m_pData = nOffset < 0 ? other.m_pData : m_data.data() + nOffset;
}

CPacket::CPacket(const CPacket& other)
{
    AssignMembers(*this, other);
    RebindData(other);
}

CPacket::CPacket(CPacket&& other) noexcept
{
    *this = std::move(other);
}

CPacket& CPacket::operator=(const CPacket& other)
{
    if (this != &other) {
        AssignMembers(*this, other);
        RebindData(other);
    }
    return *this;
}

CPacket& CPacket::operator=(CPacket&& other) noexcept
{
    if (this != &other) {
        const ptrdiff_t nOffset = OffsetIntoOwnData(other);
        const uint8_t* pForeignView = other.m_pData;
        AssignMembers(*this, std::move(other));
        m_pData = nOffset < 0 ? pForeignView : m_data.data() + nOffset;
        // The moved-from record no longer owns the bytes its view pointed at.
        if (nOffset >= 0)
            other.m_pData = nullptr;
    }
    return *this;
}
