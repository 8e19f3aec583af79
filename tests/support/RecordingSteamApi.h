#pragma once

#include "net/SteamGameServer.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::test
{
    // A platform service that writes down every call, one text per call such
    // as "SetModDir(ov2mp)", and answers as the test scripts it. Install it
    // with steam::SetApi before a server starts.
    class RecordingSteamApi : public steam::GameServerApi
    {
    public:
        // Scripted answers.
        bool initSucceeds = true;
        bool hasClient = true;
        // Interface version names that the service does not have.
        std::vector<std::string> missingInterfaces;
        int beginAuthResult = 0;
        // What HandleIncomingPacket answers: whether the service takes a datagram.
        bool takesIncomingPackets = true;

        // Delivered to the registered callback by the next RunCallbacks.
        void QueueTicketResponse(const steam::ValidateAuthTicketResponse& response);
        struct OutgoingPacket
        {
            std::string data;
            uint32_t ip = 0;
            uint16_t port = 0;
        };
        // Handed out by GetNextOutgoingPacket, one per call.
        void QueueOutgoingPacket(const OutgoingPacket& packet);

        std::vector<std::string> Calls() const;
        // The calls since the last Clear.
        void Clear();
        // The calls whose text starts with the prefix.
        std::vector<std::string> CallsStartingWith(const std::string& prefix) const;
        bool HasCallback() const;

        bool InitSafe(uint32_t ip, uint16_t steamPort, uint16_t gamePort, uint16_t queryPort, int serverMode,
            const std::string& version) override;
        bool HasGameServerClient() override;
        bool FetchInterface(const std::string& version) override;
        void RunCallbacks() override;
        void Shutdown() override;
        void RegisterTicketCallback(steam::TicketCallback callback) override;
        void UnregisterTicketCallback() override;
        void SetModDir(const std::string& dir) override;
        void SetProduct(const std::string& product) override;
        void SetGameDescription(const std::string& description) override;
        void LogOnAnonymous() override;
        void LogOff() override;
        void EnableHeartbeats(bool enable) override;
        void SetDedicatedServer(bool dedicated) override;
        void SetGameData(const std::string& data) override;
        void SetMapName(const std::string& name) override;
        void SetMaxPlayerCount(int count) override;
        void SetPasswordProtected(bool passwordProtected) override;
        void SetServerName(const std::string& name) override;
        void SetKeyValue(const std::string& key, const std::string& value) override;
        int BeginAuthSession(const void* ticket, int length, uint64_t steamId) override;
        void EndAuthSession(uint64_t steamId) override;
        bool HandleIncomingPacket(const void* data, int length, uint32_t ip, uint16_t port) override;
        int GetNextOutgoingPacket(void* out, int maxOut, uint32_t* ip, uint16_t* port) override;

    private:
        void Record(const std::string& call);

        // The socket hook calls in on the peer's receive thread.
        mutable std::mutex m_mutex;
        std::vector<std::string> m_calls;
        steam::TicketCallback m_callback;
        std::deque<steam::ValidateAuthTicketResponse> m_responses;
        std::deque<OutgoingPacket> m_outgoing;
    };
}
