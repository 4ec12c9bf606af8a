#include "ChildCpus.h"

#include <algorithm>

namespace {

bool g_bPinning = true;
int g_nChildCpus = 1;

// The last nCount CPUs the generator may use (the first ones take most of the system's own work),
// when at least three are left for the generator; empty otherwise.
cpu_set_t FindChildCpus(int nCount)
{
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < nCount + 3)
        return chosen;
    for (int nCpu = CPU_SETSIZE - 1; nCpu >= 0 && CPU_COUNT(&chosen) < nCount; --nCpu) {
        if (CPU_ISSET(nCpu, &allowed))
            CPU_SET(nCpu, &chosen);
    }
    return chosen;
}

const cpu_set_t& ChosenCpus()
{
    // Chosen once, from the CPUs the generator was started with.
    static const cpu_set_t chosen = FindChildCpus(g_nChildCpus);
    return chosen;
}

} // namespace

void SetChildPinning(bool bOn, int nCpus)
{
    g_bPinning = bOn;
    g_nChildCpus = std::max(1, nCpus);
}

bool ChildCpus(cpu_set_t& cpus)
{
    cpus = ChosenCpus();
    return g_bPinning && CPU_COUNT(&cpus) > 0;
}

std::string ChildCpuText()
{
    cpu_set_t cpus;
    if (!ChildCpus(cpus))
        return "any";
    std::string strText;
    for (int nCpu = 0; nCpu < CPU_SETSIZE; ++nCpu) {
        if (CPU_ISSET(nCpu, &cpus))
            strText += (strText.empty() ? "" : ",") + std::to_string(nCpu);
    }
    return strText;
}

void KeepOffChildCpus()
{
    cpu_set_t cpus;
    if (!ChildCpus(cpus))
        return;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    for (int nCpu = 0; nCpu < CPU_SETSIZE; ++nCpu) {
        if (CPU_ISSET(nCpu, &cpus))
            CPU_CLR(nCpu, &allowed);
    }
    ::sched_setaffinity(0, sizeof allowed, &allowed);
}

std::vector<int> ChildCpuList(bool bPin)
{
    std::vector<int> list;
    cpu_set_t cpus;
    if (!bPin || !ChildCpus(cpus))
        return list;
    for (int nCpu = 0; nCpu < CPU_SETSIZE; ++nCpu) {
        if (CPU_ISSET(nCpu, &cpus))
            list.push_back(nCpu);
    }
    return list;
}
