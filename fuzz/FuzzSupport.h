#pragma once
// What the fuzz targets share: a property check that stops the run, so that libFuzzer (or the
// regression runner) reports the input, and a cursor that takes the choices of a run from the
// front of its input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #condition);                    \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)

class CFuzzInput {
public:
    CFuzzInput(const uint8_t* pData, size_t nSize) : m_bytes(pData, nSize) {}

    // The next byte, 0 once the input is used up.
    uint8_t Byte()
    {
        if (m_bytes.empty())
            return 0;
        const uint8_t nByte = m_bytes.front();
        m_bytes = m_bytes.subspan(1);
        return nByte;
    }
    // The next nBytes bytes, fewer when the input ends.
    std::span<const uint8_t> Take(size_t nBytes)
    {
        const std::span<const uint8_t> taken = m_bytes.first(nBytes < m_bytes.size() ? nBytes : m_bytes.size());
        m_bytes = m_bytes.subspan(taken.size());
        return taken;
    }
    std::span<const uint8_t> Rest() const { return m_bytes; }

private:
    std::span<const uint8_t> m_bytes;
};
