/*
 * Looks up a kind's two names in a table indexed by the kind number itself.
 */
#include "wire/KindNames.h"

#include "wire/Packet.h"

namespace {

struct KindName {
    const char* pszConstant;
    const char* pszLabel;
};

// Rows must stay in kind order; the empty row 0 is there because kinds start at 1.
constexpr KindName kNames[] = {
    {nullptr, nullptr},
    {"PK_DIGEST", "digest"},
    {"PK_VIEWER_LEFT", "viewer_left"},
    {"PK_WELCOME", "welcome"},
    {"PK_EVENTS", "events"},
    {"PK_SERVER_TEXT", "server_text"},
    {"PK_LOGIN", "login"},
    {"PK_SERVER_DATA", "server_data"},
    {"PK_SERVER_LIST", "server_list"},
    {"PK_CONTROL", "control"},
    {"PK_SERVER_BUFFERS", "server_buffers"},
};
// Checks the number of rows, not their order.
static_assert(sizeof kNames / sizeof kNames[0] == PK_SERVER_BUFFERS + 1, "a name for every kind");

} // namespace

const char* KindConstantName(uint8_t nKind)
{
    // The range check comes before the index, so an unknown number never reaches the table.
    return IsKnownKind(nKind) ? kNames[nKind].pszConstant : nullptr;
}

const char* KindLabel(uint8_t nKind)
{
    return IsKnownKind(nKind) ? kNames[nKind].pszLabel : nullptr;
}
