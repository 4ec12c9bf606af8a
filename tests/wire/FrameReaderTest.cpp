// Cutting a byte stream into frames, whatever pieces it arrives in.

#include "wire/FrameReader.h"
#include "WireTestSupport.h"

#include <gtest/gtest.h>

// Drives CFrameReader through its two ways in and checks the frames, byte counts and memory that
// result. Feed takes prefix and body bytes and stops after a frame it completes, so callers loop
// with the rest; BodySpace lends room for body bytes to be written in place, and CommitBody says
// how many were written. Both advance the same frame in progress, so a test can switch between
// them midway. A length over the limit puts the reader in a failed state that yields no frames.
// LargestAllocationDuring bounds the heap requests made while a piece of work runs.
size_t LargestAllocationDuring(const std::function<void()>& work);

// Builds a frame as it travels: the body length in four bytes, lowest first, then the body. A body
// of 300 starts with 2C 01 00 00 and makes a frame of 304 bytes; the prefix is not counted in the
// length.
static Bytes MakeFrame(size_t nBody, uint8_t nFill)
{
    Bytes frame(4 + nBody, nFill);
    for (size_t i = 0; i < 4; ++i)
        frame[i] = static_cast<uint8_t>(nBody >> (8 * i));
    return frame;
}

static Bytes Concatenate(const std::vector<Bytes>& frames)
{
    Bytes stream;
    for (const Bytes& f : frames)
        stream.insert(stream.end(), f.begin(), f.end());
    return stream;
}

// Feeds the pieces in order, calling Feed again with the rest until each piece is used up.
static std::vector<Bytes> FeedPieces(CFrameReader& reader, const std::vector<Bytes>& pieces)
{
    std::vector<Bytes> frames;
    for (const Bytes& piece : pieces) {
        std::span<const uint8_t> rest(piece);
        while (!rest.empty()) {
            SharedFrame frame;
            const size_t nTaken = reader.Feed(rest, frame);
            // No frame is a normal outcome: the piece may have ended inside one, or a zero-length
            // frame was consumed.
            if (frame)
                frames.push_back(frame->Bytes());
            // A failed reader takes nothing, so without this the loop would never end. Only the
            // current piece is given up; the next one is still offered.
            if (nTaken == 0)
                break;
            rest = rest.subspan(nTaken);
        }
    }
    return frames;
}

TEST(FrameReader, FramesSplitAtEveryByteBoundaryComeOutWhole)
{
    const Bytes empty = MakeFrame(0, 0);
    // Zero-length frames stand alone and as a neighbouring pair, so that a split also falls inside
    // and between empty prefixes. They are absent from the expected list.
    const std::vector<Bytes> frames = {MakeFrame(1, 0x11),  empty, MakeFrame(7, 0x22), empty, empty,
                                       MakeFrame(300, 0x33)};
    const std::vector<Bytes> expected = {frames[0], frames[2], frames[5]};
    const Bytes stream = Concatenate(frames);
    // The stream is 5 + 4 + 11 + 4 + 4 + 304 = 332 bytes, giving 333 splits. At 0 and 332 one
    // piece is empty and FeedPieces passes over it.
    for (size_t nSplit = 0; nSplit <= stream.size(); ++nSplit) {
        SCOPED_TRACE("split at " + std::to_string(nSplit));
        CFrameReader reader(kDefaultMaxFrameBytes);
        const std::vector<Bytes> got =
            FeedPieces(reader, {Bytes(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(nSplit)),
                                Bytes(stream.begin() + static_cast<ptrdiff_t>(nSplit), stream.end())});
        EXPECT_EQ(got, expected);
        EXPECT_FALSE(reader.InFrame());
        EXPECT_FALSE(reader.Failed());
    }
    {
        SCOPED_TRACE("one byte at a time");
        CFrameReader reader(kDefaultMaxFrameBytes);
        std::vector<Bytes> pieces;
        for (uint8_t b : stream)
            pieces.push_back({b});
        EXPECT_EQ(FeedPieces(reader, pieces), expected);
    }
}

TEST(FrameReader, FeedStopsAfterTheFirstFrameItCompletes)
{
    const std::vector<Bytes> frames = {MakeFrame(2, 1), MakeFrame(3, 2)};
    const Bytes stream = Concatenate(frames);
    CFrameReader reader(kDefaultMaxFrameBytes);
    SharedFrame frame;
    // Four prefix bytes and two of body. The 7 bytes of the second frame are in the same span, but
    // stay with the caller for the next call.
    EXPECT_EQ(reader.Feed(stream, frame), 6u);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, frames[0]);
    EXPECT_EQ(reader.Feed(std::span(stream).subspan(6), frame), 7u);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, frames[1]);
    // The variable still holds the second frame here, so this shows that Feed clears it even when
    // given nothing.
    EXPECT_EQ(reader.Feed({}, frame), 0u);
    EXPECT_FALSE(frame);
}

TEST(FrameReader, ZeroLengthFramesAreConsumedAndYieldNothing)
{
    CFrameReader reader(kDefaultMaxFrameBytes);
    // Starts out non-null, so the check below proves that Feed resets it rather than leaving it
    // alone.
    SharedFrame frame = std::make_shared<Frame>();
    const Bytes zero = {0, 0, 0, 0};
    EXPECT_EQ(reader.Feed(zero, frame), 4u);
    EXPECT_FALSE(frame);
    EXPECT_FALSE(reader.InFrame());
}

TEST(FrameReader, LengthsOverTheLimitFailWithoutAllocating)
{
    struct Case {
        const char* pszFault;
        uint32_t nLimit;
        uint32_t nLength;
    };
    const std::vector<Case> cases = {
        {"one_over_login_limit", kLoginMaxFrameBytes, kLoginMaxFrameBytes + 1},
        {"largest_u32", kDefaultMaxFrameBytes, 0xFFFFFFFFu},
        {"one_over_default_limit", kDefaultMaxFrameBytes, kDefaultMaxFrameBytes + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszFault);
        CFrameReader reader(c.nLimit);
        // The prefix is written by hand because MakeFrame would really build a body of the claimed
        // length, nearly 4 GiB for the largest. The three bytes after it must stay untaken.
        Bytes stream = {static_cast<uint8_t>(c.nLength),
                        static_cast<uint8_t>(c.nLength >> 8),
                        static_cast<uint8_t>(c.nLength >> 16),
                        static_cast<uint8_t>(c.nLength >> 24),
                        1,
                        2,
                        3};
        SharedFrame frame;
        size_t nTaken = 0;
        const size_t nLargest = LargestAllocationDuring([&] { nTaken = reader.Feed(stream, frame); });
        // The bound does not depend on the claimed length, so the reader has to judge the prefix
        // before it reserves a body.
        EXPECT_LE(nLargest, 64u);
        EXPECT_FALSE(frame);
        EXPECT_TRUE(reader.Failed());
        EXPECT_EQ(reader.RejectedLength(), c.nLength);
        EXPECT_TRUE(reader.BodySpace().empty());
        EXPECT_FALSE(reader.InFrame());
        // How much of the bad prefix counts as taken is left open, as long as nothing after it
        // does. The next Feed resumes from there and must take nothing, since the failure lasts.
        EXPECT_LE(nTaken, 4u);
        EXPECT_EQ(reader.Feed(std::span(stream).subspan(nTaken), frame), 0u);
        EXPECT_FALSE(frame);
    }
}

TEST(FrameReader, LengthAtTheLimitIsAccepted)
{
    // The limit applies to the body alone: this frame is 20 bytes on the wire and still fits a
    // limit of 16.
    CFrameReader reader(16);
    const Bytes frame16 = MakeFrame(16, 9);
    EXPECT_EQ(FeedPieces(reader, {frame16}), std::vector<Bytes>{frame16});
    EXPECT_FALSE(reader.Failed());

    // Raising the limit (after login) admits larger frames from then on.
    const Bytes frame17 = MakeFrame(17, 8);
    reader.SetMaxFrameBytes(kDefaultMaxFrameBytes);
    EXPECT_EQ(reader.MaxFrameBytes(), kDefaultMaxFrameBytes);
    EXPECT_EQ(FeedPieces(reader, {frame17}), std::vector<Bytes>{frame17});
}

TEST(FrameReader, BodiesCanBeReceivedIntoPlace)
{
    CFrameReader reader(kDefaultMaxFrameBytes);
    EXPECT_TRUE(reader.BodySpace().empty());
    // With no frame in progress a commit has no effect: it returns null and does not start a
    // frame.
    EXPECT_FALSE(reader.CommitBody(3));
    EXPECT_FALSE(reader.InFrame());

    const Bytes expected = MakeFrame(10, 0x44);
    SharedFrame frame;
    EXPECT_EQ(reader.Feed(std::span(expected).first(2), frame), 2u);
    EXPECT_TRUE(reader.InFrame());
    EXPECT_TRUE(reader.BodySpace().empty()); // no frame until its length is known
    // The last two prefix bytes and the first body byte, which leaves 9 of the 10 body bytes for
    // the space below.
    EXPECT_EQ(reader.Feed(std::span(expected).subspan(2, 3), frame), 3u);
    EXPECT_FALSE(frame);

    std::span<uint8_t> space = reader.BodySpace();
    ASSERT_EQ(space.size(), 9u);
    std::fill(space.begin(), space.begin() + 4, 0x44);
    // Committing less than the space keeps the frame open. The space must be asked for again
    // afterwards, as it now starts 4 bytes further on and holds 5.
    EXPECT_FALSE(reader.CommitBody(4));
    EXPECT_TRUE(reader.InFrame());
    space = reader.BodySpace();
    ASSERT_EQ(space.size(), 5u);
    std::fill(space.begin(), space.end(), 0x44);
    const SharedFrame done = reader.CommitBody(100); // more than the space: held to the frame
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, expected);
    EXPECT_FALSE(reader.InFrame());
    EXPECT_TRUE(reader.BodySpace().empty());
}

// What the reader holds of the frame in progress, for a budget of incomplete frames across peers.
TEST(FrameReader, PendingBytesCountWhatArrivedOfTheFrameInProgress)
{
    CFrameReader reader(kDefaultMaxFrameBytes);
    const Bytes frame = MakeFrame(100000, 0x5C); // more than one chunk
    SharedFrame done;
    EXPECT_EQ(reader.PendingBytes(), 0u);
    // Prefix bytes count as pending too: 3 of them here, then the fourth and one body byte make 5.
    reader.Feed(std::span(frame).first(3), done);
    EXPECT_EQ(reader.PendingBytes(), 3u);
    reader.Feed(std::span(frame).subspan(3, 2), done);
    EXPECT_EQ(reader.PendingBytes(), 5u);

    // Through the body space, across the end of the first chunk.
    size_t nPos = 5;
    // Stops at 70000 of 100004 bytes, so no commit in this loop can complete the frame and each
    // must return null. nPos includes the prefix, which is why it equals PendingBytes.
    while (nPos < 70000) {
        const std::span<uint8_t> space = reader.BodySpace();
        ASSERT_FALSE(space.empty());
        const size_t n = std::min<size_t>(space.size(), 70000 - nPos);
        std::copy_n(frame.begin() + static_cast<ptrdiff_t>(nPos), n, space.begin());
        EXPECT_FALSE(reader.CommitBody(n));
        nPos += n;
        EXPECT_EQ(reader.PendingBytes(), nPos);
    }
    // Feed carries on where the commits stopped and takes the remaining 30004 bytes.
    EXPECT_EQ(reader.Feed(std::span(frame).subspan(nPos), done), frame.size() - nPos);
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, frame);
    EXPECT_EQ(reader.PendingBytes(), 0u);

    // A prefix over the limit: nothing is pending once failed.
    CFrameReader small(16);
    small.Feed(MakeFrame(17, 0), done);
    EXPECT_TRUE(small.Failed());
    EXPECT_EQ(small.PendingBytes(), 0u);
}

// The body space never reaches past the end of the frame, so bytes read into it belong to the
// frame; what follows goes through Feed.
TEST(FrameReader, BodySpaceEndsWithTheFrame)
{
    // Three of the sizes lie just below, on and just above 65536, where an off-by-one at a chunk's
    // end would show.
    for (size_t nBody : {size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{300000}}) {
        SCOPED_TRACE(nBody);
        CFrameReader reader(kDefaultMaxFrameBytes);
        const Bytes frame = MakeFrame(nBody, 0x3A);
        SharedFrame done;
        // The prefix and one body byte. For a body of 1 that completes the frame, so the loop
        // below does not run.
        reader.Feed(std::span(frame).first(5), done);
        size_t nPos = 5;
        size_t nSpaceTotal = 0;
        while (!done) {
            const std::span<uint8_t> space = reader.BodySpace();
            ASSERT_FALSE(space.empty());
            // The offset in the frame at which this space ends, not a running sum: bytes so far
            // plus the room offered.
            nSpaceTotal = nPos + space.size();
            ASSERT_LE(nSpaceTotal, frame.size());
            std::copy_n(frame.begin() + static_cast<ptrdiff_t>(nPos), space.size(), space.begin());
            nPos += space.size();
            done = reader.CommitBody(space.size());
        }
        EXPECT_EQ(nPos, frame.size());
        EXPECT_EQ(*done, frame);
        EXPECT_TRUE(reader.BodySpace().empty());
    }
}

// A frame is yielded in the pieces it was received into, never joined: each piece after the first
// is at most as large as what had arrived before it (or kFirstChunkBytes), so what the reader holds
// grows with the bytes, and the pieces together are the frame.
TEST(FrameReader, FramesComeInPiecesThatGrowWithWhatArrived)
{
    struct Plan {
        const char* pszName;
        size_t nFedFirst; // bytes fed with the prefix
        size_t nStep;     // then pieces of this size
        bool bInPlace;    // received into the body space rather than fed
    };
    // SIZE_MAX is cut to the frame's size when fed, so the first plan completes at once and its
    // step of 0 is not used. The last plan begins with 3 bytes, splitting the prefix.
    const Plan plans[] = {
        {"whole at once", SIZE_MAX, 0, false},
        {"prefix alone, then fed in 4096-byte pieces", 4, 4096, false},
        {"a little with the prefix, then received in place 1000 at a time", 100, 1000, true},
        {"most of the first chunk fed, then received in place", 65000, 70000, true},
        {"fed 1 MiB at a time", 3, 1u << 20, false},
    };
    for (size_t nBody : {size_t{70000}, size_t{1u << 20}, size_t{(3u << 20) + 17}}) {
        const Bytes bytes = MakeFrame(nBody, 0x2B);
        for (const Plan& plan : plans) {
            SCOPED_TRACE(std::string(plan.pszName) + ", body " + std::to_string(nBody));
            CFrameReader reader(kDefaultMaxFrameBytes);
            SharedFrame done;
            size_t nPos = reader.Feed(std::span(bytes).first(std::min(plan.nFedFirst, bytes.size())), done);
            while (!done && nPos < bytes.size()) {
                const size_t nStep = std::min(plan.nStep, bytes.size() - nPos);
                if (plan.bInPlace) {
                    const std::span<uint8_t> space = reader.BodySpace();
                    ASSERT_FALSE(space.empty());
                    // The space may be smaller than the step, as with steps of 70000, so the copy
                    // is held to the space and the loop comes round for the rest.
                    const size_t n = std::min(space.size(), nStep);
                    std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(nPos), n, space.begin());
                    done = reader.CommitBody(n);
                    nPos += n;
                } else {
                    nPos += reader.Feed(std::span(bytes).subspan(nPos, nStep), done);
                }
                // Early on the first chunk dominates: with 100 bytes in, the reader may hold 100
                // plus kFirstChunkBytes. Once more than that has arrived, it may hold at most
                // twice what came.
                EXPECT_LE(reader.HeldBytes(), std::max(2 * nPos, nPos + CFrameReader::kFirstChunkBytes));
            }
            ASSERT_TRUE(done);
            EXPECT_EQ(nPos, bytes.size());
            EXPECT_TRUE(*done == bytes);
            size_t nBefore = 0;
            for (size_t i = 0; i < done->PieceCount(); ++i) {
                const size_t nPiece = done->Piece(i).size();
                // Nothing arrived before the first piece, so only later ones are measured against
                // nBefore, the total size of the pieces ahead of them.
                if (i > 0) {
                    EXPECT_GT(nPiece, 0u) << "piece " << i;
                    EXPECT_LE(nPiece, std::max(nBefore, CFrameReader::kFirstChunkBytes)) << "piece " << i;
                }
                nBefore += nPiece;
            }
            EXPECT_EQ(nBefore, bytes.size());
        }
    }
}
