#include "wire/Cipher.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <nettle/arcfour.h>
#include <nettle/md5.h>
#include <stdexcept>

#ifndef VEXA_KEY_INPUT
#define VEXA_KEY_INPUT "VexaRelayKey"
#endif

// The RC4 key stream of one key, from its first byte. It is generated once and kept: every
// operation restarts RC4 from the key, so every operation needs exactly a prefix of this stream.
class CCipher::CKeyStream {
public:
    explicit CKeyStream(std::span<const uint8_t> key) { arcfour_set_key(&m_rc4, key.size(), key.data()); }

    // At least nLength bytes of the stream.
    const uint8_t* Bytes(size_t nLength)
    {
        if (nLength > m_stream.size())
            Grow(nLength);
        return m_stream.data();
    }

private:
    // Doubling keeps the cost of growing in small steps linear; starting from a power of two keeps
    // the stream at most twice the longest operation.
    static constexpr size_t kFirstStreamBytes = 4096;

    void Grow(size_t nLength)
    {
        const size_t nOld = m_stream.size();
        const size_t nNew = std::max({nLength, 2 * nOld, kFirstStreamBytes});
        m_stream.resize(nNew);
        // The RC4 context continues where the kept stream ends; enciphering zeros yields the stream.
        arcfour_crypt(&m_rc4, nNew - nOld, m_stream.data() + nOld, m_stream.data() + nOld);
    }

    arcfour_ctx m_rc4;
    std::vector<uint8_t> m_stream;
};

// XOR in words: the loop body is branch-free and wide enough for the compiler to use vector
// registers, so applying the stream runs at memory speed. pOut may equal pIn.
static void XorWithStream(uint8_t* pOut, const uint8_t* pIn, const uint8_t* pStream, size_t nLength)
{
    constexpr size_t kChunk = 32;
    size_t i = 0;
    for (; i + kChunk <= nLength; i += kChunk) {
        uint64_t data[kChunk / 8];
        uint64_t stream[kChunk / 8];
        std::memcpy(data, pIn + i, kChunk);
        std::memcpy(stream, pStream + i, kChunk);
        for (size_t j = 0; j < kChunk / 8; ++j)
            data[j] ^= stream[j];
        std::memcpy(pOut + i, data, kChunk);
    }
    for (; i < nLength; ++i)
        pOut[i] = static_cast<uint8_t>(pIn[i] ^ pStream[i]);
}

static std::array<uint8_t, MD5_DIGEST_SIZE> KeyOfInput(std::string_view strKeyInput)
{
    // RC4 keys no longer than the MD5 value are the first bytes of MD5(key input): all 16 of them.
    md5_ctx hash;
    md5_init(&hash);
    md5_update(&hash, strKeyInput.size(), reinterpret_cast<const uint8_t*>(strKeyInput.data()));
    std::array<uint8_t, MD5_DIGEST_SIZE> key;
    md5_digest(&hash, key.size(), key.data());
    return key;
}

CCipher::CCipher(std::string_view strKeyInput) : m_pKeyStream(std::make_unique<CKeyStream>(KeyOfInput(strKeyInput)))
{
}

CCipher::CCipher(RawCipherKey, std::span<const uint8_t> key)
{
    if (key.empty() || key.size() > ARCFOUR_MAX_KEY_SIZE)
        throw std::invalid_argument("RC4 keys have 1 to 256 bytes");
    m_pKeyStream = std::make_unique<CKeyStream>(key);
}

CCipher::~CCipher() = default;

uint32_t CCipher::Encrypt(const uint8_t* pData, uint32_t nLength)
{
    m_nLength = nLength;
    if (nLength == 0)
        return 0;
    m_buffer.resize(nLength);
    Apply(std::span<const uint8_t>(pData, nLength), m_buffer.data());
    return nLength;
}

void CCipher::Load(const uint8_t* pData, uint32_t nLength)
{
    m_buffer.assign(pData, pData + nLength);
    m_nLength = nLength;
}

uint32_t CCipher::Decrypt(std::vector<uint8_t>& plain)
{
    // m_nLength is public; never read past what the buffer holds.
    const uint32_t nLength = static_cast<uint32_t>(std::min<size_t>(m_nLength, m_buffer.size()));
    if (nLength == 0)
        return 0;
    plain.resize(nLength);
    Apply(std::span<const uint8_t>(m_buffer.data(), nLength), plain.data());
    return nLength;
}

void CCipher::Apply(std::span<uint8_t> bytes)
{
    if (bytes.empty())
        return;
    XorWithStream(bytes.data(), bytes.data(), m_pKeyStream->Bytes(bytes.size()), bytes.size());
}

void CCipher::Apply(std::span<const uint8_t> in, uint8_t* pOut)
{
    ApplyAt(0, in, pOut);
}

void CCipher::ApplyAt(size_t nStreamOffset, std::span<const uint8_t> in, uint8_t* pOut)
{
    if (in.empty())
        return;
    const uint8_t* pStream = m_pKeyStream->Bytes(nStreamOffset + in.size()) + nStreamOffset;
    XorWithStream(pOut, in.data(), pStream, in.size());
}

std::string_view BuiltInKeyInput()
{
    return VEXA_KEY_INPUT;
}

static std::string& KeyInputStore()
{
    static std::string strKeyInput(BuiltInKeyInput());
    return strKeyInput;
}

// Counts replacements of the key input, so the wire cipher knows when to rekey.
static uint64_t& KeyInputGeneration()
{
    static uint64_t nGeneration = 0;
    return nGeneration;
}

const std::string& CurrentKeyInput()
{
    return KeyInputStore();
}

void SetCurrentKeyInput(std::string strKeyInput)
{
    if (strKeyInput == KeyInputStore())
        return;
    KeyInputStore() = std::move(strKeyInput);
    ++KeyInputGeneration();
}

CCipher& WireCipher()
{
    static CCipher cipher(CurrentKeyInput());
    static uint64_t nKeyedGeneration = KeyInputGeneration();
    if (nKeyedGeneration != KeyInputGeneration()) {
        // Rekeyed in place: callers may hold a reference to the wire cipher.
        cipher.m_pKeyStream = std::make_unique<CCipher::CKeyStream>(KeyOfInput(CurrentKeyInput()));
        nKeyedGeneration = KeyInputGeneration();
    }
    return cipher;
}
