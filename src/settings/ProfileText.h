#pragma once
// The text of a profile file as lines, and the edits a write makes to it. Reading and rewriting
// share this one view of the file, so they cannot disagree about where a line ends or what it is.
//
// A line ends at CR LF, at a lone LF or at a lone CR. After leading blanks (spaces, tabs and
// UTF-8 signatures, which an editor puts at the start of a file and joining files at the start of
// a line) a line is
//   - blank, or a comment (starting with ';' or '#');
//   - a section header: '[', the name, ']' (blanks around the name are not part of it, anything
//     after the ']' is ignored);
//   - a key line: the key, '=', the value (blanks around both are not part of them);
//   - anything else (a header without its ']', a line without '=' or without a key name, a line
//     holding a NUL byte): malformed. A malformed line is kept as it is and means nothing, except
//     that a header without its ']' still ends the section before it, so that the keys under it
//     are not read as the previous section's; they belong to no section a name can reach.
// Lines before the first header form the section with the empty name. Names match without regard
// to ASCII case; several headers of one name are one section; of repeated keys the first is read.
//
// An edit replaces what follows a key, inserts or removes whole lines, and leaves every other byte
// of the file as it was: comments, malformed lines, line ends, a UTF-8 signature at the start.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CProfileText {
public:
    explicit CProfileText(std::string strText);

    const std::string& Text() const { return m_strText; }

    // The value of the first key line of that name in that section, or nothing when there is none.
    std::optional<std::string_view> Find(std::string_view strSection, std::string_view strKey) const;

    // Gives the key this value: the first key line of that name gets it after its '=' (what stands
    // before, the key's spelling included, stays) and further ones are removed; without one, a key line is added to the section,
    // after its last key or malformed line, and a missing section is added after the file's last
    // line that is not a comment or blank. strKey and strValue must fit on their line as they
    // are (no line breaks, no leading blanks, a key without '='). Returns false when the value
    // already reads back as strValue; the text is then unchanged.
    bool Set(std::string_view strSection, std::string_view strKey, std::string_view strValue);

    // Removes every section for which isDoomed(name, key names) is true: its header and its lines
    // up to its last key or malformed line. Comments that follow them belong to what comes next
    // and stay. Of the lines before the first header (the empty name) only the key lines go.
    // Returns false when nothing was removed.
    using SectionTest = std::function<bool(std::string_view strSection, const std::vector<std::string_view>& keys)>;
    bool RemoveSections(const SectionTest& isDoomed);

    // Every key line that a read can reach, as section and key name, in file order.
    struct Entry {
        std::string_view strSection;
        std::string_view strKey;
    };
    std::vector<Entry> Entries() const;

    // The names of the sections that have a header, each once, in file order.
    std::vector<std::string_view> SectionNames() const;

    static bool SameName(std::string_view strLeft, std::string_view strRight);
    // The text without the blanks a line may start with (see above).
    static std::string_view WithoutLeadingBlanks(std::string_view strText);

private:
    enum class LineKind { Blank, Comment, Header, BrokenHeader, Key, Malformed };
    struct Line {
        size_t nStart = 0; // first byte of the line
        size_t nEnd = 0;   // end of its content, where its line end begins
        size_t nNext = 0;  // first byte after its line end
        LineKind kind = LineKind::Blank;
        std::string_view strName;  // section or key name
        std::string_view strValue; // value of a key line
        size_t nSection = 0;       // index in m_sections of the section the line is in
    };
    // One stretch of the file under one header (or before the first one).
    struct Section {
        std::string_view strName;
        bool bReachable = true; // false under a header without its ']'
        size_t nHeader = 0;     // line index of the header; the stretch before any header has none
        size_t nFirst = 0;      // first line of the stretch (the header itself when there is one)
        size_t nLast = 0;       // one past the last line of the stretch
    };

    void Parse();
    bool SectionMatches(const Section& section, std::string_view strName) const;
    // One past the last key or malformed line of the stretch (or its header when it has none).
    size_t EndOfContent(const Section& section) const;
    // The line end new lines get: the file's first one, LF in a file without any.
    std::string_view NewLine() const;
    // Inserts text at the start of line nLine (or at the end of the text), putting a line end
    // after the line before it first when that line, the file's last, has none.
    void InsertBefore(size_t nLine, const std::string& strLines);

    std::string m_strText;
    size_t m_nBodyStart = 0; // past a UTF-8 signature
    std::vector<Line> m_lines;
    std::vector<Section> m_sections;
};
