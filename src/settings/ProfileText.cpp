/*
 * Holds a profile's whole text in one string, with tables of lines and sections that record byte
 * offsets into it. Parse fills the tables in one pass, and lookups then work on the tables alone.
 * An edit splices the string at offsets taken from the tables and parses again, so untouched lines
 * keep their exact bytes and the next call finds fresh offsets. Set and RemoveSections return
 * false when they left the text alone, which lets the caller skip writing the file.
 */
#include "settings/ProfileText.h"

#include <algorithm>
#include <utility>

namespace {

constexpr std::string_view kUtf8Signature = "\xEF\xBB\xBF";
constexpr std::string_view kBlanks = " \t";

// Blanks before a line's content: spaces, tabs and UTF-8 signatures. A signature is what an editor
// puts at the start of a file, and what joining files puts at the start of a line; either way it is
// not part of a name, and a line means the same wherever it stands.
std::string_view SkipLeadingBlanks(std::string_view strText)
{
    // Signatures and blanks may alternate, so each round removes one of them until neither is in
    // front.
    for (;;) {
        if (strText.starts_with(kUtf8Signature))
            strText.remove_prefix(kUtf8Signature.size());
        else if (!strText.empty() && (strText[0] == ' ' || strText[0] == '\t'))
            strText.remove_prefix(1);
        else
            return strText;
    }
}

std::string_view TrimBlanks(std::string_view strText)
{
    const size_t nFirst = strText.find_first_not_of(kBlanks);
    if (nFirst == std::string_view::npos)
        return {};
    const size_t nLast = strText.find_last_not_of(kBlanks);
    return strText.substr(nFirst, nLast - nFirst + 1);
}

// Bytes outside A to Z pass unchanged, so names with accented letters in UTF-8 match only when
// those bytes are equal.
char LowerAscii(char ch)
{
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
}

} // namespace

std::string_view CProfileText::WithoutLeadingBlanks(std::string_view strText)
{
    return SkipLeadingBlanks(strText);
}

CProfileText::CProfileText(std::string strText) : m_strText(std::move(strText))
{
    Parse();
}

bool CProfileText::SameName(std::string_view strLeft, std::string_view strRight)
{
    return strLeft.size() == strRight.size() &&
           std::equal(strLeft.begin(), strLeft.end(), strRight.begin(),
                      [](char a, char b) { return LowerAscii(a) == LowerAscii(b); });
}

// Rebuilds everything from m_strText. Line names are views into that string, so after an edit
// nothing may use the old tables except for lines known not to have moved.
void CProfileText::Parse()
{
    m_lines.clear();
    m_sections.clear();
    const std::string_view strText = m_strText;
    // A signature at the very start is kept out of the first line, so that text inserted before
    // that line lands behind the signature.
    m_nBodyStart = strText.starts_with(kUtf8Signature) ? kUtf8Signature.size() : 0;
    // Section 0 collects the lines before the first header; it exists even in an empty text, so
    // m_sections.back() is valid below.
    m_sections.push_back(Section{});

    for (size_t nPos = m_nBodyStart; nPos < strText.size();) {
        Line line;
        line.nStart = nPos;
        line.nEnd = std::min(strText.find_first_of("\r\n", nPos), strText.size());
        line.nNext = line.nEnd;
        // CR LF counts as one line end, a lone CR or LF as one too. In "a=1\r\nb=2" the first line
        // has nEnd 3 and nNext 5; the last has both at 8, which is how a missing final line end is
        // recognised.
        if (line.nNext < strText.size())
            line.nNext += strText.compare(line.nNext, 2, "\r\n") == 0 ? 2 : 1;
        nPos = line.nNext;

        const std::string_view strContent = strText.substr(line.nStart, line.nEnd - line.nStart);
        const std::string_view strTrimmed = TrimBlanks(SkipLeadingBlanks(strContent));
        // This test comes first, so even a header holding a NUL byte is malformed and opens no
        // section; the keys after it stay in the section before.
        if (strContent.find('\0') != std::string_view::npos) {
            line.kind = LineKind::Malformed;
        } else if (strTrimmed.empty()) {
            line.kind = LineKind::Blank;
        } else if (strTrimmed[0] == ';' || strTrimmed[0] == '#') {
            line.kind = LineKind::Comment;
        } else if (strTrimmed[0] == '[') {
            // The first bracket closes the name and the rest of the line is ignored: "[ A ] x"
            // names the section "A".
            const size_t nClose = strTrimmed.find(']');
            if (nClose == std::string_view::npos) {
                line.kind = LineKind::BrokenHeader;
            } else {
                line.kind = LineKind::Header;
                line.strName = TrimBlanks(strTrimmed.substr(1, nClose - 1));
            }
        } else {
            // Only the first equals sign splits the line: "a=b=c" gives key "a" and value "b=c",
            // while "=x" has no key and is malformed.
            const size_t nEquals = strTrimmed.find('=');
            const std::string_view strKey =
                nEquals == std::string_view::npos ? std::string_view() : TrimBlanks(strTrimmed.substr(0, nEquals));
            if (strKey.empty()) {
                line.kind = LineKind::Malformed;
            } else {
                line.kind = LineKind::Key;
                line.strName = strKey;
                line.strValue = TrimBlanks(strTrimmed.substr(nEquals + 1));
            }
        }

        const size_t nIndex = m_lines.size();
        // A header ends the section before it and is the first line of its own, so a section
        // covers nFirst up to but not including nLast. A broken header also opens a section, but
        // an unreachable one: its keys are then not taken for keys of the section above.
        if (line.kind == LineKind::Header || line.kind == LineKind::BrokenHeader) {
            m_sections.back().nLast = nIndex;
            Section section;
            section.strName = line.strName;
            section.bReachable = line.kind == LineKind::Header;
            section.nHeader = nIndex;
            section.nFirst = nIndex;
            m_sections.push_back(section);
        }
        line.nSection = m_sections.size() - 1;
        m_lines.push_back(line);
    }
    m_sections.back().nLast = m_lines.size();
}

bool CProfileText::SectionMatches(const Section& section, std::string_view strName) const
{
    return section.bReachable && SameName(section.strName, strName);
}

// The first match in file order wins, also across several sections of the same name. Set changes
// that same line, so a written value is the one read back. The returned view is good only until
// the next edit.
std::optional<std::string_view> CProfileText::Find(std::string_view strSection, std::string_view strKey) const
{
    for (const Line& line : m_lines) {
        if (line.kind == LineKind::Key && SameName(line.strName, strKey) &&
            SectionMatches(m_sections[line.nSection], strSection))
            return line.strValue;
    }
    return std::nullopt;
}

// Gives the index just past the section's last line that is neither blank nor comment. With a
// header at 3, a key at 4, a blank at 5 and nLast at 6, the result is 5. A header counts as
// content, so a section that has one never yields its own nFirst.
size_t CProfileText::EndOfContent(const Section& section) const
{
    for (size_t nLine = section.nLast; nLine > section.nFirst; --nLine) {
        const LineKind kind = m_lines[nLine - 1].kind;
        if (kind != LineKind::Blank && kind != LineKind::Comment)
            return nLine;
    }
    return section.nFirst;
}

// The first line end in the file sets the style for new lines; a text without one gets LF.
std::string_view CProfileText::NewLine() const
{
    for (const Line& line : m_lines) {
        if (line.nNext > line.nEnd)
            return std::string_view(m_strText).substr(line.nEnd, line.nNext - line.nEnd);
    }
    return "\n";
}

void CProfileText::InsertBefore(size_t nLine, const std::string& strLines)
{
    std::string strInsert;
    size_t nOffset = m_nBodyStart;
    if (nLine < m_lines.size()) {
        nOffset = m_lines[nLine].nStart;
    } else if (!m_lines.empty()) {
        const Line& last = m_lines.back();
        nOffset = last.nNext;
        // Without this line end the new text would run on from the last line: "a=1" and "b=2"
        // would become "a=1b=2".
        if (last.nNext == last.nEnd)
            strInsert = NewLine();
    }
    strInsert += strLines;
    m_strText.insert(nOffset, strInsert);
    Parse();
}

// Nothing is escaped here, so names and value must already be fit for the file, as CProfileFile's
// Safe functions make them: a line break in a value would start a new line on the next Parse.
bool CProfileText::Set(std::string_view strSection, std::string_view strKey, std::string_view strValue)
{
    // A copy, because NewLine may return a view into the text that is about to change.
    const std::string strNewLine(NewLine());
    std::vector<size_t> matches;
    for (size_t nLine = 0; nLine < m_lines.size(); ++nLine) {
        const Line& line = m_lines[nLine];
        if (line.kind == LineKind::Key && SameName(line.strName, strKey) &&
            SectionMatches(m_sections[line.nSection], strSection))
            matches.push_back(nLine);
    }

    if (!matches.empty()) {
        // Only the first match is compared, since it is the one Find returns; if it already holds
        // the value, later duplicates stay too.
        if (m_lines[matches.front()].strValue == strValue)
            return false;
        // From the back, so that the offsets of the lines still to change stay valid.
        for (size_t i = matches.size(); i-- > 1;) {
            const Line& line = m_lines[matches[i]];
            m_strText.erase(line.nStart, line.nNext - line.nStart);
        }
        // The line keeps what stands before its key (indentation, a signature) and the key's
        // spelling; only what follows the key changes.
        const Line& first = m_lines[matches.front()];
        // The name is a view into m_strText, so the pointer difference is its offset; the erased
        // duplicates all lay behind this line. For "  Port = 80" at the start of the text, nKeyEnd
        // is 6, and the value 90 gives "  Port=90". The line end stays, as the replacement stops
        // at nEnd.
        const size_t nKeyEnd = static_cast<size_t>(first.strName.data() - m_strText.data()) + first.strName.size();
        std::string strRest = "=";
        strRest += strValue;
        m_strText.replace(nKeyEnd, first.nEnd - nKeyEnd, strRest);
        Parse();
        return true;
    }

    std::string strKeyLine(strKey);
    strKeyLine += '=';
    strKeyLine += strValue;
    strKeyLine += strNewLine;
    for (const Section& section : m_sections) {
        if (SectionMatches(section, strSection)) {
            // The key goes behind the section's last content line, ahead of trailing blanks and
            // comments, which often belong to the next header.
            InsertBefore(EndOfContent(section), strKeyLine);
            return true;
        }
    }

    // A new section goes after the last line that means something, so that comments at the end
    // of the file stay at its end.
    size_t nAt = m_lines.size();
    for (size_t nLine = m_lines.size(); nLine > 0; --nLine) {
        const LineKind kind = m_lines[nLine - 1].kind;
        if (kind != LineKind::Blank && kind != LineKind::Comment) {
            nAt = nLine;
            break;
        }
    }
    std::string strLines = "[";
    strLines += strSection;
    strLines += ']';
    strLines += strNewLine;
    strLines += strKeyLine;
    InsertBefore(nAt, strLines);
    return true;
}

std::vector<CProfileText::Entry> CProfileText::Entries() const
{
    std::vector<Entry> entries;
    for (const Line& line : m_lines) {
        const Section& section = m_sections[line.nSection];
        if (line.kind == LineKind::Key && section.bReachable)
            entries.push_back(Entry{section.strName, line.strName});
    }
    return entries;
}

// Starts at 1 because section 0 has no header. Repeated names are listed once, in their first
// spelling; "[]" gives an empty name.
std::vector<std::string_view> CProfileText::SectionNames() const
{
    std::vector<std::string_view> names;
    for (size_t i = 1; i < m_sections.size(); ++i) {
        const Section& section = m_sections[i];
        if (!section.bReachable)
            continue;
        const bool bSeen = std::any_of(names.begin(), names.end(),
                                       [&](std::string_view strName) { return SameName(strName, section.strName); });
        if (!bSeen)
            names.push_back(section.strName);
    }
    return names;
}

bool CProfileText::RemoveSections(const SectionTest& isDoomed)
{
    std::vector<std::string_view> names = SectionNames();
    // The unnamed lines at the top must be offered to the test as well, unless a "[]" header has
    // already put the empty name in the list.
    if (std::none_of(names.begin(), names.end(), [](std::string_view strName) { return strName.empty(); }))
        names.insert(names.begin(), std::string_view());

    std::vector<std::string> doomed;
    for (const std::string_view strName : names) {
        std::vector<std::string_view> keys;
        // Keys are gathered from all sections of this name, so the test judges them together and
        // they go or stay together.
        for (const Line& line : m_lines) {
            if (line.kind == LineKind::Key && SectionMatches(m_sections[line.nSection], strName))
                keys.push_back(line.strName);
        }
        // The empty name has no header before the first section: only its keys could go.
        if (strName.empty() && keys.empty())
            continue;
        if (isDoomed(strName, keys))
            doomed.emplace_back(strName);
    }
    if (doomed.empty())
        return false;

    std::vector<std::pair<size_t, size_t>> ranges; // byte ranges, in file order
    for (size_t i = 0; i < m_sections.size(); ++i) {
        const Section& section = m_sections[i];
        const bool bDoomed = std::any_of(doomed.begin(), doomed.end(),
                                         [&](const std::string& strName) { return SectionMatches(section, strName); });
        if (!bDoomed)
            continue;
        if (i == 0) {
            // Before the first header: the key lines go, comments and malformed lines stay.
            for (size_t nLine = section.nFirst; nLine < section.nLast; ++nLine) {
                if (m_lines[nLine].kind == LineKind::Key)
                    ranges.emplace_back(m_lines[nLine].nStart, m_lines[nLine].nNext);
            }
            continue;
        }
        // Trailing blanks and comments survive and fall to the section before. The header itself
        // counts as content, so nEnd - 1 is never below nFirst.
        const size_t nEnd = EndOfContent(section);
        ranges.emplace_back(m_lines[section.nFirst].nStart, m_lines[nEnd - 1].nNext);
    }
    // The ranges ascend without overlapping, so erasing from the back keeps the earlier offsets
    // true.
    for (size_t i = ranges.size(); i-- > 0;)
        m_strText.erase(ranges[i].first, ranges[i].second - ranges[i].first);
    Parse();
    return true;
}
