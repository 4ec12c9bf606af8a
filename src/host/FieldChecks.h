#pragma once
// The checks of the port and password fields, shared by every console. Each returns null when the
// field is acceptable, or the message the operator sees.

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr uint32_t kMinPort = 1025;
inline constexpr uint32_t kMaxPort = 65535;
inline constexpr size_t kMaxPasswordLength = 255;

// The operator's messages for fields that fail their checks.
inline constexpr const char* kPortNotNumberText = "Enter a positive integer.";
inline constexpr const char* kPortRangeText = "Enter an integer between 1025 and 65535.";
inline constexpr const char* kPasswordLengthText = "Enter no more than 255 characters.";

const char* CheckPortText(const std::string& strText, uint32_t& nPort);
const char* CheckPassword(const std::string& strPassword);
