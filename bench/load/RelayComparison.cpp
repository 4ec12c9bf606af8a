/*
 * Groups the tables of all rounds by relay label, works out each figure's mean, spread and change,
 * and renders the result as aligned text or as table rows. The first label met is the baseline for
 * every change, and the first table decides which figures are looked at and in which order. The
 * per-relay vectors of a figure share the index of m_relays, which both output functions rely on.
 * Values that cannot be worked out travel as NaN and appear as a dash in the text.
 */
#include "RelayComparison.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The sign is always printed, so a change of 5 reads "+5.0 %" and a fall is told apart at once.
std::string Percent(double dValue)
{
    if (!std::isfinite(dValue))
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%+.1f %%", dValue);
    return text;
}

// Carries neither sign nor unit, because a spread is not negative and the column's heading already
// names the percent.
std::string Spread(double dValue)
{
    if (!std::isfinite(dValue))
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", dValue);
    return text;
}

} // namespace

RelayComparison CompareRelays(const std::vector<MeasuredTable>& tables)
{
    RelayComparison comparison;
    // A label that returns in a later round adds no second entry, so A, B, A, B gives two relays.
    for (const MeasuredTable& table : tables) {
        if (std::find(comparison.m_relays.begin(), comparison.m_relays.end(), table.m_strRelay) ==
            comparison.m_relays.end())
            comparison.m_relays.push_back(table.m_strRelay);
    }
    // Without a first table there are no rows to go by: the result then names the relays but holds
    // no figures.
    if (tables.empty() || !tables.front().m_pTable)
        return comparison;
    const size_t nRelays = comparison.m_relays.size();
    for (const ResultRow& row : tables.front().m_pTable->Rows()) {
        // A figure given twice in one table (which would make "the" value ambiguous) is taken once.
        if (std::any_of(comparison.m_figures.begin(), comparison.m_figures.end(), [&](const ComparedFigure& figure) {
                return figure.m_strScenario == row.m_strScenario && figure.m_strFigure == row.m_strFigure;
            }))
            continue;
        ComparedFigure figure{row.m_strScenario,
                              row.m_strFigure,
                              row.m_strUnit,
                              std::vector<std::vector<double>>(nRelays),
                              {},
                              {},
                              {},
                              false};
        bool bEverywhere = true;
        for (const MeasuredTable& table : tables) {
            // One table without the figure, or a null table, drops the figure for all relays. The
            // means that remain therefore rest on every round of each relay.
            const auto value = table.m_pTable ? table.m_pTable->Find(row.m_strScenario, row.m_strFigure) : std::nullopt;
            if (!value) {
                bEverywhere = false;
                break;
            }
            const size_t nRelay = static_cast<size_t>(
                std::find(comparison.m_relays.begin(), comparison.m_relays.end(), table.m_strRelay) -
                comparison.m_relays.begin());
            // Values gather in the order of the tables passed in; m_nRound is not consulted, so
            // the caller's order is the order of the rounds.
            figure.m_values[nRelay].push_back(*value);
        }
        if (!bEverywhere)
            continue;
        double dLargestSpread = 0;
        bool bSpreadKnown = true;
        for (const std::vector<double>& values : figure.m_values) {
            double dSum = 0;
            for (const double dValue : values)
                dSum += dValue;
            const double dMean = values.empty() ? kNaN : dSum / static_cast<double>(values.size());
            figure.m_means.push_back(dMean);
            double dSpread = kNaN; // unknown with one round, or with rounds whose mean is 0
            if (values.size() > 1 && dMean != 0) {
                const auto [pMin, pMax] = std::minmax_element(values.begin(), values.end());
                // Rounds of 90 and 110 have a mean of 100 and so a spread of 20 %. The absolute
                // value keeps the spread positive when the mean is negative.
                dSpread = (*pMax - *pMin) / std::fabs(dMean) * 100;
            } else if (values.size() > 1 &&
                       std::all_of(values.begin(), values.end(), [](double d) { return d == 0; })) {
                // Rounds that are all 0 agree fully, so their spread is known to be 0 although the
                // division by the mean is impossible.
                dSpread = 0;
            }
            // A single relay with an unknown spread withholds the verdict from the whole figure,
            // since there is then no full measure of the noise.
            if (std::isfinite(dSpread))
                dLargestSpread = std::max(dLargestSpread, dSpread);
            else
                bSpreadKnown = false;
            figure.m_spreadPercent.push_back(dSpread);
        }
        const double dFirst = figure.m_means.front();
        for (const double dMean : figure.m_means) {
            double dChange = kNaN;
            // Means of 100 and 125 give a change of 25 %. Against a first mean of 0 no percentage
            // exists, except that another 0 counts as no change.
            if (dFirst != 0 && std::isfinite(dFirst))
                dChange = (dMean / dFirst - 1) * 100;
            else if (dMean == dFirst)
                dChange = 0;
            figure.m_changePercent.push_back(dChange);
            // The change must exceed the largest spread of any relay, in either direction: with
            // spreads of 20 and 8, a change of 25 or -25 is marked and one of 20 is not. The
            // baseline's own change of 0 can never set the mark.
            if (bSpreadKnown && std::isfinite(dChange) && std::fabs(dChange) > dLargestSpread)
                figure.m_bBeyondNoise = true;
        }
        comparison.m_figures.push_back(std::move(figure));
    }
    return comparison;
}

std::string ComparisonText(const RelayComparison& comparison)
{
    if (comparison.m_relays.empty())
        return std::string();
    // Columns: scenario, figure, one per relay (its rounds = mean unit), one change per further
    // relay, the spreads.
    std::vector<std::vector<std::string>> lines;
    std::vector<std::string> head = {"scenario", "figure"};
    for (const std::string& strRelay : comparison.m_relays)
        head.push_back(strRelay + ": rounds = mean");
    for (size_t i = 1; i < comparison.m_relays.size(); ++i)
        head.push_back(comparison.m_relays[i] + " vs " + comparison.m_relays.front());
    std::string strRelays;
    for (const std::string& strRelay : comparison.m_relays)
        strRelays += (strRelays.empty() ? "" : " / ") + strRelay;
    head.push_back("spread of the rounds, % (" + strRelays + ")");
    // The verdict column has no heading, but its cell must exist: widths is sized from the head,
    // and every line has to have as many cells.
    head.push_back("");
    lines.push_back(head);
    for (const ComparedFigure& figure : comparison.m_figures) {
        std::vector<std::string> line = {figure.m_strScenario, figure.m_strFigure};
        for (size_t nRelay = 0; nRelay < figure.m_values.size(); ++nRelay) {
            std::string strCell;
            for (const double dValue : figure.m_values[nRelay])
                strCell += (strCell.empty() ? "" : ", ") + FormatFigure(dValue);
            // With a single round the mean would only repeat the value, so it is left out.
            if (figure.m_values[nRelay].size() > 1)
                strCell += " = " + FormatFigure(figure.m_means[nRelay]);
            if (!figure.m_strUnit.empty())
                strCell += " " + figure.m_strUnit;
            line.push_back(strCell);
        }
        // Starts at 1 because relay 0 is the baseline, matching the headings built above.
        for (size_t nRelay = 1; nRelay < figure.m_changePercent.size(); ++nRelay)
            line.push_back(Percent(figure.m_changePercent[nRelay]));
        std::string strSpread;
        for (const double dSpread : figure.m_spreadPercent)
            strSpread += (strSpread.empty() ? "" : " / ") + Spread(dSpread);
        line.push_back(strSpread);
        line.push_back(figure.m_bBeyondNoise ? "beyond the spread" : "");
        lines.push_back(line);
    }
    std::vector<size_t> widths(head.size(), 0);
    for (const auto& line : lines)
        for (size_t i = 0; i < line.size(); ++i)
            widths[i] = std::max(widths[i], line[i].size());
    std::ostringstream out;
    for (size_t nLine = 0; nLine < lines.size(); ++nLine) {
        std::string strLine;
        for (size_t i = 0; i < lines[nLine].size(); ++i) {
            const std::string& strCell = lines[nLine][i];
            // Names to the left, figures to the right.
            const std::string strPad(widths[i] - strCell.size(), ' ');
            // The last column holds the verdict in words, so it is aligned left like the two
            // names.
            strLine += (i ? "  " : "") + (i < 2 || i + 1 == lines[nLine].size() ? strCell + strPad : strPad + strCell);
        }
        // Padding the last column leaves blanks at the end of lines without a verdict; they are
        // cut here.
        while (!strLine.empty() && strLine.back() == ' ')
            strLine.pop_back();
        out << strLine << "\n";
        if (nLine == 0) {
            std::string strRule;
            for (size_t i = 0; i < widths.size(); ++i)
                strRule += (i ? "  " : "") + std::string(widths[i], '-');
            out << strRule << "\n";
        }
    }
    return out.str();
}

void AddComparisonRows(const RelayComparison& comparison, CResultTable& table)
{
    // Two relays give three rows per figure: one change and two spreads. The bracketed prefix
    // keeps them apart from the measured figure, whose scenario and name they share.
    for (const ComparedFigure& figure : comparison.m_figures) {
        for (size_t nRelay = 1; nRelay < figure.m_changePercent.size(); ++nRelay)
            table.Add(
                {"[" + comparison.m_relays[nRelay] + " vs " + comparison.m_relays.front() + "] " + figure.m_strScenario,
                 figure.m_strFigure, figure.m_changePercent[nRelay], "%", std::nullopt});
        for (size_t nRelay = 0; nRelay < figure.m_spreadPercent.size(); ++nRelay)
            table.Add({"[" + comparison.m_relays[nRelay] + " spread] " + figure.m_strScenario, figure.m_strFigure,
                       figure.m_spreadPercent[nRelay], "%", std::nullopt});
    }
}
