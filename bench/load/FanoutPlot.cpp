/*
 * Turns throughput figures into a gnuplot data file and script and has gnuplot draw the picture.
 * The points are grouped by message size, one data block and one solid line each, and a forwarder
 * figure of the same size becomes a dashed level line in the same colour. What ties block, line
 * and colour together is that each loop walks the same sorted set of sizes.
 */
#include "FanoutPlot.h"

#include "SessionPlots.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

std::string SizeName(size_t nBytes)
{
    // Only whole multiples get the larger unit: 1,572,864 bytes become "1536 KiB" and 1536 bytes
    // stay "1536 B".
    if (nBytes >= 1024 * 1024 && nBytes % (1024 * 1024) == 0)
        return std::to_string(nBytes / (1024 * 1024)) + " MiB";
    if (nBytes >= 1024 && nBytes % 1024 == 0)
        return std::to_string(nBytes / 1024) + " KiB";
    return std::to_string(nBytes) + " B";
}

bool DrawFanoutPlot(const std::vector<FanoutPoint>& points, const std::vector<ForwarderLine>& forwarders,
                    const std::string& strGnuplot, const std::string& strWorkDir, const std::string& strPlotPath,
                    std::string& strError)
{
    // The sets remove duplicates and sort; a size's position is its block index, and its colour is
    // that position plus one.
    std::set<size_t> sizes;
    std::set<size_t> viewerCounts;
    for (const FanoutPoint& point : points) {
        sizes.insert(point.m_nDataBytes);
        viewerCounts.insert(point.m_nViewers);
    }
    if (sizes.empty()) {
        strError = "no fan-out figures to draw";
        return false;
    }
    std::error_code error;
    std::filesystem::create_directories(strWorkDir, error);
    const std::string strData = strWorkDir + "/fanout.dat";
    const std::string strScript = strWorkDir + "/fanout.gp";
    {
        // One block per size (gnuplot's index), rows of viewers and total MB/s.
        std::ofstream out(strData);
        for (const size_t nSize : sizes) {
            out << "# " << SizeName(nSize) << "\n";
            for (const FanoutPoint& point : points) {
                if (point.m_nDataBytes == nSize)
                    out << point.m_nViewers << " " << point.m_dTotalMBps << "\n";
            }
            // Two blank lines start a new index in gnuplot; a single one would only break the line
            // within the block.
            out << "\n\n";
        }
    }
    const size_t nMaxViewers = *viewerCounts.rbegin();
    {
        // The inner scope closes the stream, so the script is flushed before gnuplot reads it.
        std::ofstream out(strScript);
        out << "set terminal pngcairo size 900,600 font 'sans,11'\n"
            << "set output '" << std::filesystem::absolute(strPlotPath).string() << "'\n"
            << "set title 'Relay fan-out on loopback: data delivered to all viewers together'\n"
            << "set xlabel 'attached viewers'\n"
            << "set ylabel 'delivered throughput, MB/s (10^6 bytes)'\n"
            << "set logscale x 2\nset logscale y 10\n"
            << "set xrange [0.8:" << nMaxViewers * 1.25 << "]\n"
            << "set xtics (";
        bool bFirst = true;
        // Ticks stand only at the viewer counts that were measured.
        for (const size_t nViewers : viewerCounts) {
            out << (bFirst ? "" : ", ") << nViewers;
            bFirst = false;
        }
        out << ")\nset grid\nset key outside right top\n";
        out << "plot ";
        int nIndex = 0;
        for (const size_t nSize : sizes) {
            out << (nIndex ? ", \\\n     " : "") << "'" << strData << "' index " << nIndex
                << " using 1:2 with linespoints lw 2 pt 7 lc " << nIndex + 1 << " title 'relay, " << SizeName(nSize)
                << "'";
            ++nIndex;
        }
        nIndex = 0;
        for (const size_t nSize : sizes) {
            // A size with no forwarder figure gets no dashed line, but the index still advances so
            // that the later colours keep matching.
            const auto forwarder = std::find_if(forwarders.begin(), forwarders.end(),
                                                [&](const ForwarderLine& line) { return line.m_nDataBytes == nSize; });
            if (forwarder != forwarders.end())
                out << ", \\\n     " << forwarder->m_dMBps << " with lines dt 2 lw 1 lc " << nIndex + 1
                    << " title 'socat 1:1, " << SizeName(nSize) << "'";
            ++nIndex;
        }
        out << "\n";
    }
    return RunGnuplotScript(strGnuplot, strWorkDir, strScript, strError);
}
