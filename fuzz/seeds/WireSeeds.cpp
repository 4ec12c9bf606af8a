// Writes the seed corpora of the wire fuzz targets (Decode, FrameReader, ControlPayload) with the
// project's own encoder: one record of every kind, the variants whose encoding takes another path,
// and a few bodies that end early. Usage: fuzz-seeds-wire <fuzz/corpus folder>.

#include "wire/Cipher.h"
#include "wire/Codec.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A rerun overwrites a seed of the same name, since the file is truncated. Seeds whose names are
// no longer produced stay in the folder until removed by hand.
void Write(const std::filesystem::path& folder, const std::string& strName, const Bytes& bytes)
{
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / strName, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ControlPayloadBytes(uint16_t wKind, const std::string& strServer, const std::string& strViewer)
{
    // Four filler bytes, then the kind with its low byte first: kind 3 gives A1 A2 A3 A4 03 00.
    Bytes payload = {0xA1, 0xA2, 0xA3, 0xA4, static_cast<uint8_t>(wKind), static_cast<uint8_t>(wKind >> 8)};
    for (const std::string* pText : {&strServer, &strViewer}) {
        // Each text follows a 16-bit length, low byte first, so "S" becomes 01 00 53. A text over
        // 65535 bytes would get a length that doesn't match it.
        payload.push_back(static_cast<uint8_t>(pText->size()));
        payload.push_back(static_cast<uint8_t>(pText->size() >> 8));
        payload.insert(payload.end(), pText->begin(), pText->end());
    }
    // Two bytes beyond the last text, so the payload doesn't end where its named fields do. With
    // one-letter names the whole is 6 + 3 + 3 + 2 = 14 bytes.
    payload.insert(payload.end(), {0xF0, 0xF1});
    return payload;
}

// The name becomes a file name in the Decode folder, also with "_cut" and "_frame" appended, so it
// must be unique or a later sample overwrites an earlier one.
struct Sample {
    std::string strName;
    CPacket packet;
};

std::vector<Sample> Samples(const Bytes& control)
{
    std::vector<Sample> samples;
    samples.push_back({"digest", CPacket(DigestOfText{}, "wemb")});
    samples.push_back({"viewer_left", CPacket(ViewerLeftNamed{}, "V")});
    samples.push_back({"welcome", CPacket(1u, 2u)});
    {
        CPacket p;
        p.m_nKind = PK_EVENTS;
        PacketEvent e;
        e.dwE1 = 1, e.wE2 = 2, e.dwE3 = 3, e.dwE4 = 4, e.dwE5 = 5, e.qwE6 = {6, 6, 6, 6, 6, 6, 6, 6}, e.wE7 = 7;
        p.m_events = {e, e};
        p.m_strName = "S";
        samples.push_back({"events", p});
    }
    {
        CPacket p;
        p.m_nKind = PK_SERVER_TEXT;
        p.m_strInfo = "hello";
        p.m_block.fill(0x5A);
        p.m_strServer = "S";
        samples.push_back({"server_text", p});
    }
    {
        CPacket p;
        p.m_nKind = PK_LOGIN;
        p.m_strDigest = CPacket(DigestOfText{}, "wemb").m_strDigest;
        p.m_strName = "V";
        p.m_nRole = 1;
        samples.push_back({"login", p});
    }
    // The two records differ in nothing but the flag, so any difference between their encodings
    // comes from it.
    for (uint32_t dwFlag : {0u, 1u}) {
        CPacket p;
        p.m_nKind = PK_SERVER_DATA;
        p.m_dwA = 1, p.m_dwB = 2, p.m_dwC = 3, p.m_dwD = 4, p.m_dwFlag = dwFlag, p.m_dwExtra = 5;
        p.m_block.fill(0xB7);
        p.m_data = {0x80, 0x00, 0xFF, 0x10, 0x20, 0x30};
        // The length is a field apart from the data and is taken from it after the data is set, 6
        // here.
        p.m_nDataLen = static_cast<uint32_t>(p.m_data.size());
        p.m_strServer = "S";
        p.m_strInfo = "i";
        p.m_strTail = "t";
        samples.push_back({"server_data_flag" + std::to_string(dwFlag), p});
    }
    // The second name holds a byte above 0x7F, so the list isn't pure ASCII.
    samples.push_back({"server_list", CPacket(std::vector<std::string>{"S", "T\xE9"})});
    {
        CPacket p;
        p.m_nKind = PK_CONTROL;
        p.m_data = control;
        p.m_wDataLen = static_cast<uint16_t>(p.m_data.size());
        samples.push_back({"control", p});
    }
    {
        CPacket p;
        p.m_nKind = PK_SERVER_BUFFERS;
        p.m_dwHdr1 = 1, p.m_dwHdr5 = 5, p.m_wHdr1 = 6, p.m_wHdr4 = 9;
        p.m_buf1 = {1, 2, 3};
        p.m_buf2 = {4};
        p.m_dwAfter1 = 10, p.m_dwAfter2 = 11;
        p.m_strServer = "S";
        samples.push_back({"server_buffers", p});
    }
    return samples;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <fuzz/corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root(argv[1]);
    const Bytes control = ControlPayloadBytes(3, "S", "V");

    Write(root / "ControlPayload", "request", ControlPayloadBytes(1, "S", "V"));
    Write(root / "ControlPayload", "reply", ControlPayloadBytes(2, "S", "V"));
    Write(root / "ControlPayload", "join", control);
    // Five bytes end the payload halfway through the 16-bit kind.
    Write(root / "ControlPayload", "short", Bytes{0, 0, 0, 0, 1});

    // Collects the frames of all samples in order; the loop must finish before the frame reader
    // seeds are built from it.
    Bytes stream;
    for (const Sample& sample : Samples(control)) {
        Bytes body;
        // A sample that can't be encoded ends the run with status 1, leaving the seeds written so
        // far in place.
        if (!EncodeBody(sample.packet, body))
            return 1;
        // The leading byte tells the two forms of Decode seed apart: 0 before a plain body, 2
        // before the body of an encoded frame.
        Bytes plain = {0};
        plain.insert(plain.end(), body.begin(), body.end());
        Write(root / "Decode", sample.strName, plain);
        // Cut inside its last field: the rule for bodies that end early.
        Bytes cut(plain.begin(), plain.end() - 2);
        // Dropping two bytes needs a body of at least one byte, because the leading byte is
        // counted in the size too.
        Write(root / "Decode", sample.strName + "_cut", cut);

        const SharedFrame frame = EncodeFrame(sample.packet);
        if (!frame)
            return 1;
        Bytes enciphered = {2};
        // Skips the frame's four length bytes, so the seed holds the body alone; the stream below
        // keeps them.
        enciphered.insert(enciphered.end(), std::next(frame->begin(), 4), frame->end());
        Write(root / "Decode", sample.strName + "_frame", enciphered);
        stream.insert(stream.end(), frame->begin(), frame->end());
        stream.insert(stream.end(), {0, 0, 0, 0}); // an empty frame between messages
    }

    // The frame reader: every frame in one stream, under each limit and cutting plan.
    const std::vector<std::pair<std::string, Bytes>> plans = {
        {"whole", {0}}, {"bytes", {1, 0x00}}, {"in_place", {2, 0x83, 0x05}}, {"mixed", {3, 0x10, 0x81, 0x7F}}};
    // Three option bytes times four plans give twelve files, such as "limit5_in_place".
    for (uint8_t nOptions : {uint8_t{0}, uint8_t{5}, uint8_t{10}}) {
        for (const auto& [strPlan, plan] : plans) {
            Bytes input;
            input.reserve(1 + plan.size() + stream.size());
            input.push_back(nOptions);
            // A plan starts with the number of bytes that follow it in the plan: {2, 0x83, 0x05}
            // has two. The stream begins right after them, so a wrong count would shift where it
            // starts.
            input.insert(input.end(), plan.begin(), plan.end());
            input.insert(input.end(), stream.begin(), stream.end());
            Write(root / "FrameReader", "limit" + std::to_string(nOptions) + "_" + strPlan, input);
        }
    }
    // A length over the login limit, and the prefix of a huge frame with a few bytes of it.
    Write(root / "FrameReader", "over_limit", Bytes{0, 1, 0x7F, 0x01, 0x00, 0x01, 0x00, 1, 2, 3});
    // After the option byte 2 and the one-step plan 0x83, the length bytes 00 00 00 F0 announce
    // 0xF0000000 body bytes, nearly 4 GiB, of which five are present.
    Write(root / "FrameReader", "huge_prefix", Bytes{2, 1, 0x83, 0x00, 0x00, 0x00, 0xF0, 1, 2, 3, 4, 5});
    return 0;
}
