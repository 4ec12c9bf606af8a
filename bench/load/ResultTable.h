#pragma once
// The figures of one run: printed as one table and written as JSON for comparing runs.

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ResultRow {
    std::string m_strScenario;
    std::string m_strFigure;
    double m_dValue = 0;
    std::string m_strUnit;
    std::optional<double> m_dRatio; // to the byte forwarder's figure, where there is one
};

// A target of the round: what it asks, the figure that decides it, and whether it was met.
struct TargetResult {
    std::string m_strTarget;
    std::string m_strFigure;
    bool m_bMet = false;
};

// A figure with enough digits to compare runs, no more than the measurement can carry.
std::string FormatFigure(double dValue);

class CResultTable {
public:
    void Add(ResultRow row) { m_rows.push_back(std::move(row)); }
    void AddNote(std::string strNote) { m_notes.push_back(std::move(strNote)); }
    void AddTarget(TargetResult target) { m_targets.push_back(std::move(target)); }
    // Context of the run (machine, settings) for the JSON file.
    void SetInfo(std::string strKey, std::string strValue)
    {
        m_info.emplace_back(std::move(strKey), std::move(strValue));
    }

    // Every row, target and note of another table, each scenario, target and note with the prefix
    // in front ("[A 1] fanout 1 MiB x1").
    void AddAll(const CResultTable& other, const std::string& strPrefix);

    const std::vector<ResultRow>& Rows() const { return m_rows; }
    std::optional<double> Find(const std::string& strScenario, const std::string& strFigure) const;

    std::string Text() const;
    std::string Json() const;

private:
    std::vector<ResultRow> m_rows;
    std::vector<std::string> m_notes;
    std::vector<TargetResult> m_targets;
    std::vector<std::pair<std::string, std::string>> m_info;
};
