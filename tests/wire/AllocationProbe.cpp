// Replaces the global allocation functions of the test binary with ones that note the largest
// single request while a probe is armed, so tests can prove that a hostile count reserved nothing.

#include <cstdlib>
#include <functional>
#include <new>

static bool g_bProbeArmed = false;
static size_t g_nLargestRequest = 0;

void* operator new(size_t nBytes)
{
    if (g_bProbeArmed && nBytes > g_nLargestRequest)
        g_nLargestRequest = nBytes;
    if (void* p = std::malloc(nBytes == 0 ? 1 : nBytes))
        return p;
    throw std::bad_alloc();
}

void* operator new[](size_t nBytes)
{
    return operator new(nBytes);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, size_t) noexcept
{
    std::free(p);
}

size_t LargestAllocationDuring(const std::function<void()>& work)
{
    g_nLargestRequest = 0;
    g_bProbeArmed = true;
    work();
    g_bProbeArmed = false;
    return g_nLargestRequest;
}
