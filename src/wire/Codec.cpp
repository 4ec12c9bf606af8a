#include "wire/Codec.h"

#include "wire/DebugTrace.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>

static std::mutex& CodecTraceMutex()
{
    static std::mutex mutex;
    return mutex;
}

static CTraceLimiter& CodecTraceLimiter()
{
    static CTraceLimiter limiter(kCodecTraceInterval);
    return limiter;
}

static void WriteCodecLine(uint64_t nRepeats)
{
    if (nRepeats <= 1) {
        DebugTrace("%s", kCodecFailureLine);
        return;
    }
    const std::string_view strLine(kCodecFailureLine);
    const std::string_view strText = strLine.substr(0, strLine.size() - 1); // without its newline
    DebugTrace("%.*s (%llu times since the last line)\n", static_cast<int>(strText.size()), strText.data(),
               static_cast<unsigned long long>(nRepeats));
}

void TraceCodecFailure() noexcept
{
    try {
        uint64_t nRepeats = 0;
        {
            std::lock_guard lock(CodecTraceMutex());
            if (!CodecTraceLimiter().Admit(std::chrono::steady_clock::now(), nRepeats))
                return;
        }
        WriteCodecLine(nRepeats);
    } catch (...) {
        // Nothing more can be said when even the trace fails.
    }
}

void SetCodecTraceInterval(std::chrono::milliseconds interval)
{
    std::lock_guard lock(CodecTraceMutex());
    CodecTraceLimiter().SetInterval(interval);
}

void FlushCodecTrace() noexcept
{
    try {
        uint64_t nHeldBack = 0;
        {
            std::lock_guard lock(CodecTraceMutex());
            nHeldBack = CodecTraceLimiter().TakeHeldBack();
        }
        if (nHeldBack != 0)
            WriteCodecLine(nHeldBack);
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------
// Encoding. The body is written in two passes over the same field list: one that only counts, so
// that the frame is allocated once at its final size, and one that writes.

class CBodySize {
public:
    void Put(const void*, size_t nBytes) { m_nBytes += nBytes; }
    uint64_t Bytes() const { return m_nBytes; }

private:
    uint64_t m_nBytes = 0;
};

class CBodyWriter {
public:
    explicit CBodyWriter(uint8_t* pOut) : m_pOut(pOut) {}
    void Put(const void* pBytes, size_t nBytes)
    {
        // A zero count may come with a null view (memcpy must not see it).
        if (nBytes == 0)
            return;
        std::memcpy(m_pOut, pBytes, nBytes);
        m_pOut += nBytes;
    }

private:
    uint8_t* m_pOut;
};

static void StoreU32(uint8_t* pOut, uint32_t nValue)
{
    for (size_t i = 0; i < 4; ++i)
        pOut[i] = static_cast<uint8_t>(nValue >> (8 * i));
}

static uint32_t LoadU32(const uint8_t* pIn)
{
    uint32_t nValue = 0;
    for (size_t i = 0; i < 4; ++i)
        nValue |= static_cast<uint32_t>(pIn[i]) << (8 * i);
    return nValue;
}

template <class TValue, class TOut> static void PutNumber(TOut& out, TValue nValue)
{
    uint8_t bytes[sizeof(TValue)];
    for (size_t i = 0; i < sizeof(TValue); ++i)
        bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(nValue) >> (8 * i));
    out.Put(bytes, sizeof bytes);
}

template <class TOut> static void PutText(TOut& out, const std::string& str)
{
    // Over-long texts are caught by the body size check before anything is written.
    PutNumber<uint32_t>(out, static_cast<uint32_t>(str.size()));
    out.Put(str.data(), str.size());
}

template <class TOut> static void PutBytes16(TOut& out, const std::vector<uint8_t>& bytes)
{
    PutNumber<uint16_t>(out, static_cast<uint16_t>(bytes.size()));
    out.Put(bytes.data(), bytes.size());
}

template <class TOut> static void WriteBody(const CPacket& packet, TOut& out)
{
    PutNumber<uint32_t>(out, 0); // the body length, stored once the length is known
    PutNumber<uint8_t>(out, packet.m_nKind);
    switch (packet.m_nKind) {
    case PK_DIGEST:
        PutText(out, packet.m_strDigest);
        break;
    case PK_VIEWER_LEFT:
        PutNumber<uint16_t>(out, packet.m_wCode);
        PutText(out, packet.m_strText);
        break;
    case PK_WELCOME:
        PutNumber<uint64_t>(out, packet.m_nConnection);
        break;
    case PK_EVENTS:
        PutNumber<uint32_t>(out, static_cast<uint32_t>(packet.m_events.size()));
        for (const PacketEvent& event : packet.m_events) {
            PutNumber<uint32_t>(out, event.dwE1);
            PutNumber<uint16_t>(out, event.wE2);
            PutNumber<uint32_t>(out, event.dwE3);
            PutNumber<uint32_t>(out, event.dwE4);
            PutNumber<uint32_t>(out, event.dwE5);
            out.Put(event.qwE6.data(), event.qwE6.size());
            PutNumber<uint16_t>(out, event.wE7);
        }
        PutText(out, packet.m_strName);
        break;
    case PK_SERVER_TEXT:
        PutText(out, packet.m_strInfo);
        out.Put(packet.m_block.data(), packet.m_block.size());
        PutText(out, packet.m_strServer);
        break;
    case PK_LOGIN:
        PutText(out, packet.m_strDigest);
        PutText(out, packet.m_strName);
        PutNumber<uint32_t>(out, static_cast<uint32_t>(packet.m_nRole));
        break;
    case PK_SERVER_DATA:
        // The wire order of the five numbers is B, D, A, C, Flag.
        PutNumber<uint32_t>(out, packet.m_dwB);
        PutNumber<uint32_t>(out, packet.m_dwD);
        PutNumber<uint32_t>(out, packet.m_dwA);
        PutNumber<uint32_t>(out, packet.m_dwC);
        PutNumber<uint32_t>(out, packet.m_dwFlag);
        out.Put(packet.m_block.data(), packet.m_block.size());
        if (packet.m_dwFlag == 0)
            PutNumber<uint32_t>(out, packet.m_dwExtra);
        PutNumber<uint32_t>(out, packet.m_nDataLen);
        out.Put(packet.DataBytes(), packet.m_nDataLen);
        PutText(out, packet.m_strServer);
        PutText(out, packet.m_strInfo);
        PutText(out, packet.m_strTail);
        break;
    case PK_SERVER_LIST:
        PutNumber<uint32_t>(out, static_cast<uint32_t>(packet.m_names.size()));
        for (const std::string& strName : packet.m_names)
            PutText(out, strName);
        break;
    case PK_CONTROL:
        PutNumber<uint16_t>(out, packet.m_wDataLen);
        out.Put(packet.DataBytes(), packet.m_wDataLen);
        break;
    case PK_SERVER_BUFFERS:
        PutNumber<uint32_t>(out, packet.m_dwHdr1);
        PutNumber<uint32_t>(out, packet.m_dwHdr2);
        PutNumber<uint32_t>(out, packet.m_dwHdr3);
        PutNumber<uint32_t>(out, packet.m_dwHdr4);
        PutNumber<uint32_t>(out, packet.m_dwHdr5);
        PutNumber<uint16_t>(out, packet.m_wHdr1);
        PutNumber<uint16_t>(out, packet.m_wHdr2);
        PutNumber<uint16_t>(out, packet.m_wHdr3);
        PutNumber<uint16_t>(out, packet.m_wHdr4);
        PutBytes16(out, packet.m_buf1);
        PutNumber<uint32_t>(out, packet.m_dwAfter1);
        PutBytes16(out, packet.m_buf2);
        PutNumber<uint32_t>(out, packet.m_dwAfter2);
        PutText(out, packet.m_strServer);
        break;
    default:
        break;
    }
}

// nCount data bytes that can be read: m_data holds them, or an outside view does (inside m_data,
// when it points there).
static bool IsViewReadable(const CPacket& packet, size_t nCount)
{
    if (nCount == 0)
        return true;
    if (packet.m_pData == nullptr)
        return nCount <= packet.m_data.size();
    if (packet.m_data.empty())
        return true; // a view into the sender's own buffer; its length is the sender's promise
    const auto nView = reinterpret_cast<uintptr_t>(packet.m_pData);
    const auto nBegin = reinterpret_cast<uintptr_t>(packet.m_data.data());
    const auto nEnd = nBegin + packet.m_data.size();
    if (nView < nBegin || nView >= nEnd)
        return true;
    return nCount <= nEnd - nView;
}

// What a record can put on the wire, and its body size; false for a record that cannot travel.
static bool SizeBody(const CPacket& packet, size_t& nBodyBytes)
{
    if (!IsKnownKind(packet.m_nKind) || packet.m_bTruncated || packet.m_bRunsSkipped)
        return false;
    if (packet.m_nKind == PK_SERVER_DATA && !IsViewReadable(packet, packet.m_nDataLen))
        return false;
    if (packet.m_nKind == PK_CONTROL && !IsViewReadable(packet, packet.m_wDataLen))
        return false;
    constexpr size_t kMaxBytes16 = std::numeric_limits<uint16_t>::max();
    if (packet.m_nKind == PK_SERVER_BUFFERS &&
        (packet.m_buf1.size() > kMaxBytes16 || packet.m_buf2.size() > kMaxBytes16))
        return false;
    CBodySize size;
    WriteBody(packet, size);
    // Every count and the body length are 32-bit on the wire.
    if (size.Bytes() > std::numeric_limits<uint32_t>::max())
        return false;
    nBodyBytes = static_cast<size_t>(size.Bytes());
    return true;
}

static void WriteBodyAt(const CPacket& packet, uint8_t* pOut, size_t nBodyBytes)
{
    CBodyWriter writer(pOut);
    WriteBody(packet, writer);
    StoreU32(pOut, static_cast<uint32_t>(nBodyBytes));
}

bool EncodeBody(const CPacket& packet, std::vector<uint8_t>& body)
{
    body.clear();
    try {
        size_t nBodyBytes = 0;
        if (!SizeBody(packet, nBodyBytes)) {
            TraceCodecFailure();
            return false;
        }
        body.resize(nBodyBytes);
        WriteBodyAt(packet, body.data(), nBodyBytes);
        return true;
    } catch (...) {
        body.clear();
        TraceCodecFailure();
        return false;
    }
}

SharedFrame EncodeFrame(const CPacket& packet, CCipher& cipher)
{
    if (packet.m_sourceFrame)
        return packet.m_sourceFrame;
    try {
        size_t nBodyBytes = 0;
        if (!SizeBody(packet, nBodyBytes)) {
            TraceCodecFailure();
            return nullptr;
        }
        // Prefix and cipher text in one buffer, enciphered in place: one allocation per message.
        auto pFrame = std::make_shared<Frame>(kFramePrefixBytes + nBodyBytes);
        uint8_t* pBody = pFrame->First().data() + kFramePrefixBytes;
        StoreU32(pFrame->First().data(), static_cast<uint32_t>(nBodyBytes));
        WriteBodyAt(packet, pBody, nBodyBytes);
        cipher.Apply(std::span<uint8_t>(pBody, nBodyBytes));
        return pFrame;
    } catch (...) {
        TraceCodecFailure();
        return nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Decoding.

// Thrown inside the decoder for a body that cannot be decoded further; caught at its top.
struct DecodeFailure {};

static const std::chrono::steady_clock::time_point g_tmProcessStart = std::chrono::steady_clock::now();

static uint32_t ProcessClockMs()
{
    const auto elapsed = std::chrono::steady_clock::now() - g_tmProcessStart;
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// A read cursor over a body, or over its cipher text, which it then deciphers as it reads, each
// field straight into the record (a large data block is deciphered once, into its own buffer).
// Reads past the end take what remains: numbers get the remaining bytes as their low-order bytes,
// byte runs get only the remaining bytes. The decoder also notes everything that would make
// encoding the record again give other bytes than the body.
class CBodyDecoder {
public:
    explicit CBodyDecoder(std::span<const uint8_t> body, CCipher* pCipher = nullptr)
        : m_body(body),
          m_nSize(body.size()),
          m_pCipher(pCipher)
    {
    }
    // The cipher text of a frame that may be in several pieces: nBytes from its prefix on.
    CBodyDecoder(const Frame& frame, size_t nBytes, CCipher& cipher)
        : m_pFrame(&frame),
          m_nSize(nBytes),
          m_pCipher(&cipher)
    {
    }

    size_t Size() const { return m_nSize; }
    size_t Remaining() const { return m_nSize - m_nPos; }
    bool Exhausted() const { return m_nPos == m_nSize; }

    template <class TValue> TValue Number()
    {
        uint8_t bytes[sizeof(TValue)] = {};
        Read(bytes, sizeof bytes);
        uint64_t nValue = 0;
        for (size_t i = 0; i < sizeof bytes; ++i)
            nValue |= static_cast<uint64_t>(bytes[i]) << (8 * i);
        return static_cast<TValue>(nValue);
    }

    // Reads up to nBytes into pOut; returns how many the body still held.
    size_t Read(uint8_t* pOut, size_t nBytes)
    {
        const size_t nTake = std::min(nBytes, Remaining());
        if (nTake < nBytes)
            m_bShort = true;
        if (nTake == 0)
            return 0;
        if (m_pFrame) {
            // Each piece deciphers at its own offset in the key stream.
            m_pFrame->VisitRange(kFramePrefixBytes + m_nPos, nTake, [&](std::span<const uint8_t> part, size_t nDone) {
                m_pCipher->ApplyAt(m_nPos + nDone, part, pOut + nDone);
            });
        } else if (m_pCipher) {
            m_pCipher->ApplyAt(m_nPos, m_body.subspan(m_nPos, nTake), pOut);
        } else {
            std::memcpy(pOut, m_body.data() + m_nPos, nTake);
        }
        m_nPos += nTake;
        return nTake;
    }

    void Copy(uint8_t* pOut, size_t nBytes) { Read(pOut, nBytes); }

    // A str32 into str; returns its count. A count of 0 leaves str as it was; otherwise str gets
    // the counted bytes the body holds, up to the first NUL among them.
    uint32_t Text(std::string& str)
    {
        const uint32_t nCount = Number<uint32_t>();
        if (static_cast<int32_t>(nCount) < 0)
            throw DecodeFailure{};
        if (nCount == 0) {
            if (!str.empty())
                m_bAltered = true; // a record not fresh: the old text would travel again
            return 0;
        }
        str.resize(std::min<size_t>(nCount, Remaining()));
        Read(reinterpret_cast<uint8_t*>(str.data()), nCount);
        if (const auto nNul = str.find('\0'); nNul != std::string::npos) {
            str.resize(nNul);
            m_bAltered = true;
        }
        return nCount;
    }

    // A name of kinds 4 and 6: one that comes out empty reads as "Anonymous", whether its count
    // was 0 or its first byte a NUL. Deciding on the text rather than on the count is what makes
    // encoding the record again give the same record: an empty text would travel with count 0.
    void Name(std::string& str)
    {
        Text(str);
        if (str.empty()) {
            str = kAnonymousName;
            m_bAltered = true;
        }
    }

    // A bytes16: a count of 0 leaves the buffer as it was; otherwise it gets the counted bytes the
    // body holds.
    void Bytes16(std::vector<uint8_t>& buffer)
    {
        const uint16_t nCount = Number<uint16_t>();
        if (nCount == 0) {
            if (!buffer.empty())
                m_bAltered = true;
            return;
        }
        Run(buffer, nCount);
    }

    // buffer becomes the nCount bytes of a counted run, or only those the body still holds: a
    // count is the sender's claim, so it never reserves or fills more than arrived. A run cut
    // short is noted (the record cannot travel).
    // A run that routing reads: never skipped.
    void ReadRun(std::vector<uint8_t>& buffer, size_t nCount)
    {
        const bool bSkipRuns = m_bSkipRuns;
        m_bSkipRuns = false;
        Run(buffer, nCount);
        m_bSkipRuns = bSkipRuns;
    }

    void Run(std::vector<uint8_t>& buffer, size_t nCount)
    {
        if (m_bSkipRuns) {
            Skip(nCount);
            return;
        }
        buffer.clear();
        buffer.resize(std::min(nCount, Remaining()));
        if (Read(buffer.data(), nCount) < nCount)
            m_bTruncated = true;
    }

    // Passes over a counted run without deciphering or copying it: the key stream is the same for
    // every message, so what follows the run deciphers at its own offset. The run's bytes stay in
    // the frame, which is what travels on.
    void Skip(size_t nCount)
    {
        const size_t nTake = std::min(nCount, Remaining());
        if (nTake < nCount) {
            m_bShort = true;
            m_bTruncated = true;
        }
        m_nPos += nTake;
        if (nCount != 0)
            m_bSkipped = true;
    }

    // Runs that are only forwarded (the data of kind 7, the buffers of kind 10) are skipped; the
    // control payload of kind 9, which routing reads, is always read.
    void SkipForwardedRuns() { m_bSkipRuns = true; }
    bool SkippedRuns() const { return m_bSkipped; }
    bool SkipsRuns() const { return m_bSkipRuns; }

    void MarkShort() { m_bShort = true; }
    void MarkAltered() { m_bAltered = true; }
    bool RanShort() const { return m_bShort; }
    bool Altered() const { return m_bAltered; }
    bool Truncated() const { return m_bTruncated; }

private:
    std::span<const uint8_t> m_body; // unless m_pFrame is set
    const Frame* m_pFrame = nullptr;
    size_t m_nSize = 0;
    CCipher* m_pCipher; // set when the body is cipher text
    size_t m_nPos = 0;
    bool m_bShort = false;     // a field ended past the body (zeros stood in for it)
    bool m_bAltered = false;   // a text was cut or substituted, a name skipped, old contents kept
    bool m_bTruncated = false; // a counted run of bytes ended with the body
    bool m_bSkipRuns = false;  // forwarded runs are passed over, not read
    bool m_bSkipped = false;   // a run was passed over: the record cannot be encoded again
};

// The smallest body of a PK_SERVER_DATA with nDataLen data bytes: everything up to the data,
// the data and three empty texts.
static uint64_t MinServerDataBody(uint32_t dwFlag, uint32_t nDataLen)
{
    const uint64_t nBeforeData = 4 + 1 + 5 * 4 + 16 + (dwFlag == 0 ? 4 : 0) + 4;
    return nBeforeData + nDataLen + 3 * 4;
}

static void ReadFields(CBodyDecoder& in, CPacket& packet, uint32_t nMaxBodyBytes)
{
    constexpr size_t kEventBytes = 28;
    switch (packet.m_nKind) {
    case PK_DIGEST:
        in.Text(packet.m_strDigest);
        break;
    case PK_VIEWER_LEFT:
        packet.m_wCode = in.Number<uint16_t>();
        in.Text(packet.m_strText);
        break;
    case PK_WELCOME:
        packet.m_nConnection = in.Number<uint64_t>();
        break;
    case PK_EVENTS: {
        const uint32_t nCount = in.Number<uint32_t>();
        if (!packet.m_events.empty())
            in.MarkAltered();
        // The count is the sender's word; the body says how many events there can be.
        packet.m_events.reserve(packet.m_events.size() + std::min<size_t>(nCount, in.Remaining() / kEventBytes));
        for (uint32_t i = 0; i < nCount; ++i) {
            if (in.Exhausted()) {
                in.MarkShort();
                break;
            }
            PacketEvent event;
            event.dwStamp = ProcessClockMs();
            event.dwE1 = in.Number<uint32_t>();
            event.wE2 = in.Number<uint16_t>();
            event.dwE3 = in.Number<uint32_t>();
            event.dwE4 = in.Number<uint32_t>();
            event.dwE5 = in.Number<uint32_t>();
            in.Copy(event.qwE6.data(), event.qwE6.size());
            event.wE7 = in.Number<uint16_t>();
            packet.m_events.push_back(event);
        }
        in.Name(packet.m_strName);
        break;
    }
    case PK_SERVER_TEXT:
        in.Text(packet.m_strInfo);
        in.Copy(packet.m_block.data(), packet.m_block.size());
        in.Text(packet.m_strServer);
        break;
    case PK_LOGIN:
        in.Text(packet.m_strDigest);
        in.Name(packet.m_strName);
        packet.m_nRole = static_cast<int32_t>(in.Number<uint32_t>());
        break;
    case PK_SERVER_DATA: {
        packet.m_dwB = in.Number<uint32_t>();
        packet.m_dwD = in.Number<uint32_t>();
        packet.m_dwA = in.Number<uint32_t>();
        packet.m_dwC = in.Number<uint32_t>();
        packet.m_dwFlag = in.Number<uint32_t>();
        in.Copy(packet.m_block.data(), packet.m_block.size());
        if (packet.m_dwFlag == 0)
            packet.m_dwExtra = in.Number<uint32_t>();
        packet.m_nDataLen = in.Number<uint32_t>();
        // No body within the limit can carry more data than this.
        if (MinServerDataBody(packet.m_dwFlag, packet.m_nDataLen) > nMaxBodyBytes)
            throw DecodeFailure{};
        in.Run(packet.m_data, packet.m_nDataLen);
        in.Text(packet.m_strServer);
        in.Text(packet.m_strInfo);
        in.Text(packet.m_strTail);
        break;
    }
    case PK_SERVER_LIST: {
        packet.m_names.clear();
        const uint32_t nCount = in.Number<uint32_t>();
        for (uint32_t i = 0; i < nCount; ++i) {
            if (in.Exhausted()) {
                in.MarkShort();
                break;
            }
            std::string strName;
            in.Text(strName);
            if (strName.empty()) {
                in.MarkAltered(); // an empty name (count 0, or a NUL first) does not travel again
                continue;
            }
            packet.m_names.push_back(std::move(strName));
        }
        break;
    }
    case PK_CONTROL:
        packet.m_wDataLen = in.Number<uint16_t>();
        if (packet.m_wDataLen != 0)
            in.ReadRun(packet.m_data, packet.m_wDataLen);
        break;
    case PK_SERVER_BUFFERS:
        packet.m_dwHdr1 = in.Number<uint32_t>();
        packet.m_dwHdr2 = in.Number<uint32_t>();
        packet.m_dwHdr3 = in.Number<uint32_t>();
        packet.m_dwHdr4 = in.Number<uint32_t>();
        packet.m_dwHdr5 = in.Number<uint32_t>();
        packet.m_wHdr1 = in.Number<uint16_t>();
        packet.m_wHdr2 = in.Number<uint16_t>();
        packet.m_wHdr3 = in.Number<uint16_t>();
        packet.m_wHdr4 = in.Number<uint16_t>();
        in.Bytes16(packet.m_buf1);
        packet.m_dwAfter1 = in.Number<uint32_t>();
        in.Bytes16(packet.m_buf2);
        packet.m_dwAfter2 = in.Number<uint32_t>();
        in.Text(packet.m_strServer);
        break;
    default:
        throw DecodeFailure{};
    }
}

// Decodes a body, or its cipher text when pCipher is given. With bSkipRuns the runs that are only
// forwarded are passed over, and a failure is not traced: the caller decodes such a body again in
// full unless it can forward the frame as it came.
static DecodeResult Decode(CBodyDecoder& in, CPacket& packet, uint32_t nMaxBodyBytes, bool bSkipRuns = false)
{
    DecodeResult result;
    if (bSkipRuns)
        in.SkipForwardedRuns();
    try {
        const uint32_t nBodyLength = in.Number<uint32_t>(); // the sender's word only
        packet.m_nKind = in.Number<uint8_t>();
        if (!IsKnownKind(packet.m_nKind))
            throw DecodeFailure{};
        ReadFields(in, packet, nMaxBodyBytes);
        result.bComplete = true;
        result.bCanonical = !in.RanShort() && !in.Altered() && in.Exhausted() && nBodyLength == in.Size();
    } catch (...) {
        if (!bSkipRuns)
            TraceCodecFailure();
    }
    packet.m_bTruncated = in.Truncated();
    packet.m_bRunsSkipped = in.SkippedRuns();
    // A name the failure left unread is empty, and would read as "Anonymous" once encoded again:
    // it reads so now, and no record of these kinds ever carries an empty name.
    if ((packet.m_nKind == PK_EVENTS || packet.m_nKind == PK_LOGIN) && packet.m_strName.empty())
        packet.m_strName = kAnonymousName;
    return result;
}

DecodeResult DecodeBody(std::span<const uint8_t> body, CPacket& packet, uint32_t nMaxBodyBytes)
{
    CBodyDecoder in(body);
    return Decode(in, packet, nMaxBodyBytes);
}

static bool DecodeWholeFrame(const SharedFrame& frame, CPacket& packet, CCipher& cipher, uint32_t nMaxBodyBytes,
                             bool bSkipRuns)
{
    packet.m_sourceFrame.reset();
    if (!frame || frame->size() < kFramePrefixBytes)
        return false;
    uint8_t prefix[kFramePrefixBytes] = {};
    frame->CopyOut(0, prefix);
    const uint32_t nCipherBytes = LoadU32(prefix);
    // A frame shorter than its prefix says never arrived whole: like a receive that fell short,
    // it yields no record.
    if (nCipherBytes == 0 || frame->size() - kFramePrefixBytes < nCipherBytes)
        return false;
    try {
        // A frame in one piece, as most are, is read as one span.
        const std::span<const uint8_t> first = frame->Piece(0);
        CBodyDecoder in = frame->PieceCount() == 1
                              ? CBodyDecoder(first.subspan(kFramePrefixBytes, nCipherBytes), &cipher)
                              : CBodyDecoder(*frame, nCipherBytes, cipher);
        const DecodeResult result = Decode(in, packet, nMaxBodyBytes, bSkipRuns);
        // Only the exact frame may be forwarded as it came.
        if (result.bCanonical && frame->size() == kFramePrefixBytes + nCipherBytes)
            packet.m_sourceFrame = frame;
    } catch (...) {
        TraceCodecFailure();
    }
    return true;
}

bool DecodeFrame(const SharedFrame& frame, CPacket& packet, CCipher& cipher, uint32_t nMaxBodyBytes)
{
    return DecodeWholeFrame(frame, packet, cipher, nMaxBodyBytes, false);
}

bool DecodeFrameForRouting(const SharedFrame& frame, CPacket& packet, CCipher& cipher, uint32_t nMaxBodyBytes)
{
    if (!DecodeWholeFrame(frame, packet, cipher, nMaxBodyBytes, true))
        return false;
    if (packet.m_sourceFrame)
        return true;
    // Not forwardable as it came (cut short, altered or failed part-way): such a record is
    // encoded again if it travels at all, so it needs every byte, and a failure is traced as a
    // full decoding traces it (the pass above traces none, even when it skipped nothing). Rare,
    // and only as costly as the decoding every frame once had.
    packet = CPacket();
    return DecodeWholeFrame(frame, packet, cipher, nMaxBodyBytes, false);
}
