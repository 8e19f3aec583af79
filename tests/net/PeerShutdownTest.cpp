// A peer's shutdown frees its sockets, so it must not return while the
// socket's receive loop can still reach them: not when the scheduler starts
// that loop's thread only after the peer was shut down again (a loaded
// machine), and not when the loop is held up in the datagram hook.
#include "RakNetSocket2.h"
#include "RakPeer.h"
#include "RakPeerInterface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace
{
    struct ThreadRecord
    {
        std::atomic<bool> entered{false};
        std::atomic<bool> left{false};
    };

    struct Launch
    {
        void* (*start)(void*);
        void* arg;
        std::chrono::milliseconds delay;
        std::shared_ptr<ThreadRecord> record;
    };

    void* RunLate(void* raw)
    {
        const std::unique_ptr<Launch> launch(static_cast<Launch*>(raw));
        std::this_thread::sleep_for(launch->delay);
        launch->record->entered = true;
        void* result = launch->start(launch->arg);
        launch->record->left = true;
        return result;
    }

    // While alive, the threads its creating thread starts (but the one whose
    // argument is exempt) begin their work only after a delay, and each
    // records when it entered and left its work.
    class LateThreads
    {
    public:
        LateThreads(std::chrono::milliseconds delay, const void* exempt) : m_delay(delay), m_exempt(exempt)
        {
            current = this;
        }
        ~LateThreads() { current = nullptr; }
        LateThreads(const LateThreads&) = delete;
        LateThreads& operator=(const LateThreads&) = delete;

        size_t Count() const { return m_records.size(); }

        bool AllEntered() const
        {
            for (const auto& record : m_records)
            {
                if (!record->entered)
                    return false;
            }
            return true;
        }

        bool WaitAllLeft(std::chrono::milliseconds timeout) const
        {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            for (const auto& record : m_records)
            {
                while (!record->left)
                {
                    if (std::chrono::steady_clock::now() >= deadline)
                        return false;
                    std::this_thread::sleep_for(5ms);
                }
            }
            return true;
        }

        // The argument for pthread_create in place of start and arg, or null
        // when the thread starts as asked.
        static Launch* Take(void* (*start)(void*), void* arg)
        {
            if (!current || arg == current->m_exempt)
                return nullptr;
            auto record = std::make_shared<ThreadRecord>();
            current->m_records.push_back(record);
            return new Launch{start, arg, current->m_delay, record};
        }

    private:
        static thread_local LateThreads* current;
        std::chrono::milliseconds m_delay;
        const void* m_exempt;
        std::vector<std::shared_ptr<ThreadRecord>> m_records;
    };

    thread_local LateThreads* LateThreads::current = nullptr;
}

// The library's threads start here: this binary links with
// --wrap=pthread_create. Only those started under a LateThreads are changed.
extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
    void* arg)
{
    Launch* launch = LateThreads::Take(start, arg);
    if (!launch)
        return __real_pthread_create(thread, attributes, start, arg);
    const int result = __real_pthread_create(thread, attributes, &RunLate, launch);
    if (result != 0)
        delete launch;
    return result;
}

namespace
{
    std::atomic<bool> hookEntered{false};
    std::atomic<bool> hookLeft{false};

    // Holds the receive loop well past the second that shutdown used to
    // grant it, for the first datagram only.
    bool SlowHook(RakNet::RNS2RecvStruct*)
    {
        if (!hookEntered.exchange(true))
        {
            std::this_thread::sleep_for(1500ms);
            hookLeft = true;
        }
        return true;
    }

    class PeerShutdown : public ::testing::Test
    {
    protected:
        void TearDown() override
        {
            if (peer)
                RakNet::RakPeerInterface::DestroyInstance(peer);
        }

        RakNet::StartupResult Start()
        {
            RakNet::SocketDescriptor socket(0, "127.0.0.1");
            return peer->Startup(1, &socket, 1);
        }

        RakNet::RakPeerInterface* peer = RakNet::RakPeerInterface::GetInstance();
    };

    TEST_F(PeerShutdown, WaitsForAReceiveLoopThatStartsLate)
    {
        // Startup waits for the update loop, whose argument is the peer.
        LateThreads late(300ms, static_cast<RakNet::RakPeer*>(peer));
        ASSERT_EQ(Start(), RakNet::RAKNET_STARTED);
        ASSERT_GE(late.Count(), 1u);
        peer->Shutdown(0);
        EXPECT_TRUE(late.AllEntered()) << "the receive loop began after its socket was freed";
        EXPECT_TRUE(late.WaitAllLeft(5s));
    }

    TEST_F(PeerShutdown, WaitsForAReceiveLoopHeldInTheHook)
    {
        peer->SetIncomingDatagramEventHandler(&SlowHook);
        ASSERT_EQ(Start(), RakNet::RAKNET_STARTED);

        const int sender = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(peer->GetMyBoundAddress().GetPort());
        const char datagram[] = "x";
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!hookEntered && std::chrono::steady_clock::now() < deadline)
        {
            sendto(sender, datagram, sizeof(datagram), 0, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
            std::this_thread::sleep_for(10ms);
        }
        close(sender);
        ASSERT_TRUE(hookEntered);

        peer->Shutdown(0);
        EXPECT_TRUE(hookLeft) << "shutdown returned while the receive loop was still in the hook";
        while (!hookLeft)
            std::this_thread::sleep_for(10ms);
    }
}
