// The bans in force against what bans.txt holds: a list that cannot be saved
// keeps its bans, and is saved again on a later change, a retry or at stop.
#include "net/Bans.h"
#include "support/LogCapture.h"
#include "support/ServerProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <sys/stat.h>

namespace
{
    using ::testing::HasSubstr;
    using vesk::Bans;
    using vesk::SteamID;
    using vesk::test::LogCapture;
    using vesk::test::TempDir;

    // STEAM_0:1:3 and STEAM_0:0:1 as 64-bit ids.
    constexpr uint64_t Banned = 76561197960265735ull;
    // This id's number is the smaller of the two, and the expected bans.txt lists it first.
    constexpr uint64_t Unbanned = 76561197960265730ull;

    // bans.txt in a folder that does not exist until Repair makes it: every
    // save fails with "Failed to open bans.txt" until then.
    struct MissingFolder
    {
        std::string Path() const { return dir.Path() + "/lists/bans.txt"; }
        // ASSERT_EQ inside a void helper only returns from the helper on failure, so the calling
        // test carries on. Mode 0755 gives the owner write access, so a later save can create
        // bans.txt in the new folder.
        void Repair() const { ASSERT_EQ(::mkdir((dir.Path() + "/lists").c_str(), 0755), 0); }
        // TempDir owns the scratch folder. The tests also reach it directly to check, read, write
        // and rename files under it.
        TempDir dir;
    };

    // Runs one Save and reduces the outcome to a string: the runtime_error's message on failure,
    // or an empty string on success. This lets tests compare the message with EXPECT_EQ.
    // Exceptions of other types pass through to the test.
    std::string SaveError(Bans& bans, const std::string& path, Bans::Clock::time_point now)
    {
        try
        {
            bans.Save(path, now);
        }
        catch (const std::runtime_error& e)
        {
            return e.what();
        }
        return "";
    }

    TEST(Bans, FailedSaveKeepsTheBanAndIsRetriedEveryFiveSeconds)
    {
        MissingFolder folder;
        Bans bans;
        // Every time point is passed in explicitly as an offset from this fixed start, so the
        // retry timing does not depend on the real clock.
        const auto start = Bans::Clock::time_point() + std::chrono::hours(1);
        // The capture starts before the first failure, so the whole log can be compared and shown
        // to hold a single error line.
        LogCapture log;
        bans.Set().insert(SteamID(Banned));
        EXPECT_EQ(SaveError(bans, folder.Path(), start), "Failed to open bans.txt");
        EXPECT_EQ(bans.Set().count(SteamID(Banned)), 1u);
        // The failed save leaves the ban in the set, and IsSaved stays false until a later write
        // succeeds.
        EXPECT_FALSE(bans.IsSaved());
        // The next change fails as well, and is not logged again.
        bans.Set().insert(SteamID(Unbanned));
        EXPECT_EQ(SaveError(bans, folder.Path(), start + std::chrono::seconds(1)), "Failed to open bans.txt");
        // The whole captured text is this one line, which shows that the second failure, one
        // second later, logged nothing.
        EXPECT_EQ(log.Text(), "[error] Failed to save the ban list: Failed to open bans.txt. The bans stay in force; "
                              "saving is tried again every 5 seconds and at stop\n");

        folder.Repair();
        // Five seconds after the last failure, not before.
        bans.Retry(folder.Path(), start + std::chrono::seconds(5));
        // The last failure was at start+1s, so start+5s is only 4 seconds on and no file appears.
        // start+6s is exactly 5 seconds on, and that retry writes the file.
        EXPECT_FALSE(folder.dir.Exists("lists/bans.txt"));
        bans.Retry(folder.Path(), start + std::chrono::seconds(6));
        EXPECT_TRUE(bans.IsSaved());
        // Both ids are written, one per line, the smaller first, and the file ends with a newline.
        EXPECT_EQ(folder.dir.ReadFile("lists/bans.txt"), "76561197960265730\n76561197960265735\n");
        EXPECT_THAT(log.Text(), HasSubstr("[info ] Saved the ban list\n"));
    }

    TEST(Bans, StopSavesWhatIsUnsavedOrSaysWhatIsNotOnDisk)
    {
        // Each pass builds a fresh folder and Bans, so the two runs share nothing. The repaired
        // flag decides whether the folder is back in place before SaveAtStop.
        for (const bool repaired : {false, true})
        {
            SCOPED_TRACE(repaired ? "saved at stop" : "still unwritable at stop");
            MissingFolder folder;
            folder.Repair();
            folder.dir.WriteFile("lists/bans.txt", "76561197960265730\n");
            Bans bans;
            // After the load, the set matches a file holding only Unbanned. The stop message is
            // measured against that file.
            bans.Load(folder.Path());
            // Moving lists away makes the next save fail, while keeping the old file for the
            // repaired pass to restore.
            ASSERT_EQ(::rename((folder.dir.Path() + "/lists").c_str(), (folder.dir.Path() + "/gone").c_str()), 0);

            bans.Set().erase(SteamID(Unbanned));
            bans.Set().insert(SteamID(Banned));
            // An id given in text form is expected back in that form, both in the file and in the
            // log.
            bans.Set().insert(SteamID("STEAM_0:1:4"));
            EXPECT_NE(SaveError(bans, folder.Path(), Bans::Clock::now()), "");
            if (repaired)
                ASSERT_EQ(::rename((folder.dir.Path() + "/gone").c_str(), (folder.dir.Path() + "/lists").c_str()), 0);

            // The capture starts after the failed save, so only what SaveAtStop logs is compared
            // whole.
            LogCapture log;
            bans.SaveAtStop(folder.Path());
            if (repaired)
            {
                EXPECT_EQ(folder.dir.ReadFile("lists/bans.txt"), "76561197960265735\nSTEAM_0:1:4\n");
                EXPECT_EQ(log.Text(), "[info ] Saved the ban list\n");
            }
            else
            {
                // The unwritable case reports the difference both ways: the added bans the file
                // lacks, and the removed ban the file still holds.
                EXPECT_EQ(log.Text(), "[error] Failed to save the ban list at stop: Failed to open bans.txt. Bans not "
                                      "in bans.txt: 76561197960265735, STEAM_0:1:4. Unbanned but still in bans.txt: "
                                      "76561197960265730.\n");
            }
        }
    }

    TEST(Bans, ReloadThatFailsKeepsTheBansAndOneThatLoadsSaysWhatItDropped)
    {
        MissingFolder folder;
        folder.Repair();
        folder.dir.WriteFile("lists/bans.txt", "76561197960265730\n");
        Bans bans;
        bans.Load(folder.Path());
        // This addition is never saved, so the file on disk still holds only Unbanned.
        bans.Set().insert(SteamID(Banned));

        // Anything but a file in its place.
        ASSERT_EQ(::rename((folder.dir.Path() + "/lists/bans.txt").c_str(),
                      (folder.dir.Path() + "/lists/old.txt").c_str()), 0);
        ASSERT_EQ(::mkdir(folder.Path().c_str(), 0755), 0);
        // Load throws on the directory, and the set keeps both entries: the loaded one and the
        // unsaved addition.
        EXPECT_THROW(bans.Load(folder.Path()), std::runtime_error);
        EXPECT_EQ(bans.Set().size(), 2u);
        // Saving onto the directory fails too, so the list stays unsaved before the reload.
        EXPECT_NE(SaveError(bans, folder.Path(), Bans::Clock::now()), "");

        ASSERT_EQ(::rmdir(folder.Path().c_str()), 0);
        // The original one-line file goes back in place.
        ASSERT_EQ(::rename((folder.dir.Path() + "/lists/old.txt").c_str(), folder.Path().c_str()), 0);
        LogCapture log;
        bans.Load(folder.Path());
        // The successful reload replaces the set with the file's single id, which drops the
        // unsaved ban. The list then counts as saved, and the error names what was dropped.
        EXPECT_EQ(bans.Set().size(), 1u);
        EXPECT_TRUE(bans.IsSaved());
        EXPECT_THAT(log.Text(), HasSubstr("[error] Reloading the ban list dropped changes that were not saved. Bans "
                                          "not in bans.txt: 76561197960265735.\n"));
    }
}
