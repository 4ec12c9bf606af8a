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

// What a target asks of the relay's figure: a ratio to socat's figure of the same run, or a bound
// of its own.
enum class BoundKind { RatioAtLeast, RatioAtMost, ValueBelow, ValueAtMost };

struct TargetBound {
    BoundKind m_kind = BoundKind::RatioAtLeast;
    double m_dLimit = 0;
};

// One target of the forwarding targets: the relay's figure beside socat's, measured in the same
// round. A figure that is not positive was not measured: it has no ratio and meets no bound.
struct SocatComparison {
    std::string m_strTarget; // "1:1 16x1 64 KiB flat out: throughput"
    std::string m_strUnit;
    double m_dRelay = 0;
    std::optional<double> m_dSocat; // none where the bound is the relay's own
    std::string m_strSocatWhat;     // how socat carried it: "16 streams", "echo path"
    TargetBound m_bound;
    std::string m_strRound; // "A 1" once taken into a run's table; empty in a plain run

    std::optional<double> Ratio() const;
    bool Met() const;
    std::string BoundText() const; // ">= 0.9 x socat", "< 1000 us"
};

// A figure with enough digits to compare runs, no more than the measurement can carry.
std::string FormatFigure(double dValue);

class CResultTable {
public:
    void Add(ResultRow row) { m_rows.push_back(std::move(row)); }
    void AddNote(std::string strNote) { m_notes.push_back(std::move(strNote)); }
    void AddTarget(TargetResult target) { m_targets.push_back(std::move(target)); }
    void AddAgainstSocat(SocatComparison row) { m_againstSocat.push_back(std::move(row)); }
    // Context of the run (machine, settings) for the JSON file.
    void SetInfo(std::string strKey, std::string strValue)
    {
        m_info.emplace_back(std::move(strKey), std::move(strValue));
    }

    // Every row, target and note of another table, each scenario, target and note with the prefix
    // in front ("[A 1] fanout 1 MiB x1"); its forwarding targets under the round the prefix names.
    void AddAll(const CResultTable& other, const std::string& strPrefix);

    const std::vector<ResultRow>& Rows() const { return m_rows; }
    const std::vector<SocatComparison>& AgainstSocat() const { return m_againstSocat; }
    std::optional<double> Find(const std::string& strScenario, const std::string& strFigure) const;

    std::string Text() const;
    std::string Json() const;

private:
    std::vector<ResultRow> m_rows;
    std::vector<std::string> m_notes;
    std::vector<TargetResult> m_targets;
    std::vector<SocatComparison> m_againstSocat;
    std::vector<std::pair<std::string, std::string>> m_info;
};
