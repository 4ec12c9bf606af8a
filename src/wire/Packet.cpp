/*
 * Builds records of four kinds, setting the kind byte and the members it makes meaningful; the
 * others keep their defaults.
 */
#include "wire/Packet.h"

#include "wire/Digest.h"

CPacket::CPacket() = default;

CPacket::CPacket(DigestOfText, std::string_view strText) : m_nKind(PK_DIGEST)
{
    CDigest digest;
    digest.HashText(strText);
    digest.AppendHex(m_strDigest);
}

CPacket::CPacket(ViewerLeftNamed, std::string_view strViewer)
    : m_nKind(PK_VIEWER_LEFT),
      m_wCode(0),
      m_strText(strViewer)
{
}

// The high half is widened before the shift: low 2 and high 1 give 0x100000002.
CPacket::CPacket(uint32_t nConnectionLow, uint32_t nConnectionHigh)
    : m_nKind(PK_WELCOME),
      m_nConnection(static_cast<uint64_t>(nConnectionHigh) << 32 | nConnectionLow)
{
}

CPacket::CPacket(const std::vector<std::string>& names) : m_nKind(PK_SERVER_LIST), m_names(names)
{
}
