#pragma once
// The debug trace: a printf-style line for the developer, written to standard error.
// Nothing reads it; the codec writes its one error line through it.

#include <functional>
#include <string_view>

void DebugTrace(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));

// Where traced text goes instead of standard error (tests capture it). An empty sink restores
// standard error. Returns the sink that was in place. Sinks run under the trace's lock: a sink must
// not trace itself.
using DebugTraceSink = std::function<void(std::string_view)>;
DebugTraceSink SetDebugTraceSink(DebugTraceSink sink);
