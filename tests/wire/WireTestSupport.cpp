/*
 * Builds records, frames and readable descriptions for the wire tests. SampleRecords supplies
 * records of each kind that DescribeRecord knows, and DescribeRecord turns a record into text so
 * that two of them can be compared as strings. FrameOfBody wraps raw body bytes, well formed or
 * not, into an enciphered frame; DecodeBodyAsFrame sends such a frame through the decoder, and
 * ChainOf splits a frame into pieces at chosen offsets. The samples are built anew on each call,
 * so a test may alter its own without affecting another.
 */
#include "WireTestSupport.h"

#include "wire/Digest.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

// Writes bytes as "[0d 0a]". With n of 0 it writes "[]" and never reads p, so a null pointer is
// fine there.
static void AppendBytes(std::ostringstream& out, const uint8_t* p, size_t n)
{
    out << '[';
    for (size_t i = 0; i < n; ++i) {
        // Two hex digits and the terminating NUL; a uint8_t never needs more than "ff".
        char sz[4];
        std::snprintf(sz, sizeof sz, "%02x", p[i]);
        out << (i ? " " : "") << sz;
    }
    out << ']';
}

// Text goes out as hex so that NULs, high bytes and invalid UTF-8 show up in a comparison: "PC"
// under the name server becomes "server=[50 43] ".
static void AppendText(std::ostringstream& out, const char* pszName, const std::string& str)
{
    out << pszName << '=';
    AppendBytes(out, reinterpret_cast<const uint8_t*>(str.data()), str.size());
    out << ' ';
}

// Prints only the fields that belong to the record's kind, so leftovers in other fields do not
// make two records differ. An unknown kind yields just its number. A new field has to be added
// here too, or comparisons based on this text will not notice it.
std::string DescribeRecord(const CPacket& packet)
{
    std::ostringstream out;
    out << "kind=" << unsigned(packet.m_nKind) << ' ';
    switch (packet.m_nKind) {
    case PK_DIGEST:
        AppendText(out, "digest", packet.m_strDigest);
        break;
    case PK_VIEWER_LEFT:
        out << "code=" << packet.m_wCode << ' ';
        AppendText(out, "text", packet.m_strText);
        break;
    case PK_WELCOME:
        out << "connection=" << packet.m_nConnection;
        break;
    case PK_EVENTS:
        out << "events=" << packet.m_events.size() << ' ';
        // Events are written in stored order after their count, so a lost, added or reordered
        // event changes the text.
        for (const PacketEvent& e : packet.m_events) {
            out << '{' << e.dwE1 << ',' << e.wE2 << ',' << e.dwE3 << ',' << e.dwE4 << ',' << e.dwE5 << ',';
            AppendBytes(out, e.qwE6.data(), e.qwE6.size());
            out << ',' << e.wE7 << "} ";
        }
        AppendText(out, "name", packet.m_strName);
        break;
    case PK_SERVER_TEXT:
        AppendText(out, "info", packet.m_strInfo);
        out << "block=";
        AppendBytes(out, packet.m_block.data(), packet.m_block.size());
        out << ' ';
        AppendText(out, "server", packet.m_strServer);
        break;
    case PK_LOGIN:
        AppendText(out, "digest", packet.m_strDigest);
        AppendText(out, "name", packet.m_strName);
        out << "role=" << packet.m_nRole;
        break;
    case PK_SERVER_DATA:
        // m_dwExtra travels only when the flag is 0. For any other flag it is printed as 0, so a
        // value the sender left there does not count as a difference from the decoded record.
        out << "A=" << packet.m_dwA << " B=" << packet.m_dwB << " C=" << packet.m_dwC << " D=" << packet.m_dwD
            << " flag=" << packet.m_dwFlag << " extra=" << (packet.m_dwFlag == 0 ? packet.m_dwExtra : 0) << " block=";
        AppendBytes(out, packet.m_block.data(), packet.m_block.size());
        out << " len=" << packet.m_nDataLen << " data=";
        // The claimed length can exceed what is stored, as in a truncated record, so the smaller
        // of the two bounds the read. The claim itself is still visible: len=1048576 with data=[]
        // for a record whose data never arrived.
        if (packet.m_pData == nullptr)
            AppendBytes(out, packet.m_data.data(), std::min<size_t>(packet.m_nDataLen, packet.m_data.size()));
        else
            AppendBytes(out, packet.m_pData, packet.m_nDataLen); // a sender's outside view
        if (packet.m_bTruncated)
            out << " truncated";
        out << ' ';
        AppendText(out, "server", packet.m_strServer);
        AppendText(out, "info", packet.m_strInfo);
        AppendText(out, "tail", packet.m_strTail);
        break;
    case PK_SERVER_LIST:
        out << "names=" << packet.m_names.size() << ' ';
        for (const std::string& str : packet.m_names)
            AppendText(out, "-", str);
        break;
    case PK_CONTROL:
        out << "len=" << packet.m_wDataLen << " data=";
        // The same bound as for server data, but against the 16-bit m_wDataLen.
        if (packet.m_pData == nullptr)
            AppendBytes(out, packet.m_data.data(), std::min<size_t>(packet.m_wDataLen, packet.m_data.size()));
        else
            AppendBytes(out, packet.m_pData, packet.m_wDataLen); // a sender's outside view
        if (packet.m_bTruncated)
            out << " truncated";
        break;
    case PK_SERVER_BUFFERS:
        out << "hdr=" << packet.m_dwHdr1 << ',' << packet.m_dwHdr2 << ',' << packet.m_dwHdr3 << ',' << packet.m_dwHdr4
            << ',' << packet.m_dwHdr5 << ',' << packet.m_wHdr1 << ',' << packet.m_wHdr2 << ',' << packet.m_wHdr3 << ','
            << packet.m_wHdr4 << " buf1=";
        AppendBytes(out, packet.m_buf1.data(), packet.m_buf1.size());
        out << " after1=" << packet.m_dwAfter1 << " buf2=";
        AppendBytes(out, packet.m_buf2.data(), packet.m_buf2.size());
        out << " after2=" << packet.m_dwAfter2 << ' ';
        AppendText(out, "server", packet.m_strServer);
        if (packet.m_bTruncated)
            out << " truncated";
        break;
    default:
        break;
    }
    return out.str();
}

// The caller chooses the body freely, including malformed ones, because nothing here inspects it.
// The prefix is the body's size, little-endian and not enciphered: 300 bytes give 2C 01 00 00. An
// empty body gives a frame of the prefix alone.
SharedFrame FrameOfBody(const Bytes& body, CCipher& cipher)
{
    auto pFrame = std::make_shared<Frame>(4 + body.size());
    const auto nLength = static_cast<uint32_t>(body.size());
    for (size_t i = 0; i < 4; ++i)
        pFrame->First()[i] = static_cast<uint8_t>(nLength >> (8 * i));
    cipher.Apply(body, pFrame->First().data() + 4);
    return pFrame;
}

// Cuts are offsets into the whole frame, prefix included, in ascending order and no larger than
// its size. Cuts of 4 and 7 in a 10-byte frame give pieces of 4, 3 and 3 bytes. A cut below the
// one before it would make the unsigned piece size wrap.
SharedFrame ChainOf(const Frame& frame, const std::vector<size_t>& cuts)
{
    const Bytes bytes = frame.Bytes();
    std::vector<size_t> ends = cuts;
    // The frame's end closes the last piece. It also keeps ends[0] valid when no cuts are given,
    // and the result is then a single piece.
    ends.push_back(bytes.size());
    auto pChain = std::make_shared<Frame>(Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(ends[0])));
    for (size_t i = 1; i < ends.size(); ++i) {
        const size_t nBytes = ends[i] - ends[i - 1];
        // Each later piece gets a buffer of its own, which is handed over to the chain, so the
        // chain does not depend on the local copy of the bytes.
        auto pChunk = std::make_shared<uint8_t[]>(nBytes);
        std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(ends[i - 1]), nBytes, pChunk.get());
        pChain->AppendPiece(std::move(pChunk), nBytes);
    }
    return pChain;
}

// The decoder's result is dropped on purpose of use: the returned packet is whatever decoding left
// in it, so a caller interested in failure must look at the fields or at the trace.
CPacket DecodeBodyAsFrame(const Bytes& body, uint32_t nMaxBodyBytes)
{
    CPacket packet;
    DecodeFrame(FrameOfBody(body), packet, WireCipher(), nMaxBodyBytes);
    return packet;
}

std::string Hex(const Bytes& bytes)
{
    std::ostringstream out;
    AppendBytes(out, bytes.data(), bytes.size());
    return out.str();
}

// The seed makes each event distinct, and several fields sit near an edge. Seed 0 gives dwE4 all
// ones, and seed 1 moves wE7 from 0x7FFF to 0x8000, across the sign bit.
static PacketEvent SampleEvent(uint32_t nSeed)
{
    PacketEvent event;
    event.dwE1 = 0x11223344u + nSeed;
    event.wE2 = static_cast<uint16_t>(0xA1B2 + nSeed);
    event.dwE3 = 0x80000001u ^ nSeed;
    event.dwE4 = 0xFFFFFFFFu - nSeed;
    event.dwE5 = nSeed;
    event.qwE6 = {1, 2, 3, 4, 0xFD, 0xFE, 0xFF, static_cast<uint8_t>(nSeed)};
    event.wE7 = static_cast<uint16_t>(0x7FFF + nSeed);
    return event;
}

// Changes the bytes only. The caller must set m_nDataLen or m_wDataLen to match, depending on the
// kind.
static void SetData(CPacket& packet, Bytes data)
{
    packet.m_data = std::move(data);
}

// Other tests depend on this list: one forwards the first sample, so that one must remain
// encodable, and another skips "server_buffers_longest" by name.
std::vector<SampleRecord> SampleRecords()
{
    std::vector<SampleRecord> samples;
    // Takes the packet by value, so a block can go on changing its p and add it again without
    // touching the samples already stored.
    auto add = [&samples](std::string strName, CPacket packet) {
        samples.push_back({std::move(strName), std::move(packet)});
    };

    add("digest", CPacket(DigestOfText{}, "wemb"));
    {
        CPacket p;
        p.m_nKind = PK_DIGEST;
        add("digest_empty", p);
    }
    add("viewer_left", CPacket(ViewerLeftNamed{}, "viewer-7"));
    {
        // A two-byte UTF-8 character followed by 0xFF, which is never valid UTF-8: text has to
        // travel as plain bytes.
        CPacket p(ViewerLeftNamed{}, "caf\xC3\xA9\xFF");
        p.m_wCode = 0xBEEF;
        add("viewer_left_code_and_high_bytes", p);
    }
    add("welcome_one", CPacket(1, 0));
    add("welcome_largest", CPacket(0xFFFFFFFFu, 0xFFFFFFFFu));
    {
        CPacket p;
        p.m_nKind = PK_EVENTS;
        p.m_events = {SampleEvent(0), SampleEvent(1), SampleEvent(0xFF)};
        p.m_strName = "server-A";
        add("events", p);
    }
    {
        CPacket p;
        p.m_nKind = PK_EVENTS;
        p.m_strName = "Anonymous";
        add("events_none", p);
    }
    {
        CPacket p;
        p.m_nKind = PK_SERVER_TEXT;
        p.m_strInfo = "clipboard \x80\x81 text";
        for (size_t i = 0; i < p.m_block.size(); ++i)
            p.m_block[i] = static_cast<uint8_t>(0xF0 + i);
        p.m_strServer = "server-A";
        add("server_text", p);
    }
    {
        CPacket p;
        p.m_nKind = PK_LOGIN;
        p.m_strDigest = DigestHex("wemb");
        p.m_strName = "server-A";
        p.m_nRole = 0;
        add("login_server", p);
    }
    {
        CPacket p;
        p.m_nKind = PK_LOGIN;
        p.m_strDigest = DigestHex("wemb");
        p.m_strName = "viewer-1";
        // A negative role shows whether the sign survives the trip.
        p.m_nRole = -2;
        add("login_viewer_negative_role", p);
    }
    {
        CPacket p;
        p.m_nKind = PK_SERVER_DATA;
        // Each field gets its own pattern, so two fields swapped in the codec would show in the
        // description.
        p.m_dwA = 0xA0A0A0A0u;
        p.m_dwB = 0xB1B1B1B1u;
        p.m_dwC = 0xC2C2C2C2u;
        p.m_dwD = 0xD3D3D3D3u;
        p.m_dwFlag = 0;
        p.m_dwExtra = 0xE4E4E4E4u;
        p.m_block.fill(0x5A);
        // 300 bytes need more than one byte of the length field, and the step of 7 wraps at 256,
        // so byte 37 is 259 - 256 = 3.
        Bytes data(300);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 7);
        SetData(p, std::move(data));
        p.m_nDataLen = 300;
        p.m_strServer = "server-A";
        p.m_strInfo = "info";
        p.m_strTail = "tail";
        add("server_data_flag_zero", p);
        p.m_dwFlag = 1;
        // With a non-zero flag this field is not sent, so it is cleared to match what a decoder
        // can give back.
        p.m_dwExtra = 0;
        add("server_data_flag_set", p);
        SetData(p, {});
        p.m_nDataLen = 0;
        p.m_strInfo.clear();
        p.m_strTail.clear();
        add("server_data_empty", p);
    }
    // Names out of order, one of them twice, and one that is not valid UTF-8.
    add("server_list", CPacket(std::vector<std::string>{"zeta", "alpha", "zeta", "\xFE\xFF"}));
    add("server_list_empty", CPacket(std::vector<std::string>{}));
    {
        CPacket p;
        p.m_nKind = PK_CONTROL;
        // Nine bytes with a NUL in the middle, so treating the payload as a C string would lose
        // its end.
        SetData(p, {1, 's', 'e', 'r', 'v', 'e', 'r', 0, 0xFF});
        p.m_wDataLen = 9;
        add("control", p);
        SetData(p, {});
        p.m_wDataLen = 0;
        add("control_empty", p);
    }
    {
        CPacket p;
        p.m_nKind = PK_SERVER_BUFFERS;
        p.m_dwHdr1 = 1;
        p.m_dwHdr2 = 0xFFFFFFFFu;
        p.m_dwHdr3 = 3;
        p.m_dwHdr4 = 0x80000000u;
        p.m_dwHdr5 = 5;
        p.m_wHdr1 = 0x0102;
        p.m_wHdr2 = 0xFFFF;
        p.m_wHdr3 = 0;
        p.m_wHdr4 = 0x8000;
        p.m_buf1 = {9, 8, 7};
        p.m_dwAfter1 = 0xAF1AF1AFu;
        p.m_buf2 = {0xFF, 0x00, 0x80};
        p.m_dwAfter2 = 0xAF2AF2AFu;
        p.m_strServer = "server-A";
        add("server_buffers", p);
        // The header fields and the server name keep their values; only the two runs become empty.
        p.m_buf1.clear();
        p.m_buf2.clear();
        add("server_buffers_empty", p);
        // 65535 is the largest length that 16 bits can hold. The two fills differ, so a mix-up of
        // the runs would be visible.
        p.m_buf1.assign(65535, 0xC3);
        p.m_buf2.assign(65535, 0x3C);
        add("server_buffers_longest", p);
    }
    return samples;
}
