// The presence records written by their own thread: the file ends up as if every record had been
// written one by one, whatever the writer coalesced, and what waits for the records runs after
// them, in order.

#include "host/PresenceWriter.h"
#include "host/EffectGate.h"
#include "settings/ProfileFile.h"
#include "settings/ProfilePresence.h"

#include "EventSpin.h"
#include "ProfileText.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// One step of a script of records, kept as data so that the same steps can be played to two
// different receivers.
struct Op {
    bool bDelete;
    const char* pszSection;
    PresenceRole role;
    const char* pszName;
};

constexpr PresenceRole kServer = PresenceRole::Server;
constexpr PresenceRole kViewer = PresenceRole::Viewer;

Op Write(const char* pszSection, PresenceRole role, const char* pszName)
{
    return {false, pszSection, role, pszName};
}
// A delete concerns the whole section, so the role is only a filler and the name stays null;
// ApplyTo reads neither.
Op Delete(const char* pszSection)
{
    return {true, pszSection, kServer, nullptr};
}

// Takes the common interface, which lets the direct writer and the threaded one receive identical
// calls in identical order.
void ApplyTo(CPresenceRecords& records, const std::vector<Op>& ops)
{
    for (const Op& op : ops) {
        if (op.bDelete)
            records.DeletePresence(op.pszSection);
        else
            records.WritePresence(op.pszSection, op.role, op.pszName);
    }
}

// Runs each script twice from the same starting text, once straight into a file and once through
// the writer thread, and compares the two files as whole texts. Section order and leftover keys
// therefore count, not just the final values.
TEST(PresenceWriter, CoalescedBatchLeavesTheFileAsOneByOne)
{
    struct Row {
        const char* pszFault;
        std::vector<Op> ops;
    };
    // Each script holds a sequence where keeping only the last record for a section could give a
    // different file: a rewrite that changes section order, a delete between two writes, or a
    // delete of a section already on disk.
    const Row rows[] = {
        {"a record written twice moves its section behind another",
         {Write("127.0.0.1", kServer, "S"), Write("10.0.0.1", kViewer, "V"), Write("127.0.0.1", kServer, "T")}},
        {"a section deleted and written again keeps the old keys",
         {Write("127.0.0.1", kServer, "S"), Delete("127.0.0.1"), Write("127.0.0.1", kViewer, "V")}},
        {"a write followed by its section's delete survives", {Write("10.0.0.1", kServer, "S"), Delete("10.0.0.1")}},
        {"records of one section reordered",
         {Write("a", kViewer, "1"), Write("a", kServer, "2"), Write("a", kViewer, "3")}},
        {"a section recreated after a delete keeps its old place",
         {Write("a", kServer, "1"), Write("b", kServer, "2"), Delete("a"), Write("a", kViewer, "3")}},
        {"a delete of a section that existed before the batch is dropped",
         {Delete("old"), Write("old", kViewer, "again")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        CTempDir dir;
        // The section named old is there from the start, so the last script deletes something that
        // no record of the batch created.
        const std::string strStart = "[Connection]\nPort=8370\n[old]\nServer Name=X\n";
        ASSERT_TRUE(WriteTextFile(dir.File("one.INI"), strStart));
        ASSERT_TRUE(WriteTextFile(dir.File("batch.INI"), strStart));

        CProfileFile oneByOne(dir.File("one.INI"));
        CProfilePresence direct(oneByOne);
        // This record goes to both files, although only the threaded run needs it to occupy the
        // writer.
        const Op first = Write("first", kServer, "F");
        ApplyTo(direct, {first});
        ApplyTo(direct, row.ops);

        CProfileFile batched(dir.File("batch.INI"));
        {
            // The inner scope ends the writer before the files are compared.
            CPresenceWriter writer(batched);
            {
                // The writer takes the first record and waits for the file; everything after it
                // piles up into one batch meanwhile.
                std::lock_guard file(writer.FileMutex());
                ApplyTo(writer, {first});
                ApplyTo(writer, row.ops);
            }
            // Drain has to come after the file mutex is released: the writer needs that mutex to
            // write, so waiting while holding it would never end.
            writer.Drain();
            EXPECT_EQ(writer.Written(), writer.Queued());
        }
        EXPECT_EQ(ReadTextFile(dir.File("batch.INI")), ReadTextFile(dir.File("one.INI")));
    }
}

// Shows both paths through the gate: an effect runs inside Run when no record is waiting, and is
// held back when one is.
TEST(PresenceWriter, HeldEffectsRunAfterTheirRecordsInOrder)
{
    CTempDir dir;
    CProfileFile profile(dir.File("p.INI"));
    CPresenceWriter writer(profile);
    CEffectGate gate(writer);
    std::vector<std::string> order;

    gate.Run([&] { order.push_back("nothing waits"); });
    EXPECT_EQ(order, std::vector<std::string>{"nothing waits"}) << "run at once";

    {
        // Holding the file mutex keeps the record unwritten for as long as the block lasts, so the
        // size check at its end cannot pass or fail by timing.
        std::lock_guard file(writer.FileMutex());
        writer.WritePresence("127.0.0.1", kServer, "S");
        // The effect looks at the file at the moment it runs, so "after" proves that the record
        // was on disk by then and not merely queued.
        gate.Run(
            [&] { order.push_back(SectionLines(ReadTextFile(dir.File("p.INI")), "127.0.0.1") ? "after" : "before"); });
        gate.Run([&] { order.push_back("behind it"); });
        EXPECT_EQ(order.size(), 1u) << "ran before its record was written";
    }
    // The held effects need the event loop to turn, so the test spins it for up to five seconds
    // instead of blocking.
    EXPECT_TRUE(SpinUntil([&] { return order.size() == 3; }, 5000));
    EXPECT_EQ(order, (std::vector<std::string>{"nothing waits", "after", "behind it"}));
}

// A profile the writer cannot replace (its folder gone, read-only, the disk full) must neither hold
// up the relay nor lose a record: the failure is said once, with its reason, and the records are
// written as soon as the file can take them again.
TEST(PresenceWriter, RefusedWritesAreReportedOnceAndTriedAgainUntilTheRecordsMatch)
{
    CTempDir dir;
    // The folder is not created yet, which makes each write fail with "No such file or directory"
    // until mkdir below.
    const std::string strFolder = dir.File("gone");
    CProfileFile profile(strFolder + "/p.INI");
    CPresenceWriter writer(profile);
    std::mutex mutex;
    std::vector<std::pair<bool, std::string>> reports;
    // The report may come from the writer's thread, so the list is guarded by a mutex here and
    // wherever the test reads it.
    writer.SetReport([&](bool bFailed, const std::string& strText) {
        std::lock_guard lock(mutex);
        reports.emplace_back(bFailed, strText);
    });

    writer.WritePresence("127.0.0.1", kServer, "S1");
    // Draining here and again after the next three records forces at least two separate failed
    // attempts, which the failure count below relies on.
    writer.Drain();
    writer.WritePresence("::1", kViewer, "V");
    writer.DeletePresence("127.0.0.1");
    writer.WritePresence("127.0.0.1", kServer, "S2");
    writer.Drain();
    // A refused record still counts as written here, so effects that wait for it are released;
    // Health is where the failure shows.
    EXPECT_EQ(writer.Written(), writer.Queued()) << "a refused write held up what waits for it";
    EXPECT_FALSE(writer.RetryNow());
    PresenceHealth health = writer.Health();
    EXPECT_TRUE(health.m_bFailing);
    EXPECT_GE(health.m_nFailures, 2u);
    EXPECT_NE(health.m_strLastError.find("No such file or directory"), std::string::npos) << health.m_strLastError;
    {
        std::lock_guard lock(mutex);
        // Two or more failures have happened by now, yet only the first of the run is reported.
        ASSERT_EQ(reports.size(), 1u) << "not said once per run of failures";
        EXPECT_TRUE(reports[0].first);
        EXPECT_NE(reports[0].second.find("cannot write the presence records to " + strFolder + "/p.INI: No such file"),
                  std::string::npos)
            << reports[0].second;
    }

    // With the folder in place the same path becomes writable, and one retry must bring over all
    // the records held since the first failure.
    ASSERT_EQ(mkdir(strFolder.c_str(), 0700), 0);
    EXPECT_TRUE(writer.RetryNow());
    health = writer.Health();
    EXPECT_FALSE(health.m_bFailing);
    EXPECT_EQ(health.m_nWaiting, 0u);
    const std::string strProfile = ReadTextFile(strFolder + "/p.INI");
    // S1 was written, deleted and replaced by S2 while the file was out of reach, so just the S2
    // line may remain.
    EXPECT_EQ(SectionLines(strProfile, "127.0.0.1"), std::optional(std::vector<std::string>{"Server Name=S2"}))
        << strProfile;
    EXPECT_EQ(SectionLines(strProfile, "::1"), std::optional(std::vector<std::string>{"Viewer Name=V"})) << strProfile;
    std::lock_guard lock(mutex);
    // The second report has its flag false: it announces the recovery, and it too comes once.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_FALSE(reports[1].first);
}

} // namespace
