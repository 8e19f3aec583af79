/*
 * Checks FormatCrashNotice, which writes the text shown after a crash into a caller's buffer and
 * returns the number of characters written. The parameterised cases cover a written minidump, a
 * path whose quotes and ampersands are escaped with an ampersand, and a failed write whose notice
 * leaves out the path.
 */
#include "core/CrashHandler.h"

#include <gtest/gtest.h>

namespace
{
    struct NoticeCase
    {
        const char* path;
        bool succeeded;
        const char* expected;
    };

    class CrashNoticeTest : public ::testing::TestWithParam<NoticeCase>
    {
    };

    TEST_P(CrashNoticeTest, Formats)
    {
        // 512 bytes holds every expected notice, so none of these cases truncates.
        char buffer[512];
        const size_t length = vesk::FormatCrashNotice(buffer, sizeof(buffer), GetParam().path, GetParam().succeeded);
        EXPECT_EQ(std::string(buffer, length), GetParam().expected);
    }

    INSTANTIATE_TEST_SUITE_P(
        Notices, CrashNoticeTest,
        ::testing::Values(
            NoticeCase{"/srv/minidumps/a.dmp", true,
                       "OV2MP has crashed. A minidump has been created at \"/srv/minidumps/a.dmp\".\n"
                       "Please provide this when you report this crash.\n"},
            // The path library's stream quoting escapes quotes and ampersands with an ampersand.
            NoticeCase{"/srv/a\"b&c.dmp", true,
                       "OV2MP has crashed. A minidump has been created at \"/srv/a&\"b&&c.dmp\".\n"
                       "Please provide this when you report this crash.\n"},
            NoticeCase{"/srv/minidumps/a.dmp", false,
                       "OV2MP has crashed. There was an error writing the minidump.\n"}));

    // With an 8-byte buffer the notice is cut to 7 characters, leaving room for the terminating
    // zero that EXPECT_STREQ relies on. The returned length counts only the characters kept.
    TEST(CrashNotice, TruncatesToBuffer)
    {
        char buffer[8];
        const size_t length = vesk::FormatCrashNotice(buffer, sizeof(buffer), "/x", true);
        EXPECT_EQ(length, 7u);
        EXPECT_STREQ(buffer, "OV2MP h");
    }
}
