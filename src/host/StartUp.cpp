#include "host/StartUp.h"

#include "relay/ConnectionCounter.h"
#include "wire/DebugTrace.h"

#include <ctime>

void SeedConnectionCounter()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    g_nNextConnection = ConnectionSeedFromLocalTime(local);
    DebugTrace("Vexa Relay starting; first connection number %lld\n",
               static_cast<long long>(g_nNextConnection));
}

std::string ProfilePathForExecutable(const std::string& strArgv0)
{
    std::string strBase = strArgv0;
    if (const auto nSlash = strBase.find_last_of('/'); nSlash != std::string::npos)
        strBase.erase(0, nSlash + 1);
    if (strBase.empty())
        strBase = "vexa-relay";
    return "./" + strBase + ".INI";
}
