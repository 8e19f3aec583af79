#include "lib/Bot.h"

#include "lib/JoinClient.h"

#include "net/RpcIds.h"
#include "net/packets/WireFormat.h"

#include "MessageIdentifiers.h"

#include <algorithm>
#include <cmath>

namespace vesk::loadbot
{
    namespace
    {
        double Seconds(Clock::duration duration)
        {
            return std::chrono::duration<double>(duration).count();
        }

        double Milliseconds(Clock::duration duration)
        {
            return std::chrono::duration<double, std::milli>(duration).count();
        }

        // The peer's own word for a refused or failed connection attempt.
        const char* RefusalName(uint8_t id)
        {
            switch (id)
            {
            case ID_CONNECTION_ATTEMPT_FAILED:
                return "connection attempt failed";
            case ID_ALREADY_CONNECTED:
                return "already connected";
            case ID_NO_FREE_INCOMING_CONNECTIONS:
                return "no free incoming connections";
            case ID_CONNECTION_BANNED:
                return "connection banned";
            case ID_INVALID_PASSWORD:
                return "invalid password";
            case ID_INCOMPATIBLE_PROTOCOL_VERSION:
                return "incompatible protocol version";
            case ID_IP_RECENTLY_CONNECTED:
                return "address connected too recently";
            default:
                return nullptr;
            }
        }
    }

    Bot::Bot(const BotSettings& settings, uint32_t index)
        : m_settings(settings), m_index(index), m_path(settings.path, index),
          m_link(settings.thin ? MakeThinLink(BotAddress(index)) : MakePeerLink(BotAddress(index)))
    {
    }

    Bot::~Bot() = default;

    Clock::time_point Bot::Poll(Clock::time_point now)
    {
        if (m_state == State::Waiting)
        {
            if (now < m_startAt)
                return m_startAt;
            m_connectStarted = now;
            m_state = State::Connecting;
            if (!m_link->BeginConnect(
                    m_settings.host, m_settings.port, m_settings.password, m_settings.joinTimeout, now))
                Fail("connection attempt did not start");
        }

        while (std::optional<tools::ReceivedMessage> message = m_link->Receive(now))
            Handle(*message, now);

        if ((m_state == State::Connecting || m_state == State::Joining) &&
            now - m_connectStarted > m_settings.joinTimeout)
        {
            Fail(m_state == State::Connecting ? "no answer to the connection" : "no init packet");
        }

        if (m_state != State::Joined)
            return now + std::chrono::milliseconds(5);
        if (now >= m_nextSync)
        {
            if (m_windowOpen)
            {
                const double late = Milliseconds(now - m_nextSync);
                m_lateSum += late;
                m_lateMax = std::max(m_lateMax, late);
            }
            SendSync(now);
            const auto interval = std::chrono::milliseconds(std::max<uint32_t>(m_syncRateMs, 1));
            m_nextSync += interval;
            // A bot that fell behind sends one sync and goes on from now
            // rather than sending the missed ones in a burst.
            if (m_nextSync <= now)
                m_nextSync = now + interval;
        }
        return m_nextSync;
    }

    void Bot::Handle(const tools::ReceivedMessage& message, Clock::time_point now)
    {
        if (m_state == State::Connecting)
        {
            if (message.id == ID_CONNECTION_REQUEST_ACCEPTED)
            {
                packets::RequestJoin request = tools::MakeJoinRequest(
                    m_settings.namePrefix + std::to_string(m_index), m_settings.firstSteamId + m_index);
                request.position = m_path.PositionAt(0.0);
                tools::SendRequestJoin(m_link->Sender(), request);
                m_state = State::Joining;
                return;
            }
            if (const char* refusal = RefusalName(message.id))
            {
                Fail(refusal);
                return;
            }
        }

        m_total.Add(message);
        if (m_windowOpen)
            m_window.Add(message);

        if (auto init = tools::ReadInit(message); init && m_state == State::Joining)
        {
            m_state = State::Joined;
            m_joinedAt = now;
            m_playerId = init->id;
            m_syncRateMs = init->onFootSyncRate;
            m_nextSync = now;
        }
        else if (message.IsRpc(rpcs::SyncRatesRpc))
        {
            // [u32 vehicle][u32 on foot][u32 passenger][u32 mounted gun][u32 stunt position]
            auto arguments = message.Arguments();
            packets::FieldReader reader(*arguments);
            reader.Read<uint32_t>();
            const uint32_t onFoot = reader.Read<uint32_t>();
            if (!reader.Exhausted())
            {
                m_syncRateMs = onFoot;
                ++m_rateChanges;
            }
        }
        else if (auto kick = tools::ReadKick(message))
        {
            Fail("kicked: " + *kick);
        }
        else if (auto notice = tools::ReadNotice(message))
        {
            Fail((notice->ban ? "ban notice: " : "kick notice: ") + notice->reason);
        }
        else if (message.id == ID_DISCONNECTION_NOTIFICATION || message.id == ID_CONNECTION_LOST)
        {
            Fail(message.id == ID_CONNECTION_LOST ? "connection lost" : "disconnected by the server");
        }
    }

    void Bot::Fail(const std::string& reason)
    {
        if (m_state == State::Failed)
            return;
        m_state = State::Failed;
        m_failure = reason;
    }

    void Bot::SendSync(Clock::time_point now)
    {
        const double t = Seconds(now - m_joinedAt);
        const Vector3 velocity = m_path.VelocityAt(t);
        packets::OnFootSyncBody body;
        body.transform.position = m_path.PositionAt(t);
        // Facing where it walks: a turn about the up axis.
        const float yaw = std::atan2(velocity.x(), velocity.z());
        body.transform.rotation = Eigen::Quaternionf(Eigen::AngleAxisf(yaw, Vector3::UnitY()));
        body.transform.linearVelocity = velocity;
        body.health = 100.0f;
        body.aim.offset = body.transform.position.value() + Vector3(0.0f, 1.5f, 0.0f);
        // Syncs are superseded by the next one: like the server's relayed
        // updates they go unreliable and sequenced.
        tools::SendOnFootSync(m_link->Sender(), body, UNRELIABLE_SEQUENCED);
        ++m_syncsSent;
    }

    void Bot::Mark(Clock::time_point now)
    {
        m_window = tools::ReceiveTally();
        m_windowOpen = true;
        m_windowStart = now;
        m_windowEnd = now;
        m_windowSyncsStart = m_syncsSent;
        m_wireStart = m_link->WireBytesReceived();
        m_lateSum = 0;
        m_lateMax = 0;
    }

    void Bot::Stop(Clock::time_point now)
    {
        if (!m_windowOpen)
            return;
        m_windowOpen = false;
        m_windowEnd = now;
        m_windowSyncsEnd = m_syncsSent;
        m_wireEnd = m_link->WireBytesReceived();
    }

    void Bot::Disconnect(Clock::time_point now)
    {
        m_link->Disconnect(now);
    }

    bool Bot::IsClosing(Clock::time_point now)
    {
        return m_link->IsClosing(now);
    }

    bool Bot::HasSeen(std::size_t others, bool updates) const
    {
        if (m_state != State::Joined || m_total.joinedIds.size() < others)
            return false;
        return !updates || m_total.updatedIds.size() >= others;
    }

    tools::FieldList Bot::Report() const
    {
        const bool joined = m_state == State::Joined;
        const double window = Seconds(m_windowEnd - m_windowStart);
        const double perSecond = window > 0 ? 1.0 / window : 0.0;
        const uint64_t wire = m_wireEnd >= m_wireStart ? m_wireEnd - m_wireStart : 0;
        const uint64_t syncs = m_windowSyncsEnd - m_windowSyncsStart;
        const tools::ReceiveTally& w = m_window;
        uint64_t otherEntries = w.updateEntries - w.entriesByKind[1];
        const int ping = joined ? m_link->AveragePing() : -1;
        return {
            {"index", m_index},
            {"joined", joined ? 1 : 0},
            {"join_ms", joined ? Milliseconds(m_joinedAt - m_connectStarted) : 0},
            {"sync_rate_ms", m_syncRateMs},
            {"rate_changes", static_cast<double>(m_rateChanges)},
            {"window_s", window},
            {"syncs_sent", static_cast<double>(syncs)},
            {"syncs_per_s", syncs * perSecond},
            // How late the syncs left against their schedule: a driver thread
            // that cannot keep up with its bots shows here first.
            {"sync_late_ms_mean", syncs > 0 ? m_lateSum / syncs : 0.0},
            {"sync_late_ms_max", m_lateMax},
            {"received", static_cast<double>(w.all.messages)},
            {"received_bytes", static_cast<double>(w.all.bytes)},
            {"received_bytes_per_s", w.all.bytes * perSecond},
            {"wire_bytes_per_s", wire * perSecond},
            {"updates", static_cast<double>(w.updates.messages)},
            {"updates_per_s", w.updates.messages * perSecond},
            {"update_bytes", static_cast<double>(w.updates.bytes)},
            {"entries", static_cast<double>(w.updateEntries)},
            {"entries_per_s", w.updateEntries * perSecond},
            {"onfoot_entries", static_cast<double>(w.entriesByKind[1])},
            {"other_entries", static_cast<double>(otherEntries)},
            {"malformed_updates", static_cast<double>(w.malformedUpdates)},
            {"spawns", static_cast<double>(w.spawns.messages)},
            {"despawns", static_cast<double>(w.despawns.messages)},
            {"joins", static_cast<double>(w.joins.messages)},
            {"quits", static_cast<double>(w.quits.messages)},
            {"sync_rate_rpcs", static_cast<double>(w.syncRates.messages)},
            {"other", static_cast<double>(w.other.messages)},
            {"ping_ms", ping},
            // Over the whole run: how many players this bot got to know.
            {"seen_joined", static_cast<double>(m_total.joinedIds.size())},
            {"seen_spawned", static_cast<double>(m_total.spawnedNetworkIds.size())},
            {"seen_updated", static_cast<double>(m_total.updatedIds.size())},
        };
    }
}
