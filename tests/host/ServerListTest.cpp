// The operator's server list: sorted without regard to case, twins kept, exact removal.

#include "host/ServerList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Names = std::vector<std::string>;

namespace {

// Adds the names one at a time in the order given, so a row's order is the order of insertion.
// Twins and empty names go through Add like the rest.
CServerList ListOf(const Names& names)
{
    CServerList list;
    for (const auto& strName : names)
        list.Add(strName);
    return list;
}

} // namespace

TEST(ServerListTest, KeepsAlphabeticalOrderWithoutRegardToCase)
{
    struct Row {
        // Names the fault that a failing row points to, not the behaviour expected; the trace
        // prints it beside the mismatch.
        const char* pszFault;
        Names added;
        Names shown;
    };
    // Names that differ only in case compare equal and stay in order of arrival: "pc" then "PC"
    // stays so, while "PC" then "pc" keeps the opposite order.
    const Row rows[] = {
        {"insertion order kept", {"delta", "alpha", "charlie"}, {"alpha", "charlie", "delta"}},
        {"byte order: upper case before lower case", {"bob", "Carol", "alice"}, {"alice", "bob", "Carol"}},
        {"prefix sorted after the longer name", {"PC2", "PC"}, {"PC", "PC2"}},
        {"a name already present dropped", {"S", "S"}, {"S", "S"}},
        {"case twins reordered", {"PC", "pc", "PC2"}, {"PC", "pc", "PC2"}},
        {"case twin added before its twin", {"pc", "PC"}, {"pc", "PC"}},
        {"empty name dropped", {"b", "", "a"}, {"", "a", "b"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        EXPECT_EQ(ListOf(row.added).Names(), row.shown);
    }
}

TEST(ServerListTest, AddReturnsTheLineOfTheNewName)
{
    CServerList list = ListOf({"alpha", "delta"});
    EXPECT_EQ(list.Add("Charlie"), 1u);
    // The list is now alpha, Charlie, delta, so a second "alpha" goes after index 0 and gets index
    // 1.
    EXPECT_EQ(list.Add("alpha"), 1u) << "a twin goes after the line it equals";
    // Two additions have made four lines, at 0 to 3, and "zed" sorts last at index 4.
    EXPECT_EQ(list.Add("zed"), 4u);
}

TEST(ServerListTest, RemovesExactlyTheLineThatEqualsTheName)
{
    struct Row {
        const char* pszFault;
        Names added;
        std::string strRemoved;
        // The index the line had before its removal, or -1 when no line equals the name.
        long nIndex;
        Names left;
    };
    // Matching is by exact bytes although sorting folds case: "Pc" sorts equal to both "PC" and
    // "pc" but removes neither.
    const Row rows[] = {
        {"removal folds case", {"PC", "pc", "PC2"}, "PC", 0, {"pc", "PC2"}},
        {"removal folds case (lower)", {"PC", "pc", "PC2"}, "pc", 1, {"PC", "PC2"}},
        {"removal matches a prefix", {"PC", "pc", "PC2"}, "PC2", 2, {"PC", "pc"}},
        {"both twins removed", {"S", "S"}, "S", 0, {"S"}},
        {"absent name removes something", {"PC", "pc"}, "Pc", -1, {"PC", "pc"}},
        {"removal from an empty list", {}, "S", -1, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        CServerList list = ListOf(row.added);
        EXPECT_EQ(list.RemoveExact(row.strRemoved), row.nIndex);
        EXPECT_EQ(list.Names(), row.left);
    }
}

TEST(ServerListTest, JoinedListsTheLinesInOrder)
{
    EXPECT_EQ(ListOf({"b", "A"}).Joined(), "A, b");
    EXPECT_EQ(ListOf({}).Joined(), "");
    CServerList list = ListOf({"x"});
    list.Clear();
    EXPECT_TRUE(list.Names().empty());
}
