#pragma once
// A readable one-line description of a message record, for logs and test failures.

#include "wire/Packet.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The kind name and the fields of the record's kind. Texts are quoted with unprintable bytes as
// \xNN, long texts cut; data is shown as its length and its first bytes in hex. A login's digest
// is shown by its length only: it is as good as the password to whoever reads the log.
std::string FormatPacket(const CPacket& packet);

// Helpers of the format, also useful on their own.
std::string QuoteText(std::string_view strText, size_t nMaxBytes = 64);
std::string HexBytes(std::span<const uint8_t> bytes, size_t nMaxBytes = 16);
