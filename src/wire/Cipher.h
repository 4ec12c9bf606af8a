#pragma once
// RC4 under the shared 16-byte key (the MD5 digest of the key input), restarted for every message
// and every stored value. Because every operation starts from the same key, every operation uses
// the same key stream: it is computed once with RC4, kept, grown on demand, and applied by XOR.
//
// A CCipher is not thread-safe; give each thread its own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The build setting's key input (VEXA_KEY_INPUT).
std::string_view BuiltInKeyInput();
// The key input new ciphers use: the built-in one unless replaced at run time (for example by the
// daemon's --key-input-file). Never log it.
const std::string& CurrentKeyInput();
void SetCurrentKeyInput(std::string strKeyInput);

// Picks the constructor that takes the RC4 key itself (1 to 256 bytes) instead of a key input.
struct RawCipherKey {};

class CCipher {
public:
    explicit CCipher(std::string_view strKeyInput = CurrentKeyInput());
    CCipher(RawCipherKey, std::span<const uint8_t> key);
    ~CCipher();
    CCipher(const CCipher&) = delete;
    CCipher& operator=(const CCipher&) = delete;

    // Enciphers nLength bytes into m_buffer / m_nLength and returns the cipher length. With 0 bytes
    // it returns 0, sets m_nLength to 0 and leaves m_buffer's old contents alone.
    uint32_t Encrypt(const uint8_t* pData, uint32_t nLength);
    // Loads cipher text into m_buffer / m_nLength for Decrypt.
    void Load(const uint8_t* pData, uint32_t nLength);
    // Deciphers m_buffer's m_nLength bytes into plain (m_buffer stays as it was) and returns the
    // length; 0 and plain untouched when there is nothing loaded.
    uint32_t Decrypt(std::vector<uint8_t>& plain);

    // The fast paths the codec uses: XOR with the key stream from its first byte.
    void Apply(std::span<uint8_t> bytes);
    void Apply(std::span<const uint8_t> in, uint8_t* pOut);
    // The same for bytes that stand nStreamOffset bytes into a message: a message can be
    // deciphered piece by piece, each piece straight to where it belongs.
    void ApplyAt(size_t nStreamOffset, std::span<const uint8_t> in, uint8_t* pOut);

    std::vector<uint8_t> m_buffer; // output of the last Encrypt, or cipher text loaded for Decrypt
    uint32_t m_nLength = 0;        // valid bytes in m_buffer

private:
    class CKeyStream;
    std::unique_ptr<CKeyStream> m_pKeyStream;

    friend CCipher& WireCipher(); // rekeys the one wire instance in place
};

// The process-wide cipher of the wire, keyed with CurrentKeyInput() when first used (and again
// after SetCurrentKeyInput).
CCipher& WireCipher();
