#pragma once
// The pictures of the many-sessions scenarios, drawn by gnuplot: capacity of each relay argument
// set beside the parallel forwarders, the probe's round trip against the load, and against the
// number of idle peers connected.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

struct CapacityBar {
    std::string m_strLabel;
    double m_dMBps = 0;
};

struct LatencyPoint {
    double m_dX = 0; // % of capacity, or idle peers
    double m_dP50Us = 0;
    double m_dP99Us = 0;
};

struct LatencyLine {
    std::string m_strLabel; // the relay argument set
    std::vector<LatencyPoint> m_points;
};

// CPU per GB delivered against the delivered throughput (MB/s), one line per forwarder.
struct CpuLine {
    std::string m_strLabel;
    std::vector<std::pair<double, double>> m_points; // paced: MB/s, s/GB
    std::optional<std::pair<double, double>> m_flatOut;
};

struct PlotSetup {
    std::string m_strGnuplot;
    std::string m_strWorkDir; // data and scripts go here
    std::string m_strPlotDir; // the pictures go here
};

bool DrawCapacityPlot(const PlotSetup& setup, const std::string& strShape, const std::vector<CapacityBar>& bars,
                      double dForwardersMBps, size_t nForwarders, std::string& strError);
bool DrawLoadLatencyPlot(const PlotSetup& setup, const std::string& strShape, const std::vector<LatencyLine>& lines,
                         std::string& strError);
bool DrawCpuPerGBPlot(const PlotSetup& setup, const std::string& strShape, const std::vector<CpuLine>& lines,
                      std::string& strError);
bool DrawIdlePeersPlot(const PlotSetup& setup, const std::vector<LatencyLine>& lines, std::string& strError);

// Runs gnuplot on the script file in strWorkDir, at most 20 s; its errors go to gnuplot.log there.
bool RunGnuplotScript(const std::string& strGnuplot, const std::string& strWorkDir, const std::string& strPath,
                      std::string& strError);
// Writes the script into strWorkDir and runs gnuplot on it, at most 20 s.
bool RunGnuplot(const std::string& strGnuplot, const std::string& strWorkDir, const std::string& strName,
                const std::string& strScript, std::string& strError);
