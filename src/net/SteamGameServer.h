#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The platform's game-server service, reduced to the calls the server makes.
// The real service is a library outside this program; the one built in here
// starts, answers every ticket as valid and keeps no server-browser listing.
// Tests install a recording replacement through SetApi.
namespace vesk::steam
{
    // The game-server callback of a ticket validation answer.
    constexpr int ValidateAuthTicketResponseCallbackId = 143;
    // Game-server mode: platform authentication of the players.
    constexpr int ServerModeAuthentication = 2;
    // Queries share the game socket, so the service gets no port of its own.
    constexpr uint16_t QueryPortShared = 0xFFFF;

    // 20 bytes on the platform: the ticket owner, the answer (0 is valid) and
    // the account's owner, which differs for a borrowed game.
    struct ValidateAuthTicketResponse
    {
        uint64_t steamId = 0;
        int32_t authSessionResponse = 0;
        uint64_t ownerSteamId = 0;
    };

    using TicketCallback = std::function<void(const ValidateAuthTicketResponse&)>;

    class GameServerApi
    {
    public:
        virtual ~GameServerApi() = default;

        // The library-level calls.
        virtual bool InitSafe(uint32_t ip, uint16_t steamPort, uint16_t gamePort, uint16_t queryPort, int serverMode,
            const std::string& version) = 0;
        // False when there is no game-server client to fetch interfaces from.
        virtual bool HasGameServerClient() = 0;
        // Fetches one interface by its version name; false when missing.
        virtual bool FetchInterface(const std::string& version) = 0;
        // Runs the pending callbacks on the calling thread.
        virtual void RunCallbacks() = 0;
        virtual void Shutdown() = 0;
        // The one callback the server registers (ValidateAuthTicketResponse).
        virtual void RegisterTicketCallback(TicketCallback callback) = 0;
        virtual void UnregisterTicketCallback() = 0;

        // The game-server interface.
        virtual void SetModDir(const std::string& dir) = 0;
        virtual void SetProduct(const std::string& product) = 0;
        virtual void SetGameDescription(const std::string& description) = 0;
        virtual void LogOnAnonymous() = 0;
        virtual void LogOff() = 0;
        virtual void EnableHeartbeats(bool enable) = 0;
        virtual void SetDedicatedServer(bool dedicated) = 0;
        virtual void SetGameData(const std::string& data) = 0;
        virtual void SetMapName(const std::string& name) = 0;
        virtual void SetMaxPlayerCount(int count) = 0;
        virtual void SetPasswordProtected(bool passwordProtected) = 0;
        virtual void SetServerName(const std::string& name) = 0;
        virtual void SetKeyValue(const std::string& key, const std::string& value) = 0;
        // 0 when the session started; anything else refuses the ticket.
        virtual int BeginAuthSession(const void* ticket, int length, uint64_t steamId) = 0;
        virtual void EndAuthSession(uint64_t steamId) = 0;
        // A datagram for the service (it begins with four 0xFF bytes); address
        // and port in host order. True when taken.
        virtual bool HandleIncomingPacket(const void* data, int length, uint32_t ip, uint16_t port) = 0;
        // The next reply to send on the game socket: its length, 0 when none.
        virtual int GetNextOutgoingPacket(void* out, int maxOut, uint32_t* ip, uint16_t* port) = 0;
    };

    // The process-wide service, like the platform library's own globals.
    GameServerApi& Api();

    // Replaces the process-wide service; null brings back the built-in one.
    // Only while no server runs.
    void SetApi(std::shared_ptr<GameServerApi> api);
}
