// Forwarding a decoded record sends its source frame when the body was canonical. Whatever the
// input, that must be exactly the frame a full decode-and-encode would give.

#include "WireTestSupport.h"

#include <gtest/gtest.h>
#include <random>

// What goes out for a decoded record, with and without the source-frame shortcut.
static void ExpectForwardingMatchesFullReencode(const SharedFrame& frame, bool bExpectCanonical)
{
    CPacket decoded;
    DecodeFrame(frame, decoded, WireCipher(), 1u << 20);
    EXPECT_EQ(decoded.m_sourceFrame != nullptr, bExpectCanonical);
    if (decoded.m_sourceFrame) {
        EXPECT_EQ(decoded.m_sourceFrame, frame);
    }

    CPacket reencoded = decoded;
    reencoded.m_sourceFrame.reset();
    const SharedFrame forwarded = EncodeFrame(decoded);
    const SharedFrame full = EncodeFrame(reencoded);
    ASSERT_EQ(forwarded == nullptr, full == nullptr);
    if (full) {
        EXPECT_EQ(Hex(forwarded->Bytes()), Hex(full->Bytes()));
    }
}

TEST(CanonicalFrame, SampleFramesAreForwardedAsTheyCame)
{
    for (const SampleRecord& sample : SampleRecords()) {
        SCOPED_TRACE(sample.strName);
        const SharedFrame frame = EncodeFrame(sample.packet);
        ASSERT_TRUE(frame);
        ExpectForwardingMatchesFullReencode(frame, true);
    }
}

TEST(CanonicalFrame, BodiesThatDoNotReencodeAsTheyCameAreReencoded)
{
    using namespace std::string_view_literals;
    struct Case {
        const char* pszFault;
        Bytes body;
    };
    const Bytes block(16, 0x33);
    const std::vector<Case> cases = {
        {"body_length_field_too_large", CBodyBuilder(3).U64(1).ForceLength(14).Finish()},
        {"body_length_field_zero", CBodyBuilder(3).U64(1).ForceLength(0).Finish()},
        {"trailing_byte_after_fields", CBodyBuilder(3).U64(1).U8(0).Finish()},
        {"ends_inside_a_number", CBodyBuilder(3).U32(1).Finish()},
        {"ends_after_kind", CBodyBuilder(2).Finish()},
        {"text_cut_at_nul", CBodyBuilder(5).Text("a\0b"sv).Raw(block).Text("s").Finish()},
        {"text_count_past_end", CBodyBuilder(5).Text("info").Raw(block).U32(50).Raw("srv").Finish()},
        {"events_name_anonymous", CBodyBuilder(4).U32(0).U32(0).Finish()},
        {"login_name_anonymous", CBodyBuilder(6).Text("d").U32(0).U32(1).Finish()},
        {"server_list_empty_name_skipped", CBodyBuilder(8).U32(3).Text("a").Text("").Text("b").Finish()},
        {"server_list_count_past_end", CBodyBuilder(8).U32(9).Text("a").Finish()},
        {"events_count_past_end", CBodyBuilder(4).U32(3).Fill(28, 1).Finish()},
        {"server_data_zero_filled",
         CBodyBuilder(7).U32(1).U32(2).U32(3).U32(4).U32(1).Raw(block).U32(10).Raw("abc").Finish()},
        {"control_zero_filled", CBodyBuilder(9).U16(10).Raw("abc").Finish()},
        {"buffer_zero_filled", CBodyBuilder(10).Fill(28, 0).U16(4).Raw("ab").Finish()},
        {"negative_text_count_failure", CBodyBuilder(2).U16(1).U32(0xFFFFFFFFu).Finish()},
        {"unknown_kind", CBodyBuilder(11).Finish()},
    };
    CTraceCapture trace; // the failing rows write the trace line; it is not the concern here
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszFault);
        ExpectForwardingMatchesFullReencode(FrameOfBody(c.body), false);
    }
}

// Mutated sample bodies: flipped bytes, changed counts, cuts and appended bytes. Whatever the
// decoder makes of them, forwarding must equal re-encoding.
TEST(CanonicalFrame, MutatedBodiesForwardExactlyWhatAFullReencodeGives)
{
    std::mt19937 random(20240607);
    CTraceCapture trace;
    std::vector<Bytes> bodies;
    for (const SampleRecord& sample : SampleRecords()) {
        if (sample.strName == "server_buffers_longest")
            continue;
        Bytes body;
        ASSERT_TRUE(EncodeBody(sample.packet, body));
        bodies.push_back(std::move(body));
    }
    size_t nCanonical = 0;
    size_t nCases = 0;
    for (int nRound = 0; nRound < 400; ++nRound) {
        for (const Bytes& original : bodies) {
            Bytes body = original;
            const int nMutations = 1 + static_cast<int>(random() % 3);
            for (int i = 0; i < nMutations; ++i) {
                switch (random() % 5) {
                case 0: // one byte anywhere after the kind
                    if (body.size() > 5)
                        body[5 + random() % (body.size() - 5)] = static_cast<uint8_t>(random());
                    break;
                case 1: // a small value in a count-sized slot
                    if (body.size() >= 9) {
                        const size_t nAt = 5 + random() % (body.size() - 8);
                        body[nAt] = static_cast<uint8_t>(random() % 4);
                        body[nAt + 1] = body[nAt + 2] = body[nAt + 3] = 0;
                    }
                    break;
                case 2: // cut
                    body.resize(5 + random() % (body.size() - 4));
                    break;
                case 3: // appended bytes
                    for (size_t n = 1 + random() % 8; n > 0; --n)
                        body.push_back(static_cast<uint8_t>(random()));
                    break;
                case 4: // a NUL inside a text-like run
                    if (body.size() > 10)
                        body[10 + random() % (body.size() - 10)] = 0;
                    break;
                }
            }
            // The body length field is kept true most of the time, so that many mutated bodies
            // are still canonical and the shortcut is exercised both ways.
            if (random() % 4 != 0) {
                const auto nLength = static_cast<uint32_t>(body.size());
                for (size_t i = 0; i < 4; ++i)
                    body[i] = static_cast<uint8_t>(nLength >> (8 * i));
            }
            CPacket probe;
            const bool bCanonical = DecodeBody(body, probe, 1u << 20).bCanonical;
            // The decoder's verdict must agree with the definition: re-encoding gives the body.
            Bytes again;
            const bool bEncoded = EncodeBody(probe, again);
            ASSERT_EQ(bCanonical, bEncoded && again == body) << Hex(body);
            nCanonical += bCanonical ? 1 : 0;
            ++nCases;
            ExpectForwardingMatchesFullReencode(FrameOfBody(body), bCanonical);
            if (HasFatalFailure())
                return;
        }
    }
    // Both sides of the shortcut were exercised.
    EXPECT_GT(nCanonical, 0u);
    EXPECT_LT(nCanonical, nCases);
}
