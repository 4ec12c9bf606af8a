#pragma once
// Helpers the wire tests share: bodies built field by field, a capture of the debug trace, a
// readable description of a record and the frame of a plain body.

#include "wire/Cipher.h"
#include "wire/Codec.h"
#include "wire/DebugTrace.h"
#include "wire/Packet.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A body written field by field, little-endian. Finish() stores the real length in the first four
// bytes unless a length was forced.
class CBodyBuilder {
public:
    explicit CBodyBuilder(uint8_t nKind) { U32(0).U8(nKind); }

    CBodyBuilder& U8(uint8_t n) { return Number(n, 1); }
    CBodyBuilder& U16(uint16_t n) { return Number(n, 2); }
    CBodyBuilder& U32(uint32_t n) { return Number(n, 4); }
    CBodyBuilder& U64(uint64_t n) { return Number(n, 8); }
    CBodyBuilder& Raw(const Bytes& bytes)
    {
        m_body.insert(m_body.end(), bytes.begin(), bytes.end());
        return *this;
    }
    CBodyBuilder& Raw(std::string_view str)
    {
        m_body.insert(m_body.end(), str.begin(), str.end());
        return *this;
    }
    CBodyBuilder& Fill(size_t nBytes, uint8_t nValue)
    {
        m_body.insert(m_body.end(), nBytes, nValue);
        return *this;
    }
    CBodyBuilder& Text(std::string_view str) { return U32(static_cast<uint32_t>(str.size())).Raw(str); }
    CBodyBuilder& Bytes16(const Bytes& bytes) { return U16(static_cast<uint16_t>(bytes.size())).Raw(bytes); }
    CBodyBuilder& ForceLength(uint32_t nLength)
    {
        m_bForced = true;
        m_nForced = nLength;
        return *this;
    }

    Bytes Finish() const
    {
        Bytes body = m_body;
        const uint32_t nLength = m_bForced ? m_nForced : static_cast<uint32_t>(body.size());
        for (size_t i = 0; i < 4; ++i)
            body[i] = static_cast<uint8_t>(nLength >> (8 * i));
        return body;
    }

private:
    CBodyBuilder& Number(uint64_t n, size_t nWidth)
    {
        for (size_t i = 0; i < nWidth; ++i)
            m_body.push_back(static_cast<uint8_t>(n >> (8 * i)));
        return *this;
    }

    Bytes m_body;
    bool m_bForced = false;
    uint32_t m_nForced = 0;
};

// Collects what the debug trace writes while it lives. The codec writes a line for every failure
// meanwhile (no interval between its lines), so each failure can be counted.
class CTraceCapture {
public:
    CTraceCapture()
    {
        m_previous = SetDebugTraceSink([this](std::string_view str) { m_lines.emplace_back(str); });
        SetCodecTraceInterval(std::chrono::milliseconds(0));
    }
    ~CTraceCapture()
    {
        SetCodecTraceInterval(kCodecTraceInterval);
        SetDebugTraceSink(std::move(m_previous));
    }
    CTraceCapture(const CTraceCapture&) = delete;
    CTraceCapture& operator=(const CTraceCapture&) = delete;

    const std::vector<std::string>& Lines() const { return m_lines; }
    size_t FailureLines() const
    {
        size_t n = 0;
        for (const std::string& str : m_lines)
            n += str == kCodecFailureLine ? 1 : 0;
        return n;
    }

private:
    DebugTraceSink m_previous;
    std::vector<std::string> m_lines;
};

// Every member of the record that travels, plus the data behind its view, as text: equal
// descriptions mean equal records as far as the wire is concerned (dwStamp is left out).
std::string DescribeRecord(const CPacket& packet);

// The frame of a plain body: cipher length prefix, then the body enciphered with cipher.
SharedFrame FrameOfBody(const Bytes& body, CCipher& cipher = WireCipher());

// The same bytes as frame, in pieces cut at the given offsets (ascending, inside the frame), as a
// frame received in chunks holds them.
SharedFrame ChainOf(const Frame& frame, const std::vector<size_t>& cuts);

// A record decoded from a plain body through the frame path.
CPacket DecodeBodyAsFrame(const Bytes& body, uint32_t nMaxBodyBytes = kDefaultMaxFrameBytes);

// Hex text of bytes, "0d 00 03", for readable failures.
std::string Hex(const Bytes& bytes);

// One record of every kind, with every member that travels set, plus the variants whose encoding
// takes another path (m_dwFlag non-zero, empty data and buffers, bytes above 127, longest buffers).
struct SampleRecord {
    std::string strName;
    CPacket packet;
};
std::vector<SampleRecord> SampleRecords();
