// The built-in platform layer that stands in for the game-server service.
#include "net/SteamGameServer.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
    using vesk::steam::ValidateAuthTicketResponse;

    // Each test starts with a callback that records every ticket answer in answers, in the order
    // RunCallbacks delivers them.
    class BuiltInPlatformTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // Resets the API selection with null before each test, so Api() serves the built-in
            // layer these tests check.
            vesk::steam::SetApi(nullptr);
            api().RegisterTicketCallback([this](const ValidateAuthTicketResponse& r) { answers.push_back(r); });
        }

        void TearDown() override
        {
            // The callback captures this, so it is unregistered before Shutdown and before the
            // fixture is destroyed.
            api().UnregisterTicketCallback();
            api().Shutdown();
        }

        static vesk::steam::GameServerApi& api() { return vesk::steam::Api(); }

        std::vector<ValidateAuthTicketResponse> answers;
    };

    TEST_F(BuiltInPlatformTest, TicketIsAnsweredValidAtTheNextCallbackRun)
    {
        const char ticket[] = "ticket";
        // BeginAuthSession returns 0 but answers nothing yet; the answer waits for the next
        // RunCallbacks.
        EXPECT_EQ(api().BeginAuthSession(ticket, sizeof(ticket), 76561197960287930ull), 0);
        EXPECT_TRUE(answers.empty());

        api().RunCallbacks();
        ASSERT_EQ(answers.size(), 1u);
        // The answer echoes the given id as both the player and the owner, with response 0.
        EXPECT_EQ(answers[0].steamId, 76561197960287930ull);
        EXPECT_EQ(answers[0].authSessionResponse, 0);
        EXPECT_EQ(answers[0].ownerSteamId, 76561197960287930ull);

        // A second run delivers nothing, so each queued answer is handed out once.
        api().RunCallbacks();
        EXPECT_EQ(answers.size(), 1u);
    }

    TEST_F(BuiltInPlatformTest, EndedSessionDropsItsPendingAnswerOnly)
    {
        const char ticket[] = "ticket";
        api().BeginAuthSession(ticket, sizeof(ticket), 1);
        api().BeginAuthSession(ticket, sizeof(ticket), 2);
        // Ending session 1 drops only its queued answer; session 2's is still delivered.
        api().EndAuthSession(1);

        api().RunCallbacks();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].steamId, 2u);
    }
}
