#pragma once
// The picture of the fan-out: delivered throughput against the number of viewers, one line per
// message size, with the byte forwarder's one-to-one figure for each size beside it. Drawn by
// gnuplot.

#include <cstddef>
#include <string>
#include <vector>

struct FanoutPoint {
    size_t m_nDataBytes = 0;
    size_t m_nViewers = 0;
    double m_dTotalMBps = 0;
};

struct ForwarderLine {
    size_t m_nDataBytes = 0;
    double m_dMBps = 0;
};

// Writes the data and the script beside strPlotPath's picture in strWorkDir and runs gnuplot.
bool DrawFanoutPlot(const std::vector<FanoutPoint>& points, const std::vector<ForwarderLine>& forwarders,
                    const std::string& strGnuplot, const std::string& strWorkDir, const std::string& strPlotPath,
                    std::string& strError);

// "1 KiB", "64 KiB", "1 MiB".
std::string SizeName(size_t nBytes);
