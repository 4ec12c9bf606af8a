// The record's constructors, and copies and moves that must not leave the data view dangling.

#include "WireTestSupport.h"

#include <gtest/gtest.h>

// Checks what a CPacket holds after each constructor used here and after being copied, moved or
// assigned. A record's data is either in its own m_data, with m_pData null, or outside it, with
// m_pData pointing there; DataBytes gives the address in both cases. The copy and move tests make
// sure that a record with its own data never ends up reading another record's buffer, and that the
// source frame travels along.
TEST(Packet, FreshRecordHoldsNothing)
{
    const CPacket p;
    EXPECT_EQ(p.m_nKind, 0u);
    EXPECT_EQ(DescribeRecord(p), "kind=0 ");
    EXPECT_TRUE(p.m_strDigest.empty() && p.m_strText.empty() && p.m_strInfo.empty() && p.m_strName.empty() &&
                p.m_strServer.empty() && p.m_strTail.empty());
    EXPECT_TRUE(p.m_events.empty() && p.m_data.empty() && p.m_names.empty() && p.m_buf1.empty() && p.m_buf2.empty());
    EXPECT_EQ(p.m_pData, nullptr);
    // The OR is zero only if each field is zero, so one check covers them all, though a failure
    // does not say which field was set.
    EXPECT_EQ(p.m_nConnection | p.m_wCode | p.m_nDataLen | p.m_wDataLen | p.m_dwExtra | p.m_dwFlag | p.m_dwHdr1 |
                  p.m_dwAfter2 | static_cast<uint32_t>(p.m_nRole),
              0u);
    EXPECT_EQ(p.m_block, (std::array<uint8_t, 16>{}));
    EXPECT_EQ(p.m_sourceFrame, nullptr);
}

TEST(Packet, DigestOfTheEmptyTextIsAFullDigest)
{
    const CPacket p(DigestOfText{}, "");
    EXPECT_EQ(p.m_nKind, PK_DIGEST);
    EXPECT_EQ(p.m_strDigest, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Packet, ViewerLeftCarriesCodeZeroAndTheName)
{
    // \xE9 is a single byte above ASCII, and the name must keep it unchanged.
    const CPacket p(ViewerLeftNamed{}, "viewer \xE9");
    EXPECT_EQ(p.m_nKind, PK_VIEWER_LEFT);
    EXPECT_EQ(p.m_wCode, 0u);
    EXPECT_EQ(p.m_strText, "viewer \xE9");
}

TEST(Packet, WelcomeJoinsItsHalvesUnsigned)
{
    struct Case {
        const char* pszFault;
        uint32_t nLow, nHigh;
        uint64_t nExpected;
    };
    const std::vector<Case> cases = {
        {"low_all_ones_is_not_negative", 0xFFFFFFFFu, 0, 4294967295ull},
        {"high_half_is_shifted", 0, 1, 4294967296ull},
        {"halves_not_swapped", 1, 2, 0x0000000200000001ull},
        {"largest", 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull},
        {"start_time_number", static_cast<uint32_t>(20120315143005ull), static_cast<uint32_t>(20120315143005ull >> 32),
         20120315143005ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszFault);
        // The low half comes first: 1 and 2 give 2 * 2^32 + 1 = 8589934593. The start time splits
        // into high half 4684 and low half 2688328541, which has its top bit set and would spoil
        // the sum if it were sign-extended.
        const CPacket p(c.nLow, c.nHigh);
        EXPECT_EQ(p.m_nKind, PK_WELCOME);
        EXPECT_EQ(p.m_nConnection, c.nExpected);
    }
}

TEST(Packet, ServerListKeepsEveryNameInOrder)
{
    // The second list is unsorted and has a repeated and an empty name, so sorting, merging or
    // dropping names would show. The empty list must still set the kind.
    const std::vector<std::vector<std::string>> lists = {{}, {"b", "a", "b", "", "c"}};
    for (const auto& names : lists) {
        const CPacket p(names);
        EXPECT_EQ(p.m_nKind, PK_SERVER_LIST);
        EXPECT_EQ(p.m_names, names);
    }
}

// Copies and moves of records whose data is their own, kept outside them, or absent.
TEST(Packet, CopiesAndMovesKeepTheDataWhereItWas)
{
    // Static, so it outlives the records that view it and its address can be compared throughout.
    static const Bytes foreign = {7, 7, 7};
    struct Case {
        const char* pszFault;
        bool bOwnData;     // m_data holds the bytes
        bool bOutsideView; // m_pData points at foreign
    };
    const std::vector<Case> cases = {{"own_data_viewed_in_the_source", true, false},
                                     {"view_into_foreign_buffer", false, true},
                                     {"no_data", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszFault);
        auto make = [&c] {
            CPacket p;
            p.m_nKind = PK_CONTROL;
            p.m_wDataLen = 3;
            p.m_sourceFrame = std::make_shared<Frame>(Frame{1, 2});
            if (c.bOwnData)
                p.m_data = {1, 2, 3};
            if (c.bOutsideView)
                p.m_pData = foreign.data();
            return p;
        };
        auto expectData = [&c](const CPacket& p) {
            if (c.bOutsideView) {
                EXPECT_EQ(p.DataBytes(), foreign.data());
            } else {
                EXPECT_EQ(p.m_pData, nullptr);
                // Compares addresses, not contents: a pointer copied from the source would show
                // equal bytes while the source lives, yet dangle after it.
                EXPECT_EQ(p.DataBytes(), p.m_data.data()) << "the data of another record";
                EXPECT_EQ(p.m_data, (c.bOwnData ? Bytes{1, 2, 3} : Bytes{}));
            }
            ASSERT_TRUE(p.m_sourceFrame);
            EXPECT_EQ(*p.m_sourceFrame, (Frame{1, 2}));
        };

        CPacket source = make();
        const CPacket copied(source);
        expectData(copied);
        // The source is looked at again because copying must leave it unchanged; it is used once
        // more below before being moved from.
        expectData(source);

        CPacket assigned;
        assigned = source;
        expectData(assigned);

        CPacket moved(std::move(source));
        expectData(moved);

        CPacket moveAssigned;
        moveAssigned = std::move(moved);
        expectData(moveAssigned);

        // Assigning a record to itself must keep its data; an assignment that cleared the target
        // before reading the source would lose it.
        CPacket& self = moveAssigned;
        moveAssigned = self;
        expectData(moveAssigned);
    }
}

TEST(Packet, ACopyOutlivesItsSource)
{
    // Declared outside the block so that the source is destroyed before the copy is encoded. A
    // view still pointing into the source's m_data would then read freed memory.
    CPacket copy;
    {
        CPacket source;
        source.m_nKind = PK_SERVER_DATA;
        source.m_data.assign(64, 0x5A);
        source.m_nDataLen = 64;
        copy = source;
    }
    Bytes body;
    ASSERT_TRUE(EncodeBody(copy, body));
    CPacket decoded;
    ASSERT_TRUE(DecodeBody(body, decoded).bComplete);
    EXPECT_EQ(decoded.m_data, Bytes(64, 0x5A));
}
