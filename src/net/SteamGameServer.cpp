/*
 * Holds the process-wide game-server service behind a function-local shared pointer, which is
 * filled on first use with a built-in implementation. That implementation reports success for
 * every setup call, does nothing for the listing setters and takes no query datagrams.
 * BeginAuthSession queues an answer for the ticket's id, EndAuthSession drops the queued answers
 * for an id, and RunCallbacks hands the queued answers to the registered ticket callback. SetApi
 * replaces the shared pointer and falls back to a fresh built-in instance when given null.
 */
#include "net/SteamGameServer.h"

#include <deque>
#include <utility>

namespace vesk::steam
{
    namespace
    {
        // Stands in for the platform: every ticket is valid and owned by its
        // holder, and nothing is listed anywhere.
        class LocalGameServerApi : public GameServerApi
        {
        public:
            bool InitSafe(uint32_t, uint16_t, uint16_t, uint16_t, int, const std::string&) override { return true; }
            bool HasGameServerClient() override { return true; }
            bool FetchInterface(const std::string&) override { return true; }

            void RunCallbacks() override
            {
                // A callback may begin or end sessions; take the answers due now.
                std::deque<ValidateAuthTicketResponse> due;
                // The queue is swapped out before the loop, so answers queued by a callback wait
                // for the next RunCallbacks and the loop never iterates a deque that a callback is
                // changing. An EndAuthSession made inside a callback cannot cancel an answer
                // already taken.
                due.swap(m_pending);
                for (const ValidateAuthTicketResponse& response : due)
                {
                    // With no callback registered, the due answers are dropped rather than kept.
                    if (m_callback)
                        m_callback(response);
                }
            }

            void Shutdown() override { m_pending.clear(); }
            void RegisterTicketCallback(TicketCallback callback) override { m_callback = std::move(callback); }
            void UnregisterTicketCallback() override { m_callback = nullptr; }

            void SetModDir(const std::string&) override {}
            void SetProduct(const std::string&) override {}
            void SetGameDescription(const std::string&) override {}
            void LogOnAnonymous() override {}
            void LogOff() override {}
            void EnableHeartbeats(bool) override {}
            void SetDedicatedServer(bool) override {}
            void SetGameData(const std::string&) override {}
            void SetMapName(const std::string&) override {}
            void SetMaxPlayerCount(int) override {}
            void SetPasswordProtected(bool) override {}
            void SetServerName(const std::string&) override {}
            void SetKeyValue(const std::string&, const std::string&) override {}

            int BeginAuthSession(const void*, int, uint64_t steamId) override
            {
                // Ticket owner and account owner are both set to the same id, with response 0.
                // Every ticket therefore reads as valid and not borrowed, and the ticket bytes are
                // never looked at.
                m_pending.push_back(ValidateAuthTicketResponse{steamId, 0, steamId});
                return 0;
            }

            void EndAuthSession(uint64_t steamId) override
            {
                for (auto it = m_pending.begin(); it != m_pending.end();)
                    it = it->steamId == steamId ? m_pending.erase(it) : it + 1;
            }

            // Returning false leaves every datagram to the game's own handling.
            bool HandleIncomingPacket(const void*, int, uint32_t, uint16_t) override { return false; }
            int GetNextOutgoingPacket(void*, int, uint32_t*, uint16_t*) override { return 0; }

        private:
            TicketCallback m_callback;
            std::deque<ValidateAuthTicketResponse> m_pending;
        };

        std::shared_ptr<GameServerApi>& Current()
        {
            // Created on the first call. Api and SetApi both go through this one reference.
            static std::shared_ptr<GameServerApi> api = std::make_shared<LocalGameServerApi>();
            return api;
        }
    }

    GameServerApi& Api()
    {
        return *Current();
    }

    void SetApi(std::shared_ptr<GameServerApi> api)
    {
        // A reference obtained from Api before this assignment still points at the old service,
        // which is destroyed here when nothing else holds it.
        Current() = api ? std::move(api) : std::make_shared<LocalGameServerApi>();
    }
}
