/*
 * Draws benchmark results as PNG charts by running gnuplot as a child process. Each drawing
 * function writes a data file, builds a script whose block and column numbers match that file's
 * layout, and hands it to RunGnuplot, which saves the script and has RunGnuplotScript run it and
 * wait for the end. Data, scripts and gnuplot's log go to the work folder, the images to the plot
 * folder. The order matters: a data file has to be closed before gnuplot reads it.
 */
#include "SessionPlots.h"

#include "support/ChildProcess.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// gnuplot's single-quoted strings end at a quote; labels come from the command line.
std::string Quoted(const std::string& str)
{
    // A quote inside is doubled, which is how gnuplot escapes it: it's becomes 'it''s'.
    std::string strOut = "'";
    for (const char c : str)
        strOut += c == '\'' ? std::string("''") : std::string(1, c);
    return strOut + "'";
}

// The image path is made absolute so that it does not depend on the folder gnuplot runs in.
std::string Terminal(const PlotSetup& setup, const std::string& strFile)
{
    return "set terminal pngcairo size 900,560 font 'sans,11'\nset output " +
           Quoted(std::filesystem::absolute(std::filesystem::path(setup.m_strPlotDir) / strFile).string()) + "\n";
}

// One block per line (gnuplot's index): x, p50 and p99 in milliseconds.
std::string WriteLatencyData(const PlotSetup& setup, const std::string& strName, const std::vector<LatencyLine>& lines)
{
    const std::string strData = setup.m_strWorkDir + "/" + strName + ".dat";
    std::ofstream out(strData);
    for (const LatencyLine& line : lines) {
        out << "# " << line.m_strLabel << "\n";
        // Microseconds become milliseconds: a p50 of 1500 is written as 1.5.
        for (const LatencyPoint& point : line.m_points)
            out << point.m_dX << " " << point.m_dP50Us / 1000 << " " << point.m_dP99Us / 1000 << "\n";
        // Two blank lines end a block, which makes lines[i] index i in LatencyPlotCommand. Both
        // functions must therefore get the same lines in the same order.
        out << "\n\n";
    }
    return strData;
}

// Draws two curves per line from one block, p50 from column 2 and a dashed p99 from column 3, both
// in colour i + 1 so that they read as a pair.
std::string LatencyPlotCommand(const std::string& strData, const std::vector<LatencyLine>& lines)
{
    std::ostringstream out;
    out << "plot ";
    for (size_t i = 0; i < lines.size(); ++i) {
        // A single line needs no name in the key, so its curves are just "p50" and "p99"; with
        // several, the label follows, as in "p50, label".
        const std::string strLabel = lines.size() == 1 ? std::string() : ", " + lines[i].m_strLabel;
        // Comma, backslash and newline carry gnuplot's plot command over to the next script line.
        out << (i ? ", \\\n     " : "") << Quoted(strData) << " index " << i
            << " using 1:2 with linespoints lw 2 pt 7 lc " << i + 1 << " title " << Quoted("p50" + strLabel)
            << ", \\\n     " << Quoted(strData) << " index " << i << " using 1:3 with linespoints lw 2 pt 5 dt 2 lc "
            << i + 1 << " title " << Quoted("p99" + strLabel);
    }
    out << "\n";
    return out.str();
}

} // namespace

bool RunGnuplot(const std::string& strGnuplot, const std::string& strWorkDir, const std::string& strName,
                const std::string& strScript, std::string& strError)
{
    std::error_code error;
    std::filesystem::create_directories(strWorkDir, error);
    const std::string strPath = strWorkDir + "/" + strName + ".gp";
    {
        // The block closes the stream, and so flushes the script, before gnuplot is started on it.
        std::ofstream out(strPath);
        out << strScript;
    }
    return RunGnuplotScript(strGnuplot, strWorkDir, strPath, strError);
}

// Runs a script that is already on disk. It succeeds only if gnuplot starts, ends within the time
// limit and exits with 0; otherwise strError says which of these failed.
bool RunGnuplotScript(const std::string& strGnuplot, const std::string& strWorkDir, const std::string& strPath,
                      std::string& strError)
{
    constexpr int kGnuplotMs = 20000;
    CChildProcess gnuplot;
    ChildOptions options;
    options.m_strWorkDir = strWorkDir;
    options.m_strStderrPath = strWorkDir + "/gnuplot.log";
    if (!gnuplot.Start({strGnuplot, strPath}, options, strError))
        return false;
    const std::optional<int> nStatus = gnuplot.WaitForExit(kGnuplotMs);
    // No status means that gnuplot was still running after 20 seconds, so it is stopped here
    // instead of being left behind.
    if (!nStatus) {
        gnuplot.Stop();
        strError = "gnuplot did not finish";
        return false;
    }
    if (!ExitedWith(nStatus, 0)) {
        strError = "gnuplot failed on " + strPath + " (see " + strWorkDir + "/gnuplot.log)";
        return false;
    }
    return true;
}

bool DrawCapacityPlot(const PlotSetup& setup, const std::string& strShape, const std::vector<CapacityBar>& bars,
                      double dForwardersMBps, size_t nForwarders, std::string& strError)
{
    std::error_code error;
    std::filesystem::create_directories(setup.m_strWorkDir, error);
    const std::string strData = setup.m_strWorkDir + "/capacity.dat";
    {
        // Columns are position, MB/s, quoted label and colour number. With three bars, the
        // forwarders' bar lands at position 3 in colour 2, beside the relay's bars at 0 to 2 in
        // colour 1.
        std::ofstream out(strData);
        for (size_t i = 0; i < bars.size(); ++i)
            out << i << " " << bars[i].m_dMBps << " \"" << bars[i].m_strLabel << "\" 1\n";
        // Without a forwarder figure the bar is left out rather than drawn at zero.
        if (dForwardersMBps > 0)
            out << bars.size() << " " << dForwardersMBps << " \"" << nForwarders << " x socat\" 2\n";
    }
    std::ostringstream script;
    // The plot reads the data twice: once for the boxes, with column 4 as colour and column 3 as
    // the tick label, and once to print the rounded value above each box.
    script << Terminal(setup, "capacity.png") << "set title "
           << Quoted("Capacity on loopback, " + strShape + ": data delivered to all viewers") << "\n"
           << "set ylabel 'delivered, MB/s (10^6 bytes)'\nset yrange [0:*]\nset grid ytics\n"
           << "set style fill solid 0.6 border -1\nset boxwidth 0.6\nset key off\nset xtics rotate by -20\n"
           << "plot " << Quoted(strData) << " using 1:2:4:xtic(3) with boxes lc variable, \\\n     " << Quoted(strData)
           << " using 1:2:(sprintf('%.0f', $2)) with labels offset 0,0.8\n";
    return RunGnuplot(setup.m_strGnuplot, setup.m_strWorkDir, "capacity", script.str(), strError);
}

bool DrawLoadLatencyPlot(const PlotSetup& setup, const std::string& strShape, const std::vector<LatencyLine>& lines,
                         std::string& strError)
{
    std::error_code error;
    std::filesystem::create_directories(setup.m_strWorkDir, error);
    const std::string strData = WriteLatencyData(setup, "load-latency", lines);
    std::ostringstream script;
    // The load axis is fixed and runs to 110, so points at 100 % do not sit on the frame. The
    // round trips are on a logarithmic scale, which has no place for zero.
    script << Terminal(setup, "load-latency.png") << "set title "
           << Quoted("Probe round trip beside " + strShape + " sessions, paced") << "\n"
           << "set xlabel 'load, % of the measured capacity'\nset ylabel 'round trip, ms'\n"
           << "set logscale y 10\nset grid\nset key left top\nset xrange [0:110]\n"
           << LatencyPlotCommand(strData, lines);
    return RunGnuplot(setup.m_strGnuplot, setup.m_strWorkDir, "load-latency", script.str(), strError);
}

bool DrawIdlePeersPlot(const PlotSetup& setup, const std::vector<LatencyLine>& lines, std::string& strError)
{
    std::error_code error;
    std::filesystem::create_directories(setup.m_strWorkDir, error);
    const std::string strData = WriteLatencyData(setup, "idle-peers", lines);
    std::ostringstream script;
    // The offsets leave 5 % of the graph's width free to the right of the largest peer count, as
    // the automatic range could otherwise end right at the last point.
    script << Terminal(setup, "idle-peers.png") << "set title 'Probe round trip with idle logged-in peers connected'\n"
           << "set xlabel 'idle logged-in peers'\nset ylabel 'round trip, ms'\n"
           << "set logscale y 10\nset grid\nset key left top\nset xrange [0:*]\nset offsets 0, graph 0.05, 0, 0\n"
           << LatencyPlotCommand(strData, lines);
    return RunGnuplot(setup.m_strGnuplot, setup.m_strWorkDir, "idle-peers", script.str(), strError);
}

// Writes the data and collects the matching plot clauses in one pass, so that both use the same
// block numbers.
bool DrawCpuPerGBPlot(const PlotSetup& setup, const std::string& strShape, const std::vector<CpuLine>& lines,
                      std::string& strError)
{
    std::error_code error;
    std::filesystem::create_directories(setup.m_strWorkDir, error);
    const std::string strData = setup.m_strWorkDir + "/cpu-per-gb.dat";
    // One block per curve: each line's paced points joined, its flat-out point on its own; gnuplot
    // refuses an empty block, so only those with points are written and drawn.
    std::ostringstream plots;
    {
        std::ofstream out(strData);
        // Counts blocks really written, not lines: if the first line has paced points and a
        // flat-out point, and the second only a flat-out point, they take indexes 0, 1 and 2.
        size_t nBlock = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            const CpuLine& line = lines[i];
            std::vector<std::pair<double, double>> points = line.m_points;
            // Sorts a copy by load, because linespoints joins the points in file order and an
            // unsorted curve would run back and forth.
            std::sort(points.begin(), points.end());
            if (!points.empty()) {
                out << "# " << line.m_strLabel << ", paced\n";
                for (const auto& [dMBps, dCpuPerGB] : points)
                    out << dMBps / 1000 << " " << dCpuPerGB << "\n";
                out << "\n\n";
                // The colour follows the line, not the block, so a line's paced curve and its
                // flat-out point share one.
                plots << (nBlock ? ", \\\n     " : "") << Quoted(strData) << " index " << nBlock
                      << " using 1:2 with linespoints lw 2 pt 7 lc " << i + 1 << " title "
                      << Quoted(line.m_strLabel + ", paced");
                ++nBlock;
            }
            if (line.m_flatOut) {
                // The load is divided by 1000 to get GB/s, as for the paced points; the CPU figure
                // is already per GB and stays as it is.
                out << "# " << line.m_strLabel << ", flat out\n"
                    << line.m_flatOut->first / 1000 << " " << line.m_flatOut->second << "\n\n\n";
                plots << (nBlock ? ", \\\n     " : "") << Quoted(strData) << " index " << nBlock
                      << " using 1:2 with points pt 9 ps 2 lc " << i + 1 << " title "
                      << Quoted(line.m_strLabel + ", flat out");
                ++nBlock;
            }
        }
        // A plot command without curves would be an error in gnuplot, so this gives up before
        // starting it, with a reason the caller can show.
        if (nBlock == 0) {
            strError = "no CPU figures to draw";
            return false;
        }
    }
    std::ostringstream script;
    script << Terminal(setup, "cpu-per-gb.png") << "set title "
           << Quoted("CPU per GB delivered against the load, " + strShape + ", paced and flat out") << "\n"
           << "set xlabel 'delivered, GB/s (10^9 bytes)'\nset ylabel 'CPU seconds per GB delivered'\n"
           << "set yrange [0:*]\nset xrange [0:*]\nset offsets 0, graph 0.05, 0, 0\nset grid\nset key right top\nplot "
           << plots.str() << "\n";
    return RunGnuplot(setup.m_strGnuplot, setup.m_strWorkDir, "cpu-per-gb", script.str(), strError);
}
