#pragma once
// Reading a profile file as the operator would see it in an editor, independently of the settings
// store's own reader: the lines of a section, in file order.

#include <optional>
#include <string>
#include <vector>

// The key=value lines of the section (line ends, blank lines and comments dropped), or nothing
// when the file has no such section. Section names match without regard to ASCII case.
std::optional<std::vector<std::string>> SectionLines(const std::string& strFileText, const std::string& strSection);

// The profile of a relay on loopback: how a test writes a starting profile.
std::string ConnectionProfile(const std::string& strPort, const std::string& strStoredPassword);
