#pragma once
// The Base64 text form of the stored password: the standard alphabet, no "=" padding and no line
// breaks, so that a value of any length stays on one profile line. nettle's base64 turns groups
// into characters and back; what is ours is the cut padding and the lenient reading.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// n bytes give exactly ceil(4n/3) characters: a final byte gives two characters, a final pair
// three.
std::string Base64Encode(std::span<const uint8_t> bytes);

// Skips every character outside the alphabet (line breaks, "=", blanks, anything else); a final
// partial group of k characters gives floor(6k/8) bytes and its spare bits are dropped.
std::vector<uint8_t> Base64Decode(std::string_view strText);
