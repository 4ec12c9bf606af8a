#pragma once
// Where the children of the load generator run (support/ChildProcess.h starts them).

#include <sched.h>
#include <string>
#include <vector>

// The CPUs that the relay and the byte forwarder of the single-session measurements run on, apart
// from the generator's own threads, so that the two compete for nothing but their own work: the last
// nCpus of the machine (SetChildPinning, before the first use), none when the machine has too few
// or pinning is off. The generator itself keeps off them (KeepOffChildCpus).
void SetChildPinning(bool bOn, int nCpus);
bool ChildCpus(cpu_set_t& cpus);
std::string ChildCpuText(); // "14", "12,13,14" or "any"
void KeepOffChildCpus();

// The children's CPUs as a list for ChildOptions::m_cpus: empty (any CPU) unless bPin and there
// are children's CPUs.
std::vector<int> ChildCpuList(bool bPin);
