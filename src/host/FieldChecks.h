#pragma once
// The checks of the port and password fields, shared by every console. Each returns null when the
// field is acceptable, or the message the operator sees.

#include <cstdint>
#include <string>

const char* CheckPortText(const std::string& strText, uint32_t& nPort);
const char* CheckPassword(const std::string& strPassword);
