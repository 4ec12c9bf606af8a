#pragma once
// MD5 digests of texts, written as 32 lower-case hexadecimal characters.

#include <nettle/md5.h>
#include <string>
#include <string_view>

class CDigest {
public:
    CDigest();
    // Hashes the text's bytes (exactly its length, no terminator), opening a new hash when none
    // is open.
    void HashText(std::string_view strText);
    // Appends the digest as lower-case hex to strOut. A digest is taken once per hash: a second
    // call returns false and appends nothing.
    bool AppendHex(std::string& strOut);

private:
    md5_ctx m_hash;
    bool m_bHashOpen = false; // HashText opens a hash, AppendHex closes it
};

// The lower-case hex MD5 digest of a text.
std::string DigestHex(std::string_view strText);
