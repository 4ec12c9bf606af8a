// Decoding arbitrary bodies, plain and as the cipher text of a frame.
// - What a record holds and what encoding it gives stay within a small constant of the body.
// - Decode, encode, decode is a fixed point: the record encoded again decodes, completely and
//   canonically, to a record with the very same encoding.
// - A canonical body encodes again byte for byte, and its frame is forwarded as it came.
// - The frame path and the plain path decode the same body to the same record, and a frame in
//   pieces (as one received in chunks is) decodes as the same frame in one piece does.
// - The names of kinds 4 and 6, and the names of a server list, are never empty.
// The first input byte picks the path and the frame limit; the rest is the body or cipher text.

#include "FuzzSupport.h"

#include "wire/Cipher.h"
#include "wire/Codec.h"
#include "wire/DebugTrace.h"

#include <algorithm>
#include <vector>

namespace {

// Bytes the encoding of a record may exceed its body by: fields past the end of a short body come
// back as zeros (at most a kind 7 header of 61 bytes from a 5-byte body), a part event is made
// whole, an absent name becomes "Anonymous".
constexpr size_t kGrowthBytes = 64;

void CheckHoldings(const CPacket& packet, size_t nBody)
{
    FUZZ_CHECK(packet.m_data.size() <= nBody);
    FUZZ_CHECK(packet.m_buf1.size() + packet.m_buf2.size() <= nBody);
    FUZZ_CHECK(packet.m_events.size() * 28 <= nBody + 27);
    size_t nNames = 0;
    for (const std::string& str : packet.m_names) {
        FUZZ_CHECK(!str.empty());
        nNames += 4 + str.size();
    }
    FUZZ_CHECK(nNames <= nBody);
    if (packet.m_nKind == PK_EVENTS || packet.m_nKind == PK_LOGIN)
        FUZZ_CHECK(!packet.m_strName.empty());
    // Decoding keeps the data in the record; an outside view is only ever a sender's.
    FUZZ_CHECK(packet.m_pData == nullptr);
}

// The checks on a record decoded from the plain body: holdings, then the round trips.
void CheckRecord(const CPacket& packet, const DecodeResult& result, std::span<const uint8_t> body, uint32_t nLimit)
{
    CheckHoldings(packet, body.size());
    std::vector<uint8_t> encoded;
    if (!EncodeBody(packet, encoded)) {
        // Only what cannot travel is refused: an unknown kind, a cut data run, a kind 7 data
        // length past the frame limit (its data was never read).
        FUZZ_CHECK(!IsKnownKind(packet.m_nKind) || packet.m_bTruncated ||
                   (packet.m_nKind == PK_SERVER_DATA && !result.bComplete && packet.m_data.size() < packet.m_nDataLen));
        FUZZ_CHECK(!result.bCanonical);
        return;
    }
    FUZZ_CHECK(!packet.m_bTruncated);
    FUZZ_CHECK(encoded.size() <= body.size() + kGrowthBytes);
    if (result.bCanonical)
        FUZZ_CHECK(encoded.size() == body.size() && std::equal(encoded.begin(), encoded.end(), body.begin()));

    CPacket again;
    const DecodeResult resultAgain = DecodeBody(encoded, again, nLimit);
    FUZZ_CHECK(resultAgain.bComplete);
    FUZZ_CHECK(resultAgain.bCanonical);
    FUZZ_CHECK(again.m_nKind == packet.m_nKind);
    std::vector<uint8_t> encodedAgain;
    FUZZ_CHECK(EncodeBody(again, encodedAgain));
    FUZZ_CHECK(encodedAgain == encoded);
}

void Silence()
{
    static const bool bDone = [] {
        // Failures write the codec's trace line; thousands a second say nothing here.
        SetDebugTraceSink([](std::string_view) {});
        return true;
    }();
    (void)bDone;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    Silence();
    CFuzzInput in(pData, nSize);
    const uint8_t nMode = in.Byte();
    const uint32_t nLimit = (nMode & 1) != 0 ? kLoginMaxFrameBytes : kDefaultMaxFrameBytes;
    const std::vector<uint8_t> input(in.Rest().begin(), in.Rest().end());

    if ((nMode & 2) == 0) {
        CPacket packet;
        const DecodeResult result = DecodeBody(input, packet, nLimit);
        CheckRecord(packet, result, input, nLimit);
        return 0;
    }

    // The input as the cipher text of a frame.
    auto pFrame = std::make_shared<Frame>(4 + input.size());
    for (size_t i = 0; i < 4; ++i)
        pFrame->First()[i] = static_cast<uint8_t>(input.size() >> (8 * i));
    std::copy(input.begin(), input.end(), pFrame->First().begin() + 4);
    const SharedFrame frame = pFrame;
    CPacket packet;
    const bool bRecord = DecodeFrame(frame, packet, WireCipher(), nLimit);
    FUZZ_CHECK(bRecord == !input.empty());
    if (!bRecord)
        return 0;

    std::vector<uint8_t> plain(input.size());
    WireCipher().Apply(input, plain.data());
    CPacket plainPacket;
    const DecodeResult result = DecodeBody(plain, plainPacket, nLimit);
    CheckRecord(plainPacket, result, plain, nLimit);
    FUZZ_CHECK(packet.m_nKind == plainPacket.m_nKind);
    FUZZ_CHECK(packet.m_bTruncated == plainPacket.m_bTruncated);
    std::vector<uint8_t> fromFrame;
    std::vector<uint8_t> fromPlain;
    FUZZ_CHECK(EncodeBody(packet, fromFrame) == EncodeBody(plainPacket, fromPlain));
    FUZZ_CHECK(fromFrame == fromPlain);

    // Kept as it came exactly when the body is canonical; then it is what forwarding sends.
    FUZZ_CHECK((packet.m_sourceFrame != nullptr) == result.bCanonical);
    if (packet.m_sourceFrame) {
        FUZZ_CHECK(packet.m_sourceFrame == frame);
        FUZZ_CHECK(EncodeFrame(packet) == frame);
        CPacket fresh = packet;
        fresh.m_sourceFrame.reset();
        const SharedFrame encoded = EncodeFrame(fresh);
        FUZZ_CHECK(encoded && *encoded == *frame);
    }

    // The same frame in pieces, cut every few bytes (a stride the input picks), both decodes.
    const size_t nStride = 1 + input.size() % 61;
    auto pChain = std::make_shared<Frame>(std::vector<uint8_t>(frame->First().begin(), frame->First().begin() + 1));
    for (size_t nAt = 1; nAt < frame->size(); nAt += nStride) {
        const size_t nBytes = std::min(nStride, frame->size() - nAt);
        auto pChunk = std::make_shared<uint8_t[]>(nBytes);
        std::copy_n(frame->First().begin() + static_cast<ptrdiff_t>(nAt), nBytes, pChunk.get());
        pChain->AppendPiece(std::move(pChunk), nBytes);
    }
    const SharedFrame chain = pChain;
    for (const bool bRouting : {false, true}) {
        CPacket whole;
        CPacket pieces;
        FUZZ_CHECK((bRouting ? DecodeFrameForRouting(frame, whole, WireCipher(), nLimit)
                             : DecodeFrame(frame, whole, WireCipher(), nLimit)) ==
                   (bRouting ? DecodeFrameForRouting(chain, pieces, WireCipher(), nLimit)
                             : DecodeFrame(chain, pieces, WireCipher(), nLimit)));
        FUZZ_CHECK((whole.m_sourceFrame != nullptr) == (pieces.m_sourceFrame != nullptr));
        FUZZ_CHECK(pieces.m_sourceFrame == nullptr || pieces.m_sourceFrame == chain);
        FUZZ_CHECK(whole.m_nKind == pieces.m_nKind && whole.m_bTruncated == pieces.m_bTruncated &&
                   whole.m_bRunsSkipped == pieces.m_bRunsSkipped);
        std::vector<uint8_t> fromWhole;
        std::vector<uint8_t> fromPieces;
        FUZZ_CHECK(EncodeBody(whole, fromWhole) == EncodeBody(pieces, fromPieces));
        FUZZ_CHECK(fromWhole == fromPieces);
        FUZZ_CHECK(whole.m_strName == pieces.m_strName && whole.m_strServer == pieces.m_strServer &&
                   whole.m_data == pieces.m_data && whole.m_events.size() == pieces.m_events.size());
    }
    return 0;
}
