/*
 * A thread started by the constructor and stopped by the destructor through a pipe relays
 * datagrams between the listen socket clients send to and one upstream socket per client that
 * talks to the server. Every datagram goes through Forward, which draws its loss and, with a
 * delay, parks it in a heap ordered by due time. Pass then sends it, or for the way down to a
 * client with a rate set, queues it for SendQueued to pace. The maps, queue and heap are touched
 * on the relay's thread; the counters are atomic so other threads can read them.
 */
#include "lib/LossyRelay.h"

#include "lib/LoopbackSocket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

namespace vesk::tools
{
    namespace
    {
        // The IPv4 address, as stored in network order, sits above the 16-bit port, so each
        // address and port pair gives its own number.
        uint64_t KeyOf(const sockaddr_in& address)
        {
            return (static_cast<uint64_t>(address.sin_addr.s_addr) << 16) | address.sin_port;
        }
    }

    LossyRelay::LossyRelay(uint16_t serverPort, double loss, uint32_t seed, uint32_t downstreamBytesPerSecond)
        : LossyRelay(serverPort, loss, seed, downstreamBytesPerSecond, Delay{})
    {
    }

    LossyRelay::LossyRelay(uint16_t serverPort, double loss, uint32_t seed, uint32_t downstreamBytesPerSecond,
        Delay delay)
        : loss_(loss), random_(seed), downstreamRate_(downstreamBytesPerSecond), delay_(delay)
    {
        // port_ starts at 0, so the listen socket gets an ephemeral port, written back into port_
        // for Port().
        listen_ = BindLoopbackUdp(port_);
        // A constructor that throws runs no destructor, so the listen socket has to be closed
        // here.
        if (::pipe(wake_) != 0)
        {
            ::close(listen_);
            throw std::runtime_error("relay pipe failed");
        }
        server_.sin_family = AF_INET;
        server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server_.sin_port = htons(serverPort);
        // The thread starts last, once every member Run reads is set.
        thread_ = std::thread([this] { Run(); });
    }

    LossyRelay::~LossyRelay()
    {
        // Any byte on the pipe wakes poll and Run returns; join waits for that before the sockets
        // are closed.
        const char stop = 0;
        (void)!::write(wake_[1], &stop, 1);
        thread_.join();
        for (const auto& entry : upstream_)
            ::close(entry.second);
        ::close(listen_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    int LossyRelay::UpstreamFor(const sockaddr_in& client)
    {
        const auto found = upstream_.find(KeyOf(client));
        if (found != upstream_.end())
            return found->second;
        // Past kMaxClients (64) a new client gets -1 and Run drops its datagrams; clients already
        // known keep working.
        if (upstream_.size() >= kMaxClients)
            return -1;
        uint16_t port = 0;
        const int fd = BindLoopbackUdp(port);
        upstream_.emplace(KeyOf(client), fd);
        clientOf_.emplace(fd, client);
        return fd;
    }

    void LossyRelay::Forward(int socket, const uint8_t* data, size_t length, const sockaddr_in& to)
    {
        // One draw per datagram from the seeded generator, so the same seed and the same arrivals
        // lose the same datagrams; delay draws take from the same generator.
        if (std::uniform_real_distribution<double>(0.0, 1.0)(random_) < loss_)
        {
            ++lost_;
            return;
        }
        ++relayed_;
        if (delay_.most.count() > 0)
        {
            const auto least = delay_.least.count();
            // A most below least is raised to least: with least 50 ms and most 20 ms every wait is
            // 50 ms. Both ends can be drawn.
            const auto wait = std::uniform_int_distribution<int64_t>(least, std::max(least, delay_.most.count()))(random_);
            // heldCount_ numbers the datagrams as they arrive, which orders those due at the same
            // instant.
            held_.push(Held{Clock::now() + std::chrono::milliseconds(wait), heldCount_++, socket, to,
                std::vector<uint8_t>(data, data + length)});
            return;
        }
        Pass(socket, data, length, to);
    }

    void LossyRelay::Pass(int socket, const uint8_t* data, size_t length, const sockaddr_in& to)
    {
        // Only datagrams sent from listen_, those going to clients, are paced; the way up to the
        // server goes out at once.
        if (socket == listen_ && downstreamRate_ != 0)
        {
            // A datagram that would take the queue past kQueueBytes is dropped whole: with 32000
            // bytes queued, one of 1000 (33000 > 32768) is lost while a later one of 700 still
            // fits.
            if (queuedBytes_ + length > kQueueBytes)
            {
                ++overflowed_;
                return;
            }
            queue_.push_back(Queued{to, std::vector<uint8_t>(data, data + length)});
            queuedBytes_ += length;
            return;
        }
        ::sendto(socket, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    int LossyRelay::PassHeld(Clock::time_point now)
    {
        while (!held_.empty())
        {
            const Held& next = held_.top();
            // The wait is rounded up so poll does not wake before the datagram is due: 0.3 ms left
            // gives 1.
            if (next.due > now)
                return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next.due - now).count());
            // Pass comes before pop, since next refers to the heap's top and popping would free
            // its bytes.
            Pass(next.socket, next.bytes.data(), next.bytes.size(), next.to);
            held_.pop();
        }
        return -1;
    }

    int LossyRelay::SendQueued(Clock::time_point now)
    {
        while (!queue_.empty())
        {
            // The same rounding up as for held datagrams.
            if (linkFree_ > now)
                return static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(linkFree_ - now).count());
            // Each datagram sent moves linkFree_ on by its size over the rate, counted from now if
            // the link sat idle: at 10000 bytes a second a 500-byte datagram keeps the link 50 ms.
            // The rate is not 0 here, since Pass only queues when it is set.
            const Queued& next = queue_.front();
            ::sendto(listen_, next.bytes.data(), next.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&next.to),
                sizeof next.to);
            // The link is busy for as long as the datagram takes at its rate.
            linkFree_ = std::max(linkFree_, now) +
                std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(next.bytes.size()) / downstreamRate_));
            queuedBytes_ -= next.bytes.size();
            queue_.pop_front();
        }
        return -1;
    }

    void LossyRelay::Run()
    {
        uint8_t buffer[2048];
        std::vector<pollfd> watched;
        for (;;)
        {
            // The watched set is rebuilt every round, since UpstreamFor may have added upstream
            // sockets.
            watched.clear();
            watched.push_back({wake_[0], POLLIN, 0});
            watched.push_back({listen_, POLLIN, 0});
            for (const auto& entry : clientOf_)
                watched.push_back({entry.first, POLLIN, 0});
            const Clock::time_point now = Clock::now();
            // Held datagrams go first, so one that Pass queues can leave in the same round through
            // SendQueued.
            const int heldWait = PassHeld(now);
            const int queuedWait = SendQueued(now);
            // poll waits for the nearer deadline, 3 of 12 and 3, or without limit (-1) when
            // neither has one.
            const int wait = heldWait < 0 ? queuedWait : queuedWait < 0 ? heldWait : std::min(heldWait, queuedWait);
            if (::poll(watched.data(), watched.size(), wait) < 0)
            {
                if (errno == EINTR)
                    continue;
                // Any poll error other than an interrupt ends the thread.
                return;
            }
            // Index 0 is the pipe: the destructor has asked the thread to stop.
            if (watched[0].revents != 0)
                return;
            for (size_t i = 1; i < watched.size(); ++i)
            {
                if ((watched[i].revents & POLLIN) == 0)
                    continue;
                sockaddr_in from{};
                socklen_t fromLength = sizeof from;
                // One datagram is read per ready socket per round; MSG_DONTWAIT keeps the read on
                // these blocking sockets from holding up the loop, and a datagram longer than the
                // 2048-byte buffer is cut to it.
                const ssize_t got = ::recvfrom(watched[i].fd, buffer, sizeof buffer, MSG_DONTWAIT,
                    reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (got <= 0)
                    continue;
                if (watched[i].fd == listen_)
                {
                    // The first datagram of a new client makes its upstream socket here.
                    const int upstream = UpstreamFor(from);
                    if (upstream >= 0)
                        Forward(upstream, buffer, static_cast<size_t>(got), server_);
                }
                else if (from.sin_port == server_.sin_port)
                    Forward(listen_, buffer, static_cast<size_t>(got), clientOf_.at(watched[i].fd));
            }
        }
    }
}
