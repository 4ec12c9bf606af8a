/*
 * Turns measured figures into a text report and a JSON document, and judges the forwarding targets
 * on the way. Rows, targets, notes and socat comparisons keep the order in which they were added;
 * Text and Json only read them, and both work out ratio, bound and verdict anew from the stored
 * figures through SocatComparison. AddAll merges another table under a prefix, which also supplies
 * the round name by which Text splits the comparisons into separate tables. Text rounds through
 * FormatFigure and Json through JsonNumber, so one value can show different digits in the two.
 */
#include "ResultTable.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

// Picks the digits by magnitude: 1500 gives "1500", 123.456 gives "123.5", 2.5 gives "2.500" and
// 0.01234 stays "0.01234".
std::string FormatFigure(double dValue)
{
    char text[64];
    const double dMagnitude = std::fabs(dValue);
    // Whole values are tested first, so that 0 or 250 print without decimals. NaN fails each
    // comparison here and falls through to %.4g; infinity equals its own floor but fails the 1e15
    // test and is printed by %.1f.
    if (dValue == std::floor(dValue) && dMagnitude < 1e15)
        std::snprintf(text, sizeof text, "%.0f", dValue);
    else if (dMagnitude >= 100)
        std::snprintf(text, sizeof text, "%.1f", dValue);
    else if (dMagnitude >= 1)
        std::snprintf(text, sizeof text, "%.3f", dValue);
    else
        std::snprintf(text, sizeof text, "%.4g", dValue);
    return text;
}

namespace {

// Returns the text with its surrounding quotes, ready to be placed in the output. Bytes from 0x80
// up pass unchanged, so UTF-8 text stays as it is.
std::string JsonString(const std::string& str)
{
    std::string strOut = "\"";
    for (const char c : str) {
        switch (c) {
        case '"':
            strOut += "\\\"";
            break;
        case '\\':
            strOut += "\\\\";
            break;
        case '\n':
            strOut += "\\n";
            break;
        case '\t':
            strOut += "\\t";
            break;
        default:
            // The cast matters where char is signed: bytes from 0x80 up would be negative there,
            // compare below 0x20 and be escaped as control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                strOut += escape;
            } else {
                strOut += c;
            }
        }
    }
    return strOut + "\"";
}

// JSON has no NaN or infinity, so those become null. Other values keep six significant digits:
// 1234567 is written as 1.23457e+06.
std::string JsonNumber(double dValue)
{
    if (!std::isfinite(dValue))
        return "null";
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", dValue);
    return text;
}

} // namespace

std::optional<double> SocatComparison::Ratio() const
{
    // Written as !(x > 0) rather than x <= 0, so that NaN is refused along with zero and negative
    // figures. A relay figure of 900 against 1000 for socat gives 0.9.
    if (!m_dSocat || !(*m_dSocat > 0) || !(m_dRelay > 0) || !std::isfinite(m_dRelay) || !std::isfinite(*m_dSocat))
        return std::nullopt;
    return m_dRelay / *m_dSocat;
}

// Judges the relay's figure against the bound. A ratio bound needs a socat figure and counts as
// not met without one; the two value bounds ignore socat.
bool SocatComparison::Met() const
{
    // Must come before the value bounds: an unmeasured 0 would otherwise pass as "below 1000".
    if (!(m_dRelay > 0) || !std::isfinite(m_dRelay))
        return false;
    switch (m_bound.m_kind) {
    case BoundKind::RatioAtLeast:
        return Ratio() && *Ratio() >= m_bound.m_dLimit;
    case BoundKind::RatioAtMost:
        return Ratio() && *Ratio() <= m_bound.m_dLimit;
    case BoundKind::ValueBelow:
        // Strict, unlike the other three kinds: a figure equal to the limit does not meet this
        // bound.
        return m_dRelay < m_bound.m_dLimit;
    case BoundKind::ValueAtMost:
        return m_dRelay <= m_bound.m_dLimit;
    }
    // Reached only when m_kind holds none of the named kinds, which then counts as not met.
    return false;
}

std::string SocatComparison::BoundText() const
{
    char limit[32];
    // %g drops trailing zeros, so 0.90 reads "0.9", but it turns to exponents at a million:
    // 1000000 reads "1e+06".
    std::snprintf(limit, sizeof limit, "%g", m_bound.m_dLimit);
    const std::string strLimit = limit;
    switch (m_bound.m_kind) {
    case BoundKind::RatioAtLeast:
        return ">= " + strLimit + " x socat";
    case BoundKind::RatioAtMost:
        return "<= " + strLimit + " x socat";
    case BoundKind::ValueBelow:
        return "< " + strLimit + " " + m_strUnit;
    case BoundKind::ValueAtMost:
        return "<= " + strLimit + " " + m_strUnit;
    }
    return {};
}

namespace {

std::string WithUnit(double dValue, const std::string& strUnit)
{
    return FormatFigure(dValue) + (strUnit.empty() ? "" : " " + strUnit);
}

// The forwarding targets of each round as a table of their own, one row per target.
std::string AgainstSocatText(const std::vector<SocatComparison>& rows)
{
    // The cells are formatted before anything is printed, because the column widths depend on the
    // longest of them.
    std::vector<std::vector<std::string>> cells;
    for (const SocatComparison& row : rows) {
        std::string strSocat = "-";
        if (row.m_dSocat)
            strSocat = WithUnit(*row.m_dSocat, row.m_strUnit);
        if (!row.m_strSocatWhat.empty())
            strSocat += " (" + row.m_strSocatWhat + ")";
        char ratio[32] = "-";
        if (row.Ratio())
            std::snprintf(ratio, sizeof ratio, "%.2f", *row.Ratio());
        cells.push_back({row.m_strTarget, WithUnit(row.m_dRelay, row.m_strUnit), strSocat, ratio, row.BoundText(),
                         row.Met() ? "met" : "not met"});
    }
    // The last heading is empty and stands over the verdict. Each row of cells needs as many
    // fields as this list, since the width loop indexes the rows by heading.
    const std::vector<std::string> head = {"target", "relay", "socat, same round", "ratio", "bound", ""};
    std::vector<size_t> widths(head.size());
    for (size_t i = 0; i < head.size(); ++i) {
        widths[i] = head[i].size();
        for (const auto& line : cells)
            widths[i] = std::max(widths[i], line[i].size());
    }
    std::ostringstream out;
    auto line = [&](const std::vector<std::string>& fields) {
        std::string strLine;
        for (size_t i = 0; i < fields.size(); ++i) {
            // Figures right-aligned, words left.
            const bool bRight = i == 1 || i == 3;
            // The min keeps the unsigned subtraction from wrapping round if a field were longer
            // than its column.
            const std::string strPad(widths[i] - std::min(widths[i], fields[i].size()), ' ');
            strLine += "  " + (bRight ? strPad + fields[i] : fields[i] + strPad);
        }
        // Left-aligned last fields are padded as well; the header's empty one would leave a tail
        // of blanks.
        while (!strLine.empty() && strLine.back() == ' ')
            strLine.pop_back();
        out << strLine << "\n";
    };
    line(head);
    // Builds a string of nWidth dashes per column, so the rule goes through the same printing as
    // the rows.
    std::vector<std::string> rule;
    for (const size_t nWidth : widths)
        rule.emplace_back(nWidth, '-');
    line(rule);
    for (const auto& fields : cells)
        line(fields);
    return out.str();
}

} // namespace

// Appends copies, so the other table stays unchanged. It must not be this table itself, because
// the loops would then append to the vectors they walk. The other table's info entries are not
// taken over.
void CResultTable::AddAll(const CResultTable& other, const std::string& strPrefix)
{
    for (ResultRow row : other.m_rows) {
        row.m_strScenario = strPrefix + row.m_strScenario;
        m_rows.push_back(std::move(row));
    }
    for (TargetResult target : other.m_targets) {
        target.m_strTarget = strPrefix + target.m_strTarget;
        m_targets.push_back(std::move(target));
    }
    for (const std::string& strNote : other.m_notes)
        m_notes.push_back(strPrefix + strNote);
    // "[A 1] " names the round "A 1".
    std::string strRound = strPrefix;
    // Strips the tail first, "[A 1] " to "[A 1", then the opening bracket. A prefix without
    // brackets is used as it is, less its trailing blanks.
    while (!strRound.empty() && (strRound.back() == ' ' || strRound.back() == ']'))
        strRound.pop_back();
    if (!strRound.empty() && strRound.front() == '[')
        strRound.erase(0, 1);
    // The target's own text gets no prefix here, as the round carries it. Merging twice nests the
    // names: a row of round "1" taken in under "[A] " ends up in round "A, 1".
    for (SocatComparison row : other.m_againstSocat) {
        row.m_strRound = row.m_strRound.empty() ? strRound : strRound + ", " + row.m_strRound;
        m_againstSocat.push_back(std::move(row));
    }
}

// Both names must match exactly, and the first match wins. Rows taken in by AddAll are found only
// with their prefix in front.
std::optional<double> CResultTable::Find(const std::string& strScenario, const std::string& strFigure) const
{
    for (const ResultRow& row : m_rows) {
        if (row.m_strScenario == strScenario && row.m_strFigure == strFigure)
            return row.m_dValue;
    }
    return std::nullopt;
}

std::string CResultTable::Text() const
{
    // The starting widths are the lengths of the headings "scenario", "figure" and "value", so an
    // empty table still lines up.
    size_t nScenario = 8, nFigure = 6, nValue = 5;
    for (const ResultRow& row : m_rows) {
        nScenario = std::max(nScenario, row.m_strScenario.size());
        nFigure = std::max(nFigure, row.m_strFigure.size());
        // The 1 is the blank between figure and unit.
        nValue = std::max(nValue, FormatFigure(row.m_dValue).size() + 1 + row.m_strUnit.size());
    }
    std::ostringstream out;
    // Pads the first two columns on the right and the value on the left, so that figures end at
    // the same column; the ratio comes last and needs no width.
    auto line = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
        out << a << std::string(nScenario - std::min(nScenario, a.size()) + 2, ' ') << b
            << std::string(nFigure - std::min(nFigure, b.size()) + 2, ' ')
            << std::string(nValue - std::min(nValue, c.size()), ' ') << c << "  " << d << "\n";
    };
    line("scenario", "figure", "value", "ratio to forwarder");
    line(std::string(nScenario, '-'), std::string(nFigure, '-'), std::string(nValue, '-'), "------------------");
    for (const ResultRow& row : m_rows) {
        std::string strValue = FormatFigure(row.m_dValue);
        if (!row.m_strUnit.empty())
            strValue += " " + row.m_strUnit;
        char ratio[32] = "";
        if (row.m_dRatio)
            std::snprintf(ratio, sizeof ratio, "%.3f", *row.m_dRatio);
        line(row.m_strScenario, row.m_strFigure, strValue, ratio);
    }
    if (!m_targets.empty()) {
        out << "\nTargets:\n";
        for (const TargetResult& target : m_targets)
            out << "  [" << (target.m_bMet ? "met" : "MISSED") << "] " << target.m_strTarget << ": "
                << target.m_strFigure << "\n";
    }
    // One table per round, in the order the rounds were taken in.
    for (size_t nFirst = 0; nFirst < m_againstSocat.size();) {
        const std::string& strRound = m_againstSocat[nFirst].m_strRound;
        // Gathers neighbouring rows only: rounds "A 1", "A 1", "A 2" give tables of two rows and
        // one, and a name that comes back later opens a new table. The first row always matches
        // itself, so the outer loop moves on each time.
        std::vector<SocatComparison> round;
        size_t nNext = nFirst;
        while (nNext < m_againstSocat.size() && m_againstSocat[nNext].m_strRound == strRound)
            round.push_back(m_againstSocat[nNext++]);
        out << "\nForwarding targets against socat" << (strRound.empty() ? "" : " [" + strRound + "]") << ":\n"
            << AgainstSocatText(round);
        nFirst = nNext;
    }
    if (!m_notes.empty()) {
        out << "\nNotes:\n";
        for (const std::string& strNote : m_notes)
            out << "  - " << strNote << "\n";
    }
    return out.str();
}

std::string CResultTable::Json() const
{
    std::ostringstream out;
    out << "{\n  \"info\": {";
    // The separator goes in front of each element but the first, which leaves no trailing comma;
    // JSON does not allow one.
    for (size_t i = 0; i < m_info.size(); ++i)
        out << (i ? ",\n" : "\n") << "    " << JsonString(m_info[i].first) << ": " << JsonString(m_info[i].second);
    out << "\n  },\n  \"rows\": [";
    for (size_t i = 0; i < m_rows.size(); ++i) {
        const ResultRow& row = m_rows[i];
        out << (i ? ",\n" : "\n") << "    {\"scenario\": " << JsonString(row.m_strScenario)
            << ", \"figure\": " << JsonString(row.m_strFigure) << ", \"value\": " << JsonNumber(row.m_dValue)
            << ", \"unit\": " << JsonString(row.m_strUnit)
            << ", \"ratio\": " << (row.m_dRatio ? JsonNumber(*row.m_dRatio) : std::string("null")) << "}";
    }
    out << "\n  ],\n  \"targets\": [";
    for (size_t i = 0; i < m_targets.size(); ++i) {
        const TargetResult& target = m_targets[i];
        out << (i ? ",\n" : "\n") << "    {\"target\": " << JsonString(target.m_strTarget)
            << ", \"figure\": " << JsonString(target.m_strFigure) << ", \"met\": " << (target.m_bMet ? "true" : "false")
            << "}";
    }
    // Only runs that measured the forwarding targets have them; other files stay as they were.
    if (!m_againstSocat.empty())
        out << "\n  ],\n  \"against_socat\": [";
    for (size_t i = 0; i < m_againstSocat.size(); ++i) {
        const SocatComparison& row = m_againstSocat[i];
        out << (i ? ",\n" : "\n") << "    {\"round\": " << JsonString(row.m_strRound)
            << ", \"target\": " << JsonString(row.m_strTarget) << ", \"unit\": " << JsonString(row.m_strUnit)
            << ", \"relay\": " << JsonNumber(row.m_dRelay)
            << ", \"socat\": " << (row.m_dSocat ? JsonNumber(*row.m_dSocat) : std::string("null"))
            << ", \"socat_what\": " << JsonString(row.m_strSocatWhat)
            << ", \"ratio\": " << (row.Ratio() ? JsonNumber(*row.Ratio()) : std::string("null"))
            << ", \"bound\": " << JsonString(row.BoundText()) << ", \"met\": " << (row.Met() ? "true" : "false") << "}";
    }
    // Closes whichever array is still open: "against_socat" if it was begun above, otherwise
    // "targets".
    out << "\n  ],\n  \"notes\": [";
    for (size_t i = 0; i < m_notes.size(); ++i)
        out << (i ? ",\n" : "\n") << "    " << JsonString(m_notes[i]);
    out << "\n  ]\n}\n";
    return out.str();
}
