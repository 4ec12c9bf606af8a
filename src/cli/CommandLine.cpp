#include "cli/CommandLine.h"

#include <charconv>
#include <memory>

namespace {

// CLI11's own reading of an argument: an option, "--", or a value. A value may begin with "-"
// when a digit follows ("-5").
bool LooksLikeOption(const std::string& strArg)
{
    std::string strName;
    std::string strRest;
    if (strArg == "--")
        return true;
    if (CLI::detail::split_long(strArg, strName, strRest))
        return true;
    return CLI::detail::split_short(strArg, strName, strRest) && !(strName[0] >= '0' && strName[0] <= '9');
}

bool TakesValue(const CLI::Option& option)
{
    return option.get_items_expected_max() > 0;
}

// CLI11 takes the argument after an option that needs a value whatever it is, so "--port --name x"
// would make "--name" the port. GNU programs refuse that; so do we, before CLI11 sees it. A flag
// given "=value" is refused here too, with a plainer message than CLI11's.
bool CheckValuesAndFlags(const CLI::App& app, const std::vector<std::string>& args, std::string& strError)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& strArg = args[i];
        if (strArg == "--")
            return true;
        std::string strName;
        std::string strValue;
        const CLI::Option* pOption = nullptr;
        std::string strShown;
        bool bValueAttached = false;
        if (CLI::detail::split_long(strArg, strName, strValue)) {
            strShown = "--" + strName;
            pOption = app.get_option_no_throw(strShown);
            bValueAttached = strArg.find('=') != std::string::npos;
            if (pOption && !TakesValue(*pOption) && bValueAttached) {
                strError = strShown + " takes no value";
                return false;
            }
            // CLI11 would take the next argument for an empty "--opt=".
            if (pOption && TakesValue(*pOption) && bValueAttached && strValue.empty()) {
                strError = strShown + " needs a value";
                return false;
            }
        } else if (CLI::detail::split_short(strArg, strName, strValue)) {
            // "-vp" is "-v -p": the value, if any, belongs to the last letter that wants one.
            for (size_t n = 1; n < strArg.size(); ++n) {
                strShown = std::string("-") + strArg[n];
                pOption = app.get_option_no_throw(strShown);
                if (!pOption || TakesValue(*pOption)) {
                    bValueAttached = n + 1 < strArg.size();
                    break;
                }
            }
        }
        if (!pOption || !TakesValue(*pOption) || bValueAttached)
            continue;
        if (i + 1 >= args.size() || LooksLikeOption(args[i + 1])) {
            strError = strShown + " needs a value";
            return false;
        }
        ++i;
    }
    return true;
}

// The help as GNU programs print it: the usage line first, then what the program does, the
// options ("-v, --verbose"), the footer.
class CGnuFormatter : public CLI::Formatter {
public:
    std::string make_help(const CLI::App* pApp, std::string strName, CLI::AppFormatMode mode) const override
    {
        std::string strOut = make_usage(pApp, std::move(strName));
        strOut += make_description(pApp);
        strOut += make_groups(pApp, mode);
        if (!pApp->get_footer().empty())
            strOut += "\n" + make_footer(pApp);
        return strOut;
    }

    std::string make_option_name(const CLI::Option* pOption, bool bPositional) const override
    {
        std::string strNames = CLI::Formatter::make_option_name(pOption, bPositional);
        for (size_t n = strNames.find(','); n != std::string::npos; n = strNames.find(',', n + 2))
            strNames.insert(n + 1, " ");
        return strNames;
    }
};

} // namespace

void UseGnuConventions(CLI::App& app)
{
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.allow_windows_style_options(false);
    auto pFormatter = std::make_shared<CGnuFormatter>();
    pFormatter->column_width(30);
    app.formatter(pFormatter);
}

bool ParseCommandLine(CLI::App& app, const std::vector<std::string>& args, bool& bHelp, std::string& strError)
{
    bHelp = false;
    if (!CheckValuesAndFlags(app, args, strError))
        return false;
    std::vector<std::string> reversed(args.rbegin(), args.rend()); // CLI11 takes them last first
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        bHelp = true;
    } catch (const CLI::CallForAllHelp&) {
        bHelp = true;
    } catch (const CLI::ExtrasError&) {
        // CLI11 keeps the "--" it met among what it did not expect.
        std::string strExtra;
        for (const std::string& strArg : app.remaining())
            if (strArg != "--" && strExtra.empty())
                strExtra = strArg;
        strError = "unknown option: " + strExtra;
        return false;
    } catch (const CLI::ParseError& error) {
        strError = error.what();
        return false;
    }
    return true;
}

CLI::Validator WholeNumberIn(long long nMin, unsigned long long nMax)
{
    const std::string strRange = std::to_string(nMin) + ".." + std::to_string(nMax);
    return CLI::Validator(
        [nMin, nMax, strRange](std::string& strText) -> std::string {
            const char* pBegin = strText.data();
            const char* pEnd = pBegin + strText.size();
            bool bInRange = false;
            if (!strText.empty() && strText[0] == '-') {
                long long nValue = 0;
                const auto [pStop, ec] = std::from_chars(pBegin, pEnd, nValue);
                bInRange = ec == std::errc() && pStop == pEnd && nValue >= nMin && nValue <= 0;
            } else {
                unsigned long long nValue = 0;
                const auto [pStop, ec] = std::from_chars(pBegin, pEnd, nValue);
                bInRange = !strText.empty() && ec == std::errc() && pStop == pEnd && nValue <= nMax &&
                           (nMin <= 0 || nValue >= static_cast<unsigned long long>(nMin));
            }
            return bInRange ? std::string() : "not a whole number in " + strRange + ": " + strText;
        },
        "", "WholeNumberIn");
}
