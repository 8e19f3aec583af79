/*
 * Stands in for the platform service: every call is written down as one text line, and answers
 * come from the public scripted fields or from queues the test fills. Ticket responses wait in a
 * queue until RunCallbacks hands them to whatever callback is registered at that moment, and
 * outgoing packets wait until GetNextOutgoingPacket takes them one per call. One mutex guards the
 * call list, the callback and both queues, since the socket hook calls in on the peer's receive
 * thread.
 */
#include "support/RecordingSteamApi.h"

#include <algorithm>
#include <cstring>

namespace vesk::test
{
    namespace
    {
        // Text for a bool in the records, so EnableHeartbeats(true) is written as
        // "EnableHeartbeats(true)".
        std::string Bool(bool value) { return value ? "true" : "false"; }
    }

    void RecordingSteamApi::Record(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }

    void RecordingSteamApi::QueueTicketResponse(const steam::ValidateAuthTicketResponse& response)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_responses.push_back(response);
    }

    void RecordingSteamApi::QueueOutgoingPacket(const OutgoingPacket& packet)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_outgoing.push_back(packet);
    }

    std::vector<std::string> RecordingSteamApi::Calls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

    void RecordingSteamApi::Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.clear();
    }

    std::vector<std::string> RecordingSteamApi::CallsStartingWith(const std::string& prefix) const
    {
        std::vector<std::string> found;
        // Matches on the copy that Calls returns, so the mutex is held only while copying, not
        // while comparing.
        for (const std::string& call : Calls())
        {
            // With a call shorter than the prefix, compare sets the whole call against the prefix,
            // so it never matches; an empty prefix matches every call.
            if (call.compare(0, prefix.size(), prefix) == 0)
                found.push_back(call);
        }
        return found;
    }

    bool RecordingSteamApi::HasCallback() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<bool>(m_callback);
    }

    bool RecordingSteamApi::InitSafe(uint32_t ip, uint16_t steamPort, uint16_t gamePort, uint16_t queryPort,
        int serverMode, const std::string& version)
    {
        // The ip is written as one decimal integer, not in dotted form.
        Record("InitSafe(" + std::to_string(ip) + ", " + std::to_string(steamPort) + ", " + std::to_string(gamePort) +
            ", " + std::to_string(queryPort) + ", " + std::to_string(serverMode) + ", " + version + ")");
        return initSucceeds;
    }

    bool RecordingSteamApi::HasGameServerClient()
    {
        Record("HasGameServerClient");
        return hasClient;
    }

    bool RecordingSteamApi::FetchInterface(const std::string& version)
    {
        Record("FetchInterface(" + version + ")");
        // A fetch succeeds unless the test listed that version in missingInterfaces, so an empty
        // list lets every fetch succeed.
        return std::find(missingInterfaces.begin(), missingInterfaces.end(), version) == missingInterfaces.end();
    }

    void RecordingSteamApi::RunCallbacks()
    {
        // Recorded before the lock is taken, because Record takes the same non-recursive mutex
        // itself.
        Record("RunCallbacks");
        std::deque<steam::ValidateAuthTicketResponse> due;
        steam::TicketCallback callback;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The swap takes out every queued response and leaves the queue empty; the callback is
            // copied too, so the callbacks run without the mutex, and anything they queue waits
            // for the next RunCallbacks.
            due.swap(m_responses);
            callback = m_callback;
        }
        for (const auto& response : due)
        {
            // Responses that come due while no callback is registered are dropped, not kept for
            // later.
            if (callback)
                callback(response);
        }
    }

    void RecordingSteamApi::Shutdown() { Record("Shutdown"); }

    void RecordingSteamApi::RegisterTicketCallback(steam::TicketCallback callback)
    {
        // Record runs before the lock for the same reason as in RunCallbacks.
        Record("RegisterTicketCallback");
        std::lock_guard<std::mutex> lock(m_mutex);
        m_callback = std::move(callback);
    }

    void RecordingSteamApi::UnregisterTicketCallback()
    {
        Record("UnregisterTicketCallback");
        std::lock_guard<std::mutex> lock(m_mutex);
        m_callback = nullptr;
    }

    void RecordingSteamApi::SetModDir(const std::string& dir) { Record("SetModDir(" + dir + ")"); }
    void RecordingSteamApi::SetProduct(const std::string& product) { Record("SetProduct(" + product + ")"); }
    void RecordingSteamApi::SetGameDescription(const std::string& description)
    {
        Record("SetGameDescription(" + description + ")");
    }
    void RecordingSteamApi::LogOnAnonymous() { Record("LogOnAnonymous"); }
    void RecordingSteamApi::LogOff() { Record("LogOff"); }
    void RecordingSteamApi::EnableHeartbeats(bool enable) { Record("EnableHeartbeats(" + Bool(enable) + ")"); }
    void RecordingSteamApi::SetDedicatedServer(bool dedicated) { Record("SetDedicatedServer(" + Bool(dedicated) + ")"); }
    void RecordingSteamApi::SetGameData(const std::string& data) { Record("SetGameData(" + data + ")"); }
    void RecordingSteamApi::SetMapName(const std::string& name) { Record("SetMapName(" + name + ")"); }
    void RecordingSteamApi::SetMaxPlayerCount(int count) { Record("SetMaxPlayerCount(" + std::to_string(count) + ")"); }
    void RecordingSteamApi::SetPasswordProtected(bool passwordProtected)
    {
        Record("SetPasswordProtected(" + Bool(passwordProtected) + ")");
    }
    void RecordingSteamApi::SetServerName(const std::string& name) { Record("SetServerName(" + name + ")"); }
    void RecordingSteamApi::SetKeyValue(const std::string& key, const std::string& value)
    {
        Record("SetKeyValue(" + key + ", " + value + ")");
    }

    int RecordingSteamApi::BeginAuthSession(const void* ticket, int length, uint64_t steamId)
    {
        // Only the ticket's length goes into the record, never its bytes.
        Record("BeginAuthSession(" + std::to_string(length) + ", " + std::to_string(steamId) + ")");
        return beginAuthResult;
    }

    void RecordingSteamApi::EndAuthSession(uint64_t steamId)
    {
        Record("EndAuthSession(" + std::to_string(steamId) + ")");
    }

    bool RecordingSteamApi::HandleIncomingPacket(const void* data, int length, uint32_t ip, uint16_t port)
    {
        // Only the datagram's length and sender are recorded, not its bytes.
        Record("HandleIncomingPacket(" + std::to_string(length) + ", " + std::to_string(ip) + ", " +
            std::to_string(port) + ")");
        return takesIncomingPackets;
    }

    int RecordingSteamApi::GetNextOutgoingPacket(void* out, int maxOut, uint32_t* ip, uint16_t* port)
    {
        // Recorded even when the queue is empty.
        Record("GetNextOutgoingPacket");
        std::lock_guard<std::mutex> lock(m_mutex);
        // Zero tells the caller that no packet is waiting.
        if (m_outgoing.empty())
            return 0;
        const OutgoingPacket packet = m_outgoing.front();
        m_outgoing.pop_front();
        // A packet longer than maxOut is cut to fit and the rest is gone: with maxOut 4 and 10
        // queued bytes, 4 are copied, 4 is returned and the packet leaves the queue.
        const int length = std::min<int>(maxOut, static_cast<int>(packet.data.size()));
        std::memcpy(out, packet.data.data(), static_cast<size_t>(length));
        *ip = packet.ip;
        *port = packet.port;
        return length;
    }
}
