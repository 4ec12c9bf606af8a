#pragma once
// The names of the ten message kinds, in one table for every place that shows them: the name the
// code gives a kind (PK_SERVER_DATA) for people reading traces and the test peer's commands, and
// the label metrics give it (server_data).

#include <cstdint>

// nullptr for a number that is no kind.
const char* KindConstantName(uint8_t nKind);
const char* KindLabel(uint8_t nKind);
