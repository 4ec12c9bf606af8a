#pragma once
// What the programs' command lines share, on top of CLI11: GNU conventions and one form of
// error. Standard library and CLI11 only, so the daemon, the test peer and the load generator can
// all use it.
//
//   --opt=value and --opt value, -o value and -ovalue, -- ends the options;
//   a repeated single-value option: the last one counts;
//   a missing value is an error, never the next option taken as the value ("--port --name x");
//   a flag given a value ("--verbose=no") is an error rather than a guess;
//   an error names the option, and the program says "Run with --help for more information."

#include <CLI/CLI.hpp>

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

// Sets the conventions above as the defaults of the options added afterwards.
void UseGnuConventions(CLI::App& app);

// Parses the arguments after the program name. True when the run may go on; false with strError
// set (naming the option) on a mistake. bHelp is set when -h or --help was given.
bool ParseCommandLine(CLI::App& app, const std::vector<std::string>& args, bool& bHelp, std::string& strError);

// The line every program prints after an option error, instead of its whole usage.
inline constexpr const char* kRunWithHelp = "Run with --help for more information.";

// A CLI11 check for a whole number in nMin..nMax, in decimal, without a sign for unsigned types.
// Its message names the range ("not a number in 1..65535: 70000"); CLI11 puts the option first.
CLI::Validator WholeNumberIn(long long nMin, unsigned long long nMax);

// The whole text as a decimal number in nMin..nMax (no blanks, nothing after it, no sign for an
// unsigned T); nOut is left as it was otherwise.
template <typename T> bool ParseNumber(std::string_view strText, T nMin, T nMax, T& nOut)
{
    T nValue{};
    const char* pEnd = strText.data() + strText.size();
    const auto [pStop, ec] = std::from_chars(strText.data(), pEnd, nValue);
    if (strText.empty() || ec != std::errc() || pStop != pEnd || nValue < nMin || nValue > nMax)
        return false;
    nOut = nValue;
    return true;
}
