#pragma once

// A UDP relay on loopback that loses datagrams, as a bad link does, between
// game clients and a server, and may bound the bytes a second it passes to
// the clients, as a slow link does. It stands for a NAT as well: each client
// (by its address and port) gets an upstream socket of its own on 127.0.0.1,
// so the server sees every client of the relay at one address, each at its
// own port. It may hold each datagram a while, as a long link does: each
// for its own time drawn between a least and a most delay, so that datagrams
// sent closer together than the spread overtake one another. Which datagrams
// are lost, and their delays, follow a fixed seed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include <netinet/in.h>

namespace vesk::tools
{
    class LossyRelay
    {
    public:
        // How long each datagram is held before it goes on, in either
        // direction: a time drawn evenly between the two.
        struct Delay
        {
            std::chrono::milliseconds least{0};
            std::chrono::milliseconds most{0};
        };

        // Relays to 127.0.0.1:serverPort, losing `loss` (0 to 1) of the
        // datagrams in each direction. With a downstream rate, datagrams to
        // the clients leave no faster than that many bytes a second; they
        // wait in a queue of at most kQueueBytes, as at a slow link's router,
        // and one that does not fit is lost.
        LossyRelay(uint16_t serverPort, double loss, uint32_t seed, uint32_t downstreamBytesPerSecond = 0);
        // The same, holding each datagram for its delay.
        LossyRelay(uint16_t serverPort, double loss, uint32_t seed, uint32_t downstreamBytesPerSecond, Delay delay);
        ~LossyRelay();
        LossyRelay(const LossyRelay&) = delete;
        LossyRelay& operator=(const LossyRelay&) = delete;

        // Where clients send to (127.0.0.1).
        uint16_t Port() const { return port_; }
        uint64_t Relayed() const { return relayed_; }
        uint64_t Lost() const { return lost_; }
        // Datagrams to clients lost because the slow link's queue was full.
        uint64_t Overflowed() const { return overflowed_; }

        static constexpr size_t kQueueBytes = 32 * 1024;

    private:
        void Run();
        // The upstream socket of a client, made on its first datagram; -1
        // past the most clients a relay serves.
        int UpstreamFor(const sockaddr_in& client);
        using Clock = std::chrono::steady_clock;
        // Forwards unless the draw says the datagram is lost, after its
        // delay when the relay has one.
        void Forward(int socket, const uint8_t* data, size_t length, const sockaddr_in& to);
        // Passes a datagram on: to the slow link's queue or the socket.
        void Pass(int socket, const uint8_t* data, size_t length, const sockaddr_in& to);
        // Passes on the held datagrams whose time came; returns how long
        // until the next one's, or -1 for none, in ms.
        int PassHeld(Clock::time_point now);
        // Sends what the downstream rate lets go by now; returns how long
        // until the next datagram may go, or -1 for an empty queue, in ms.
        int SendQueued(Clock::time_point now);

        static constexpr size_t kMaxClients = 64;

        int listen_ = -1;
        int wake_[2] = {-1, -1};
        uint16_t port_ = 0;
        sockaddr_in server_{};
        double loss_;
        std::mt19937 random_;
        // Client address and port, as one key, to its upstream socket.
        std::map<uint64_t, int> upstream_;
        std::map<int, sockaddr_in> clientOf_;
        std::atomic<uint64_t> relayed_{0};
        std::atomic<uint64_t> lost_{0};
        std::atomic<uint64_t> overflowed_{0};

        struct Queued
        {
            sockaddr_in to;
            std::vector<uint8_t> bytes;
        };
        uint32_t downstreamRate_;
        std::deque<Queued> queue_;
        size_t queuedBytes_ = 0;
        // When the slow link is free for the next datagram.
        Clock::time_point linkFree_;

        Delay delay_;
        struct Held
        {
            Clock::time_point due;
            uint64_t order; // ties keep the order of arrival
            int socket;
            sockaddr_in to;
            std::vector<uint8_t> bytes;
            bool operator>(const Held& other) const
            {
                return due != other.due ? due > other.due : order > other.order;
            }
        };
        std::priority_queue<Held, std::vector<Held>, std::greater<Held>> held_;
        uint64_t heldCount_ = 0;
        std::thread thread_;
    };
}
