#pragma once
// Relays measured alternately in one run (A, B, A, B): the figures that all of them have, side by
// side, with the change of each relay's mean against the first relay's and the spread of each
// relay's own rounds, which tells a change of the relay from the machine's noise.

#include "ResultTable.h"

#include <string>
#include <vector>

// The table of one relay in one round.
struct MeasuredTable {
    std::string m_strRelay; // its label: "A", "B"
    int m_nRound = 1;
    const CResultTable* m_pTable = nullptr;
};

struct ComparedFigure {
    std::string m_strScenario;
    std::string m_strFigure;
    std::string m_strUnit;
    std::vector<std::vector<double>> m_values; // by relay, by round
    std::vector<double> m_means;               // by relay
    std::vector<double> m_spreadPercent;       // by relay: (largest - smallest) / mean; NaN with one round
    std::vector<double> m_changePercent;       // by relay: its mean against the first relay's (0 for that one)
    bool m_bBeyondNoise = false;               // some relay's change is larger than every relay's spread
};

struct RelayComparison {
    std::vector<std::string> m_relays; // in the order they first appear
    std::vector<ComparedFigure> m_figures;
};

// Every figure of the first table (scenario and figure name) that every table has, in its order.
RelayComparison CompareRelays(const std::vector<MeasuredTable>& tables);
// The comparison as a table for a person: the rounds and mean of each relay, the change, the spreads.
std::string ComparisonText(const RelayComparison& comparison);
// The same as rows for the JSON file: "[B vs A] <scenario>" with the change, "[A spread] <scenario>".
void AddComparisonRows(const RelayComparison& comparison, CResultTable& table);
