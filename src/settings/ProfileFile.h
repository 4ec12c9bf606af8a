#pragma once
// The profile file: an INI file of sections and key=value lines, read and written the way the
// relay's operators expect of a profile. Section and key names match without regard to ASCII
// case, and every value is one line. A write changes only the lines it must: other sections,
// keys, comments, lines it cannot read and the file's line ends stay byte for byte (the rules
// are in ProfileText.h).
//
// Each write reads the current file, changes it and replaces it whole (a temporary file beside it,
// flushed to disk, then renamed over it), so a crash leaves either the old profile or the new one.
// A write that changes nothing touches nothing. A profile this class creates is readable by its
// owner only; a replaced one keeps its mode.

#include "settings/ProfileText.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class CProfileFile {
public:
    explicit CProfileFile(std::string strPath);

    const std::string& Path() const { return m_strPath; }

    // True exactly when something exists at the path.
    bool Exists() const;

    // The value, or empty text when the file, the section or the key is absent.
    std::string GetString(std::string_view strSection, std::string_view strKey) const;
    // The value read as a leading decimal number (ParseLeadingInt), or nDefault when absent.
    int32_t GetInt(std::string_view strSection, std::string_view strKey, int32_t nDefault) const;

    // The values of several keys of one section from one reading of the file, each as GetString
    // gives it (nothing for an absent key). Nothing at all when no file exists at the path; every
    // key absent when one exists but cannot be read.
    std::optional<std::vector<std::optional<std::string>>> GetStrings(std::string_view strSection,
                                                                      std::span<const std::string_view> keys) const;

    // Create the file, section or key as needed and replace an existing value. They return false
    // when the profile could not be read or replaced; the file then holds what it held before.
    bool WriteString(std::string_view strSection, std::string_view strKey, std::string_view strValue);
    // Several keys of one section in one read and one replacement of the file, in this order.
    struct KeyValue {
        std::string_view strKey;
        std::string_view strValue;
    };
    bool WriteStrings(std::string_view strSection, std::span<const KeyValue> values);
    bool WriteInt(std::string_view strSection, std::string_view strKey, int32_t nValue);
    // Removes the section with every key in it. An absent file is not created.
    bool DeleteSection(std::string_view strSection);
    // Removes, in one write, every section for which isDoomed(name, its key names) is true.
    bool DeleteSections(const CProfileText::SectionTest& isDoomed);

    // Temporary files are named after the profile, this infix and six random letters or digits,
    // and are locked while their writer lives. This removes those that a relay killed in the
    // middle of a write left behind (unlocked ones) and returns how many it removed.
    static constexpr const char* kTemporaryInfix = ".tmp-";
    int RemoveLeftoverTemporaries() const;

    // What a value, section or key name becomes on its way into the file: a value loses its line
    // breaks, and a name the characters that would end it early or make its line read as something
    // else, each replaced by kReplacement; both lose the blanks around them, which the file cannot
    // keep, so that what is written is what reads back. Every text ends at its first NUL byte.
    static constexpr char kReplacement = '?';
    static std::string SafeValue(std::string_view strValue);
    static std::string SafeSection(std::string_view strSection);
    static std::string SafeKey(std::string_view strKey);

private:
    std::string m_strPath;
};
