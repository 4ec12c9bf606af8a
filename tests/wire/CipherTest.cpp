// The key-stream cipher against RC4 itself: nettle's ARCFOUR restarted for every operation, and
// the published RC4 vectors.

#include "WireTestSupport.h"

#include <gtest/gtest.h>
#include <nettle/arcfour.h>
#include <nettle/md5.h>
#include <random>

// Compares the cipher with an independent RC4 that starts afresh from the key for each message.
// KeyOf and PlainRc4 give the expected bytes and Pattern gives seeded plain text, so a failure
// repeats on the next run. Single cipher instances are kept over many calls, which shows that an
// operation starts at key-stream offset zero however far the stream has already grown. Published
// vectors then tie the raw-key constructor to RC4, and further tests fix the buffer, length and
// key rules. The current key input is shared by the whole process, so the test that changes it
// runs on a fixture that restores it.
static Bytes KeyOf(std::string_view strKeyInput)
{
    Bytes key(MD5_DIGEST_SIZE);
    md5_ctx hash;
    md5_init(&hash);
    md5_update(&hash, strKeyInput.size(), reinterpret_cast<const uint8_t*>(strKeyInput.data()));
    // MD5 gives 16 bytes and key.size() asks for all of them; the whole digest serves as the RC4
    // key.
    md5_digest(&hash, key.size(), key.data());
    return key;
}

// Plain RC4 from the key, as every operation of the cipher must behave.
static Bytes PlainRc4(const Bytes& key, const Bytes& data)
{
    // RC4 state moves on with each byte, so a context kept between calls would continue in
    // mid-stream. A new one makes each call start at offset zero.
    arcfour_ctx rc4;
    arcfour_set_key(&rc4, key.size(), key.data());
    Bytes out(data.size());
    if (!data.empty())
        arcfour_crypt(&rc4, data.size(), out.data(), data.data());
    return out;
}

// The standard fixes the output of mt19937 for a given seed, so equal arguments give equal bytes
// on any platform. Only the low eight bits of each draw are used.
static Bytes Pattern(size_t nLength, uint32_t nSeed)
{
    std::mt19937 random(nSeed);
    Bytes bytes(nLength);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

// Reads two digits and skips one separator at a time: "01 02 03" has 8 characters, so i takes 0, 3
// and 6 and gives three bytes. Writing the bound as i + 1 < size also keeps empty text from
// wrapping the unsigned size.
static Bytes FromHex(std::string_view strHex)
{
    Bytes bytes;
    for (size_t i = 0; i + 1 < strHex.size(); i += 3)
        bytes.push_back(static_cast<uint8_t>(std::stoul(std::string(strHex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// Lengths on both sides of the word loop and of the first key-stream allocation, and large ones.
static const std::vector<size_t> kLengths = {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 4095, 4096, 4097, 65536, 1u << 20};

TEST(Cipher, EqualsPlainRc4ForEveryLengthWhicheverOrderTheStreamGrows)
{
    const Bytes key = KeyOf("VexaRelayKey");
    struct Order {
        const char* pszFault;
        std::vector<size_t> lengths;
    };
    std::vector<size_t> descending(kLengths.rbegin(), kLengths.rend());
    std::vector<size_t> shuffled = kLengths;
    // The generator has a fixed seed, so one standard library gives the same order on each run and
    // a failing length can be found again.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    const std::vector<Order> orders = {
        {"growing_step_by_step", kLengths}, {"largest_first", descending}, {"mixed", shuffled}};
    for (const Order& order : orders) {
        // Made once per order and not once per length, because the lengths must share one key
        // stream. A new cipher for each length would never read from a stream that an earlier,
        // different length had grown.
        CCipher cipher("VexaRelayKey");
        for (size_t nLength : order.lengths) {
            SCOPED_TRACE(std::string(order.pszFault) + " length " + std::to_string(nLength));
            // The length is also the seed, so neighbouring rows have different plain text and
            // output left over from the row before does not pass for the present one.
            const Bytes plain = Pattern(nLength, static_cast<uint32_t>(nLength));
            const Bytes expected = PlainRc4(key, plain);
            ASSERT_EQ(cipher.Encrypt(plain.data(), static_cast<uint32_t>(plain.size())), nLength);
            ASSERT_EQ(cipher.m_nLength, nLength);
            if (nLength != 0) {
                // Only the expected.size() leading bytes are compared. The buffer may be longer
                // than the message, so m_nLength and not the buffer size says where the cipher
                // text ends.
                ASSERT_TRUE(std::equal(expected.begin(), expected.end(), cipher.m_buffer.begin()));
            }

            Bytes inPlace = plain;
            cipher.Apply(inPlace);
            ASSERT_TRUE(inPlace == expected);
        }
    }
}

TEST(Cipher, MisalignedSpansAreEnciphered)
{
    const Bytes key = KeyOf("VexaRelayKey");
    CCipher cipher("VexaRelayKey");
    const Bytes source = Pattern(200, 1);
    // Eight successive offsets meet each possible position within an eight-byte word. The furthest
    // span ends at 7 + 150 = 157 of 200 bytes, so at least 43 bytes behind it remain to be checked
    // for stray writes.
    for (size_t nOffset = 0; nOffset < 8; ++nOffset) {
        for (size_t nLength : {size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{63}, size_t{65}, size_t{150}}) {
            SCOPED_TRACE("offset " + std::to_string(nOffset) + " length " + std::to_string(nLength));
            const Bytes plain(source.begin() + static_cast<ptrdiff_t>(nOffset),
                              source.begin() + static_cast<ptrdiff_t>(nOffset + nLength));
            const Bytes expected = PlainRc4(key, plain);
            Bytes buffer = source;
            cipher.Apply(std::span<uint8_t>(buffer.data() + nOffset, nLength));
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin() + static_cast<ptrdiff_t>(nOffset)));
            // Bytes beside the span stay as they were.
            EXPECT_TRUE(std::equal(source.begin(), source.begin() + static_cast<ptrdiff_t>(nOffset), buffer.begin()));
            EXPECT_TRUE(std::equal(source.begin() + static_cast<ptrdiff_t>(nOffset + nLength), source.end(),
                                   buffer.begin() + static_cast<ptrdiff_t>(nOffset + nLength)));
            // The spare first byte puts the output on an odd address, unlike the input, and its
            // value 0xAA shows whether anything was written ahead of the output pointer.
            Bytes out(nLength + 1, 0xAA);
            cipher.Apply(plain, out.data() + 1);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + 1));
            EXPECT_EQ(out[0], 0xAA);
        }
    }
}

// RC4 test vectors published for the keys 0x0102030405 and 0x0102...10: 16 key-stream bytes at
// each offset.
TEST(Cipher, KeyStreamMatchesPublishedVectors)
{
    struct Vector {
        const char* pszKey;
        size_t nOffset;
        const char* pszStream;
    };
    const char* psz40 = "01 02 03 04 05";
    const char* psz128 = "01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10";
    const std::vector<Vector> vectors = {
        {psz40, 0, "b2 39 63 05 f0 3d c0 27 cc c3 52 4a 0a 11 18 a8"},
        {psz40, 16, "69 82 94 4f 18 fc 82 d5 89 c4 03 a4 7a 0d 09 19"},
        {psz40, 240, "28 cb 11 32 c9 6c e2 86 42 1d ca ad b8 b6 9e ae"},
        {psz40, 256, "1c fc f6 2b 03 ed db 64 1d 77 df cf 7f 8d 8c 93"},
        {psz40, 496, "42 b7 d0 cd d9 18 a8 a3 3d d5 17 81 c8 1f 40 41"},
        {psz40, 512, "64 59 84 44 32 a7 da 92 3c fb 3e b4 98 06 61 f6"},
        {psz40, 752, "ec 10 32 7b de 2b ee fd 18 f9 27 76 80 45 7e 22"},
        {psz40, 768, "eb 62 63 8d 4f 0b a1 fe 9f ca 20 e0 5b f8 ff 2b"},
        {psz40, 1008, "45 12 90 48 e6 a0 ed 0b 56 b4 90 33 8f 07 8d a5"},
        {psz40, 1024, "30 ab bc c7 c2 0b 01 60 9f 23 ee 2d 5f 6b b7 df"},
        {psz40, 1520, "32 94 f7 44 d8 f9 79 05 07 e7 0f 62 e5 bb ce ea"},
        {psz40, 1536, "d8 72 9d b4 18 82 25 9b ee 4f 82 53 25 f5 a1 30"},
        {psz40, 2032, "1e b1 4a 0c 13 b3 bf 47 fa 2a 0b a9 3a d4 5b 8b"},
        {psz40, 2048, "cc 58 2f 8b a9 f2 65 e2 b1 be 91 12 e9 75 d2 d7"},
        {psz40, 3056, "f2 e3 0f 9b d1 02 ec bf 75 aa ad e9 bc 35 c4 3c"},
        {psz128, 0, "9a c7 cc 9a 60 9d 1e f7 b2 93 28 99 cd e4 1b 97"},
        {psz128, 16, "52 48 c4 95 90 14 12 6a 6e 8a 84 f1 1d 1a 9e 1c"},
        {psz128, 240, "06 59 02 e4 b6 20 f6 cc 36 c8 58 9f 66 43 2f 2b"},
        {psz128, 256, "d3 9d 56 6b c6 bc e3 01 07 68 15 15 49 f3 87 3f"},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(std::string(v.pszKey) + " at " + std::to_string(v.nOffset));
        // The vectors state the RC4 key itself. The constructor that takes text would hash it with
        // MD5 first and give another stream.
        CCipher cipher(RawCipherKey{}, FromHex(v.pszKey));
        // RC4 combines data and key stream by XOR, so zeros come out as the stream itself. For
        // offset 240 the buffer has 256 zeros and its last 16 bytes, 240 to 255, are compared.
        Bytes stream(v.nOffset + 16, 0);
        cipher.Apply(stream);
        EXPECT_EQ(Hex(Bytes(stream.begin() + static_cast<ptrdiff_t>(v.nOffset), stream.end())),
                  Hex(FromHex(v.pszStream)));
    }
}

TEST(Cipher, ClassicTextVectors)
{
    struct Vector {
        std::string_view strKey;
        std::string_view strPlain;
        const char* pszCipher;
    };
    const std::vector<Vector> vectors = {
        {"Key", "Plaintext", "bb f3 16 e8 d9 40 af 0a d3"},
        {"Wiki", "pedia", "10 21 bf 04 20"},
        {"Secret", "Attack at dawn", "45 a0 1f 64 5f c3 5b 38 35 52 54 4b 9b f5"},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(std::string(v.strKey));
        CCipher cipher(RawCipherKey{}, Bytes(v.strKey.begin(), v.strKey.end()));
        Bytes data(v.strPlain.begin(), v.strPlain.end());
        cipher.Apply(data);
        EXPECT_EQ(Hex(data), Hex(FromHex(v.pszCipher)));
    }
}

TEST(Cipher, KeyIsTheMd5OfTheKeyInput)
{
    // The third input is not valid UTF-8, since FF never occurs there. It shows that the key input
    // is hashed byte for byte, with no text conversion on the way.
    for (std::string_view strInput :
         {std::string_view("VexaRelayKey"), std::string_view(""), std::string_view("\xC3\xA9\xFF key")}) {
        SCOPED_TRACE(std::string(strInput));
        CCipher byInput(strInput);
        CCipher byKey(RawCipherKey{}, KeyOf(strInput));
        Bytes a(100, 0);
        Bytes b(100, 0);
        byInput.Apply(a);
        byKey.Apply(b);
        EXPECT_EQ(a, b);
    }
}

TEST(Cipher, EncryptOfNothingLeavesTheOldBuffer)
{
    CCipher cipher;
    const Bytes plain = {1, 2, 3};
    ASSERT_EQ(cipher.Encrypt(plain.data(), 3), 3u);
    const Bytes before = cipher.m_buffer;
    // Length zero is accepted with a null pointer. It sets m_nLength to 0 but keeps the three old
    // bytes in m_buffer, so m_buffer alone does not tell whether there is a current message.
    EXPECT_EQ(cipher.Encrypt(nullptr, 0), 0u);
    EXPECT_EQ(cipher.m_nLength, 0u);
    EXPECT_EQ(cipher.m_buffer, before);
    Bytes out = {9};
    // With nothing to decipher the output is not even cleared: the 9 stays. A caller has to go by
    // the returned count.
    EXPECT_EQ(cipher.Decrypt(out), 0u);
    EXPECT_EQ(out, Bytes{9});
}

TEST(Cipher, DecryptGivesBackWhatWasEncryptedInAnyInterleaving)
{
    CCipher cipher;
    CCipher other;
    const Bytes first = Pattern(5000, 11);
    Bytes second = Pattern(40, 12);
    for (size_t i = 0; i < second.size(); ++i)
        second[i] |= 0x80; // bytes above 127

    ASSERT_EQ(cipher.Encrypt(first.data(), static_cast<uint32_t>(first.size())), first.size());
    // Copied because the next Encrypt writes into the same m_buffer.
    const Bytes firstCipher = cipher.m_buffer;
    ASSERT_EQ(cipher.Encrypt(second.data(), static_cast<uint32_t>(second.size())), second.size());
    const Bytes secondCipher(cipher.m_buffer.begin(), cipher.m_buffer.begin() + 40);

    // Enciphering the same bytes with another instance gives the same cipher text.
    ASSERT_EQ(other.Encrypt(second.data(), static_cast<uint32_t>(second.size())), second.size());
    EXPECT_EQ(Bytes(other.m_buffer.begin(), other.m_buffer.begin() + 40), secondCipher);

    Bytes plain;
    cipher.Load(firstCipher.data(), static_cast<uint32_t>(firstCipher.size()));
    ASSERT_EQ(cipher.Decrypt(plain), first.size());
    EXPECT_EQ(plain, first);
    EXPECT_EQ(cipher.m_buffer, firstCipher); // Decrypt leaves the loaded text alone

    cipher.Load(secondCipher.data(), static_cast<uint32_t>(secondCipher.size()));
    ASSERT_EQ(cipher.Decrypt(plain), second.size());
    EXPECT_EQ(plain, second);

    // This instance has so far enciphered only 40 bytes, so deciphering 5000 bytes also needs more
    // key stream than it has used before.
    other.Load(firstCipher.data(), static_cast<uint32_t>(firstCipher.size()));
    ASSERT_EQ(other.Decrypt(plain), first.size());
    EXPECT_EQ(plain, first);
}

TEST(Cipher, DecryptReadsNoFurtherThanTheBuffer)
{
    CCipher cipher;
    const Bytes text = {1, 2, 3, 4};
    cipher.Load(text.data(), 4);
    // Claims more than was loaded. Decrypt must stop at the 4 bytes in m_buffer, whatever
    // m_nLength says, or it would read past the end of the vector.
    cipher.m_nLength = 100;
    Bytes plain;
    EXPECT_EQ(cipher.Decrypt(plain), 4u);
}

TEST(Cipher, RawKeysOutsideRc4RangeAreRefused)
{
    // RC4 takes keys of 1 to 256 bytes. The rows stand just outside both ends, at 0 and 257, and
    // on the upper limit itself.
    EXPECT_THROW(CCipher(RawCipherKey{}, Bytes{}), std::invalid_argument);
    EXPECT_THROW(CCipher(RawCipherKey{}, Bytes(257, 1)), std::invalid_argument);
    EXPECT_NO_THROW(CCipher(RawCipherKey{}, Bytes(256, 1)));
}

// Puts the built-in key input back whatever the test did.
class WireCipherKey : public ::testing::Test {
protected:
    // GoogleTest calls this after a fatal assertion too, so a test that stops half-way does not
    // leave its key input to later tests in the process.
    void TearDown() override { SetCurrentKeyInput(std::string(BuiltInKeyInput())); }
};

TEST_F(WireCipherKey, RekeysInPlaceWhenTheKeyInputChanges)
{
    EXPECT_EQ(CurrentKeyInput(), BuiltInKeyInput());
    CCipher& wire = WireCipher();
    const Bytes plain = {0, 0, 0, 0};
    auto encipher = [&plain](CCipher& cipher) {
        Bytes out = plain;
        cipher.Apply(out);
        return out;
    };
    const Bytes builtIn = encipher(wire);

    SetCurrentKeyInput("another key input");
    CCipher& rekeyed = WireCipher();
    // Both references name one object, so the earlier reference enciphers with the new key as
    // well. Output under the former key has to be kept as bytes, as builtIn is.
    EXPECT_EQ(&rekeyed, &wire);
    CCipher expected(std::string_view("another key input"));
    EXPECT_EQ(encipher(rekeyed), encipher(expected));
    EXPECT_NE(encipher(rekeyed), builtIn);

    // Going back must give the first bytes again, which fails if any key stream of the other key
    // is still in use.
    SetCurrentKeyInput(std::string(BuiltInKeyInput()));
    EXPECT_EQ(encipher(WireCipher()), builtIn);
}

TEST(Cipher, PiecesDecipheredAtTheirOffsetsMakeTheWholeMessage)
{
    // The decoder deciphers field by field; any cut of a message must give the same bytes as
    // deciphering it whole, also when a piece first grows the stream.
    const Bytes plain = Pattern(70000, 7);
    const Bytes whole = PlainRc4(KeyOf("VexaRelayKey"), plain);
    // Each list holds the borders of adjoining pieces: {0, 4, 5, 9, 70000} cuts into bytes 0 to 3,
    // 4, 5 to 8 and 9 to 69999. The small pieces have the sizes of a length field, a kind and a
    // number.
    const std::vector<std::vector<size_t>> cuts = {
        {0, 4, 5, 9, 70000}, {0, 1, 4095, 4096, 4097, 70000}, {0, 65536, 70000}};
    for (const auto& cut : cuts) {
        CCipher cipher("VexaRelayKey");
        Bytes pieces(plain.size());
        for (size_t i = cut.size() - 1; i > 0; --i) // last piece first: it grows the stream
            cipher.ApplyAt(cut[i - 1], std::span<const uint8_t>(plain).subspan(cut[i - 1], cut[i] - cut[i - 1]),
                           pieces.data() + cut[i - 1]);
        EXPECT_EQ(pieces, whole) << "cut into " << cut.size() - 1 << " pieces";
    }
}
