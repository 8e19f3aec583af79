#include "lib/BotLink.h"

#include "lib/ThinLink.h"

#include "MessageIdentifiers.h"
#include "RakNetStatistics.h"
#include "RakPeerInterface.h"

namespace vesk::loadbot
{
    namespace
    {
        class PeerLink : public BotLink
        {
        public:
            explicit PeerLink(const std::string& localAddress) : m_client(localAddress) {}

            bool BeginConnect(const std::string& host, uint16_t port, const std::string& password,
                std::chrono::milliseconds timeout, Clock::time_point) override
            {
                return m_client.BeginConnect(host, port, password, timeout);
            }

            std::optional<tools::ReceivedMessage> Receive(Clock::time_point) override
            {
                return m_client.Receive(std::chrono::milliseconds(0));
            }

            tools::MessageSender& Sender() override { return m_client; }

            uint64_t WireBytesReceived() const override
            {
                RakNet::RakNetStatistics statistics;
                if (!m_client.IsConnected() ||
                    m_client.GetPeer()->GetStatistics(m_client.GetServerAddress(), &statistics) == nullptr)
                    return 0;
                return statistics.runningTotal[RakNet::ACTUAL_BYTES_RECEIVED];
            }

            int AveragePing() const override
            {
                return m_client.GetPeer()->GetAveragePing(m_client.GetServerAddress());
            }

            void Disconnect(Clock::time_point) override { m_client.Disconnect(); }

            bool IsClosing(Clock::time_point) override
            {
                switch (m_client.GetPeer()->GetConnectionState(m_client.GetServerAddress()))
                {
                case RakNet::IS_PENDING:
                case RakNet::IS_CONNECTING:
                case RakNet::IS_CONNECTED:
                case RakNet::IS_DISCONNECTING:
                    return true;
                default:
                    return false;
                }
            }

        private:
            tools::RpcClient m_client;
        };

        class ThinBotLink : public BotLink
        {
        public:
            explicit ThinBotLink(const std::string& localAddress) : m_link(localAddress) {}

            bool BeginConnect(const std::string& host, uint16_t port, const std::string& password,
                std::chrono::milliseconds, Clock::time_point now) override
            {
                // Its socket is bound to a loopback address.
                if (host != "127.0.0.1")
                    return false;
                m_link.Connect(port, password, now);
                return true;
            }

            std::optional<tools::ReceivedMessage> Receive(Clock::time_point now) override
            {
                return m_link.Receive(now);
            }

            tools::MessageSender& Sender() override { return m_link; }
            uint64_t WireBytesReceived() const override { return m_link.BytesReceived(); }
            int AveragePing() const override { return -1; }
            void Disconnect(Clock::time_point now) override { m_link.Disconnect(now); }

            bool IsClosing(Clock::time_point now) override
            {
                // Reading is what takes in the notice's acknowledgement.
                while (m_link.Receive(now))
                {
                }
                const auto state = m_link.GetState();
                return state != tools::ThinLink::State::Closed && state != tools::ThinLink::State::Idle;
            }

            int Descriptor() const override { return m_link.Descriptor(); }

        private:
            tools::ThinLink m_link;
        };
    }

    std::unique_ptr<BotLink> MakePeerLink(const std::string& localAddress)
    {
        return std::make_unique<PeerLink>(localAddress);
    }

    std::unique_ptr<BotLink> MakeThinLink(const std::string& localAddress)
    {
        return std::make_unique<ThinBotLink>(localAddress);
    }

    std::string BotAddress(uint32_t index)
    {
        return "127.1." + std::to_string(index / 250 % 250) + "." + std::to_string(index % 250 + 1);
    }
}
