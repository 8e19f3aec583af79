// Incoming calls through the plug-in without a network: every error code, the
// handler table and the inner argument stream.
#include "net/NetworkableObject.h"
#include "net/RPC3.h"
#include "net/RpcFrame.h"
#include "support/LogCapture.h"

#include "NetworkIDManager.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace
{
    using Bytes = std::vector<uint8_t>;
    using vesk::rpcs::InvokeArgs;
    using vesk::rpcs::InvokeResultCodes;
    using vesk::rpcs::RPC3;
    using vesk::rpcs::RpcError;
    using vesk::rpcs::RpcErrorReport;
    using vesk::rpcs::RpcFrame;

    constexpr uint32_t PingRpc = 0x11111111;
    constexpr uint32_t DataRpc = 0x22222222;
    constexpr uint32_t FunctionRpc = 0x33333333;
    constexpr uint32_t EmptyRpc = 0x44444444;
    constexpr uint32_t UnknownRpc = 0x55555555;

    // A handler part as the networked classes have them.
    class TestRpcs
    {
    public:
        void OnPing() { ++pings; }
        // The bit count is recorded before reading, so tests see the size of the inner stream as
        // it reached the handler. When fewer than 32 bits arrive the Read fails and 0 is stored.
        void OnData(RakNet::BitStream& stream)
        {
            received.push_back(stream.GetNumberOfBitsUsed());
            uint32_t value = 0;
            stream.Read(value);
            values.push_back(value);
        }

        int pings = 0;
        std::vector<RakNet::BitSize_t> received;
        std::vector<uint32_t> values;
    };

    class TestObject : public vesk::shared::NetworkableObject, public TestRpcs
    {
    public:
        // Member handlers are pointers to TestRpcs members, so the parent is set to that base;
        // OtherObject has no parent and shows what happens without one.
        TestObject() { SetParent(static_cast<TestRpcs*>(this)); }
    };

    // A networked object without the handler part.
    class OtherObject : public vesk::shared::NetworkableObject
    {
    };

    Bytes Frame(std::optional<RakNet::NetworkID> networkId, uint32_t rpcId, const RakNet::BitStream* inner,
        bool isCall = true)
    {
        RpcFrame frame;
        // Call type 1 marks a frame with an argument stream and 0 one without; an absent network
        // id is written as the unassigned id with hasNetworkId false.
        frame.callType = inner != nullptr ? 1 : 0;
        frame.hasNetworkId = networkId.has_value();
        frame.networkId = networkId.value_or(RakNet::UNASSIGNED_NETWORK_ID);
        frame.isCall = isCall;
        frame.rpcId = rpcId;
        if (inner != nullptr)
            RpcFrame::WrapArguments(*inner, frame.arguments);
        RakNet::BitStream out;
        frame.Serialize(out);
        return Bytes(out.GetData(), out.GetData() + out.GetNumberOfBytesUsed());
    }

    class RpcDispatch : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // The server object is pinned to network id 0 so frames can address it by a known id;
            // other gets whatever id the manager hands out.
            rpc.SetNetworkIDManager(&manager);
            server.SetNetworkID(0);
            server.SetNetworkIDManager(&manager);
            other.SetNetworkIDManager(&manager);

            auto& table = rpc.GetRpcTable();
            ASSERT_TRUE(table.Register(PingRpc, &TestRpcs::OnPing));
            ASSERT_TRUE(table.Register(DataRpc, &TestRpcs::OnData));
            // With the flag false the handler is a plain function: the cases below show it refuses
            // a frame with a network id and runs for one without.
            ASSERT_TRUE(table.Register(FunctionRpc, false, [this](InvokeArgs& args) {
                ++functionCalls;
                return InvokeResultCodes::Success;
            }));
            // A member entry with no handler, used to reach the EmptyHandler report.
            ASSERT_TRUE(table.Register(EmptyRpc, true, nullptr));
        }

        std::optional<RpcErrorReport> Dispatch(const Bytes& bytes)
        {
            // The stream reads the vector in place without copying, so the bytes must outlive it;
            // the cast only fits the BitStream signature.
            RakNet::BitStream message(const_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()), false);
            // No report means the call was dispatched; otherwise the report holds the error code
            // and the rpc id it names.
            return rpc.Dispatch(message);
        }

        RakNet::NetworkIDManager manager;
        RPC3 rpc;
        TestObject server;
        OtherObject other;
        int functionCalls = 0;
    };

    TEST_F(RpcDispatch, AnswersEachBadCallWithItsCode)
    {
        RakNet::BitStream word;
        word.Write(uint32_t{5});
        // One past the other object's id is assumed to be held by no object.
        const RakNet::NetworkID missing = other.GetNetworkID() + 1;

        struct Case
        {
            const char* name;
            Bytes frame;
            std::optional<RpcError> code;
            uint32_t reportedId;
        };
        // A missing object reports rpc id 0 while an object lacking the handler part reports the
        // rpc id, and frames cut before the rpc id report NotRegistered with id 0.
        const Case cases[] = {
            {"member call with id 0", Frame(0, PingRpc, nullptr), std::nullopt, 0},
            {"member call without id", Frame(std::nullopt, PingRpc, nullptr), RpcError::MemberWithoutObject, PingRpc},
            {"unknown network id", Frame(missing, PingRpc, nullptr), RpcError::NoSuchObject, 0},
            {"unknown rpc id", Frame(0, UnknownRpc, nullptr), RpcError::NotRegistered, UnknownRpc},
            {"signal of a registered id", Frame(0, PingRpc, nullptr, false), RpcError::NotRegistered, PingRpc},
            {"function without id", Frame(std::nullopt, FunctionRpc, &word), std::nullopt, 0},
            {"function with id", Frame(0, FunctionRpc, &word), RpcError::FunctionWithObject, FunctionRpc},
            {"empty handler", Frame(0, EmptyRpc, nullptr), RpcError::EmptyHandler, EmptyRpc},
            {"object without the handler part", Frame(other.GetNetworkID(), PingRpc, nullptr), RpcError::NoSuchObject,
                PingRpc},
            {"only the message id", {0x4A}, RpcError::NotRegistered, 0},
            {"cut inside the rpc id", {0x4A, 0x00, 0x40, 0x11, 0x11}, RpcError::NotRegistered, 0},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            const std::optional<RpcErrorReport> report = Dispatch(c.frame);
            ASSERT_EQ(report.has_value(), c.code.has_value());
            if (report)
            {
                EXPECT_EQ(report->code, *c.code);
                EXPECT_EQ(report->rpcId, c.reportedId);
            }
        }
        // Only the two cases without a code ran a handler, once each, so no failing case reached
        // one.
        EXPECT_EQ(server.pings, 1);
        EXPECT_EQ(functionCalls, 1);
    }

    TEST_F(RpcDispatch, WithoutManagerANetworkIdIsError0)
    {
        // Without a manager no network id can be looked up, so even id 0, which works in the other
        // tests, is refused before the rpc id is known, and the handler never runs.
        rpc.SetNetworkIDManager(nullptr);
        const std::optional<RpcErrorReport> report = Dispatch(Frame(0, PingRpc, nullptr));
        ASSERT_TRUE(report);
        EXPECT_EQ(report->code, RpcError::NoNetworkIdManager);
        EXPECT_EQ(report->rpcId, 0u);
        EXPECT_EQ(server.pings, 0);
    }

    TEST_F(RpcDispatch, InnerStreamReachesTheHandler)
    {
        RakNet::BitStream word;
        word.Write(uint32_t{0xCAFEF00D});
        EXPECT_FALSE(Dispatch(Frame(0, DataRpc, &word)));
        ASSERT_EQ(server.received.size(), 1u);
        // The handler sees exactly the 32 inner bits, with no frame bits or outer count around
        // them.
        EXPECT_EQ(server.received[0], 32u);
        EXPECT_EQ(server.values[0], 0xCAFEF00Du);
    }

    TEST_F(RpcDispatch, CountsLargerThanTheBitsSentGiveAnEmptyStream)
    {
        // Inner count 64 with 32 bits behind it; outer count honest.
        Bytes innerTooLong = {0x4A, 0x01, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x22, 0x22, 0x22, 0x22, 0, 0, 0, 0x40, 0, 0,
            0, 0x40, 1, 2, 3, 4};
        // Outer count near 2^32; the inner count 32 still finds its bits.
        Bytes outerTooLong = {0x4A, 0x01, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x22, 0x22, 0x22, 0x22, 0xFF, 0xFF, 0xFF,
            0xFF, 0, 0, 0, 0x20, 1, 2, 3, 4};
        // Arguments cut before the inner count.
        Bytes noInnerCount = {0x4A, 0x01, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x22, 0x22, 0x22, 0x22, 0, 0, 0, 0x10, 0, 0};

        EXPECT_FALSE(Dispatch(innerTooLong));
        EXPECT_FALSE(Dispatch(outerTooLong));
        EXPECT_FALSE(Dispatch(noInnerCount));
        // All three dispatches give no report and the handler still runs, but a count the bits
        // cannot back gives it an empty stream; only the outer count near 2^32 keeps its inner 32
        // bits.
        EXPECT_EQ(server.received, (std::vector<RakNet::BitSize_t>{0, 32, 0}));
        EXPECT_EQ(server.values, (std::vector<uint32_t>{0, 0x01020304, 0}));
    }

    TEST_F(RpcDispatch, HandlerThatRefusesItsInputByThrowingCostsOnlyTheCall)
    {
        constexpr uint32_t ThrowingRpc = 0x66666666;
        ASSERT_TRUE(rpc.GetRpcTable().Register(ThrowingRpc, false, [](InvokeArgs&) -> InvokeResultCodes {
            throw std::runtime_error("Value cannot be, or contain, NaNs!");
        }));
        vesk::test::LogCapture log;
        RakNet::SystemAddress sender("127.0.0.1", 5000);
        const Bytes call = Frame(std::nullopt, ThrowingRpc, nullptr);
        // HandleMessage catches the handler's exception, logs the message id, the sender address
        // and port and the exception text, and still consumes the message.
        EXPECT_EQ(rpc.HandleMessage(call.data(), call.size(), sender), RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE);
        EXPECT_NE(log.Text().find("Dropped message 74 from 127.0.0.1:5000: Value cannot be, or contain, NaNs!"),
                  std::string::npos)
            << log.Text();

        const Bytes ping = Frame(std::nullopt, FunctionRpc, nullptr);
        EXPECT_EQ(rpc.HandleMessage(ping.data(), ping.size(), sender), RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE);
        // The later call still runs, so a throwing handler leaves the plug-in usable.
        EXPECT_EQ(functionCalls, 1);
    }

    TEST_F(RpcDispatch, FirstRegistrationOfAnIdIsKept)
    {
        auto& table = rpc.GetRpcTable();
        // A second registration of a taken id fails and leaves the first handler in place, as the
        // ping count below confirms.
        EXPECT_FALSE(table.Register(PingRpc, &TestRpcs::OnData));
        // Same bucket (low byte), different id: its own entry.
        EXPECT_TRUE(table.Register(PingRpc + 0x100, &TestRpcs::OnData));

        EXPECT_FALSE(Dispatch(Frame(0, PingRpc, nullptr)));
        EXPECT_EQ(server.pings, 1);
        EXPECT_TRUE(server.received.empty());
        ASSERT_NE(table.Find(PingRpc + 0x100), nullptr);
        EXPECT_EQ(table.Find(PingRpc + 0x100)->id, PingRpc + 0x100);
        // An id that shares the bucket but was never registered is not found, so lookups compare
        // the whole id, not just the low byte.
        EXPECT_EQ(table.Find(PingRpc + 0x200), nullptr);
    }

    TEST_F(RpcDispatch, PeerMessagesOtherThanCallsPassOn)
    {
        const RakNet::SystemAddress sender("127.0.0.1", 5555);
        const Bytes sync = {135, 1, 2, 3};
        // The 0x1B prefix is the time-stamp form the frame reader accepts, with eight stamp bytes
        // before the inner message id.
        const Bytes stampedSync = {0x1B, 0, 0, 0, 0, 0, 0, 0, 9, 135};
        const Bytes shortStamp = {0x1B, 0, 0, 0, 0x4A};
        const Bytes stampedCall = [] {
            Bytes bytes = {0x1B, 0, 0, 0, 0, 0, 0, 0, 42};
            const Bytes call = Frame(0, PingRpc, nullptr);
            bytes.insert(bytes.end(), call.begin(), call.end());
            return bytes;
        }();

        // Messages that are not RPC calls, stamped or not, are left for other handlers to process.
        EXPECT_EQ(rpc.HandleMessage(sync.data(), sync.size(), sender), RakNet::RR_CONTINUE_PROCESSING);
        EXPECT_EQ(rpc.HandleMessage(stampedSync.data(), stampedSync.size(), sender), RakNet::RR_CONTINUE_PROCESSING);
        // A stamp cut short is consumed rather than passed on, and no handler runs.
        EXPECT_EQ(rpc.HandleMessage(shortStamp.data(), shortStamp.size(), sender),
            RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE);
        EXPECT_EQ(server.pings, 0);
        // The last sender is set only when a call is dispatched, so it is still unassigned here.
        EXPECT_EQ(rpc.GetLastSenderAddress(), RakNet::UNASSIGNED_SYSTEM_ADDRESS);

        EXPECT_EQ(rpc.HandleMessage(stampedCall.data(), stampedCall.size(), sender),
            RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE);
        EXPECT_EQ(server.pings, 1);
        EXPECT_EQ(rpc.GetLastSenderAddress(), sender);
        // After a stamped call the handler has run and the plug-in keeps both the sender and the
        // stamp value 42.
        EXPECT_EQ(rpc.GetLastSenderTimeStamp(), 42u);
    }

    TEST_F(RpcDispatch, ObjectLeavesTheManagerWhenDestroyed)
    {
        RakNet::NetworkID id;
        {
            OtherObject transient;
            transient.SetNetworkIDManager(&manager);
            id = transient.GetNetworkID();
            // Setting the manager registers the object under its id; leaving the scope must remove
            // it.
            EXPECT_EQ(manager.GET_BASE_OBJECT_FROM_ID(id), &transient);
        }
        EXPECT_EQ(manager.GET_BASE_OBJECT_FROM_ID(id), nullptr);
        // A call to the stale id then finds no object instead of reaching freed memory.
        const std::optional<RpcErrorReport> report = Dispatch(Frame(id, PingRpc, nullptr));
        ASSERT_TRUE(report);
        EXPECT_EQ(report->code, RpcError::NoSuchObject);
    }
}
