// vesk-client: talks to a running server from the command line.
//
//   vesk-client --port 7777 --join Alice --chat "/car 5" --enter-vehicle next --listen 5
//   vesk-client --port 7777 --join Alice --enter-checkpoint 12 --chat "hello"
//   vesk-client --port 7777 --rpc 0x3B2310F2 --network-id 0 --args 0002 6869
//   vesk-client --port 7777 --raw c8 0102 --listen 3
//
// --join sends a join request first (--version and --steam-id fill it in) and
// waits for the answer; --onfoot then sends that many on-foot syncs, walking
// along x, one per on-foot sync interval. Then the actions go out in
// command-line order: each --chat as a chat line, --enter-checkpoint and
// --enter-vehicle (as driver) to an entity's network id, each --rpc with the
// --args (inner argument bytes in hex) and --network-id (0 by default, 'none'
// for a call without) that follow it, each --raw as one message. An entry
// target of 'next' is the first entity of its kind that the server spawns on
// the client after the action before it went out, waited for up to --wait
// seconds. Every message that arrives, up to --listen seconds after the last
// action, is printed decoded: join answers, chat lines, spawns with their
// network ids, other RPCs by name, the rest in hex.
#include "lib/JoinClient.h"
#include "lib/MessageText.h"
#include "lib/RpcClient.h"

#include "net/RpcIds.h"
#include "net/packets/VehiclePackets.h"
#include "net/packets/WireFormat.h"

#include "MessageIdentifiers.h"

#include <boost/program_options.hpp>

#include <chrono>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
    namespace po = boost::program_options;
    namespace rpcs = vesk::rpcs;
    using vesk::tools::ReceivedMessage;
    using vesk::tools::Spawn;
    using Clock = std::chrono::steady_clock;

    std::vector<uint8_t> ParseHex(const std::vector<std::string>& words)
    {
        std::string digits;
        for (const std::string& word : words)
            digits += word;
        if (digits.size() % 2 != 0)
            throw std::runtime_error("hex bytes need an even number of digits: " + digits);
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < digits.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
        return bytes;
    }

    std::chrono::milliseconds Seconds(double seconds)
    {
        return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    }

    // What arrives is printed as it is taken from the client; spawns are kept
    // for the entries that name the next one.
    class Session
    {
    public:
        explicit Session(vesk::tools::RpcClient& client) : m_client(client) {}

        void Take(const ReceivedMessage& message)
        {
            std::cout << vesk::tools::DescribeMessage(message) << std::endl;
            if (std::optional<Spawn> spawn = vesk::tools::ReadSpawn(message))
                m_spawns.push_back(*spawn);
        }

        void Drain()
        {
            while (std::optional<ReceivedMessage> message = m_client.Receive(std::chrono::milliseconds(0)))
                Take(*message);
        }

        void ListenUntil(Clock::time_point deadline)
        {
            while (Clock::now() < deadline)
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                if (std::optional<ReceivedMessage> message = m_client.Receive(left))
                    Take(*message);
            }
        }

        size_t SpawnCount() const { return m_spawns.size(); }

        // The first spawn of the kind from the given count on, waiting for it
        // at most until the timeout.
        std::optional<RakNet::NetworkID> WaitForSpawn(Spawn::Kind kind, size_t from, std::chrono::milliseconds timeout)
        {
            const auto deadline = Clock::now() + timeout;
            while (true)
            {
                for (size_t i = from; i < m_spawns.size(); ++i)
                {
                    if (m_spawns[i].kind == kind)
                        return m_spawns[i].networkId;
                }
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0)
                    return std::nullopt;
                if (std::optional<ReceivedMessage> message = m_client.Receive(left))
                    Take(*message);
            }
        }

    private:
        vesk::tools::RpcClient& m_client;
        std::vector<Spawn> m_spawns;
    };

    struct Action
    {
        enum class Kind
        {
            Chat,
            EnterCheckpoint,
            EnterVehicle,
            Rpc,
            Raw
        };
        Kind kind = Kind::Raw;
        // The chat line, or the entry target: a network id or 'next'.
        std::string text;
        uint32_t rpcId = 0;
        std::optional<RakNet::NetworkID> networkId = RakNet::NetworkID{0};
        std::optional<std::vector<uint8_t>> bytes;
    };

    // The actions in command-line order; --args and --network-id belong to
    // the --rpc before them.
    std::vector<Action> ReadActions(const po::parsed_options& parsed)
    {
        std::vector<Action> actions;
        bool afterRpc = false;
        for (const po::option& option : parsed.options)
        {
            const std::string& key = option.string_key;
            const std::string first = option.value.empty() ? std::string() : option.value.front();
            if (key == "network-id" || key == "args")
            {
                if (!afterRpc)
                    throw std::runtime_error("--" + key + " belongs after an --rpc");
                if (key == "args")
                    actions.back().bytes = ParseHex(option.value);
                else
                    actions.back().networkId = first == "none"
                        ? std::nullopt
                        : std::optional<RakNet::NetworkID>(std::stoull(first, nullptr, 0));
                continue;
            }
            afterRpc = key == "rpc";
            if (key == "rpc")
            {
                Action action{Action::Kind::Rpc};
                action.rpcId = static_cast<uint32_t>(std::stoul(first, nullptr, 0));
                actions.push_back(action);
            }
            else if (key == "raw")
            {
                Action action{Action::Kind::Raw};
                action.bytes = ParseHex(option.value);
                actions.push_back(action);
            }
            else if (key == "chat")
                actions.push_back(Action{Action::Kind::Chat, first});
            else if (key == "enter-checkpoint")
                actions.push_back(Action{Action::Kind::EnterCheckpoint, first});
            else if (key == "enter-vehicle")
                actions.push_back(Action{Action::Kind::EnterVehicle, first});
        }
        return actions;
    }

    // The network id an entry goes to; empty when 'next' found none in time.
    std::optional<RakNet::NetworkID> EntryTarget(Session& session, const Action& action, Spawn::Kind kind,
        size_t spawnsBefore, std::chrono::milliseconds wait)
    {
        if (action.text != "next")
            return std::stoull(action.text, nullptr, 0);
        std::optional<RakNet::NetworkID> target = session.WaitForSpawn(kind, spawnsBefore, wait);
        if (!target)
            std::cerr << "no " << (kind == Spawn::Kind::Vehicle ? "vehicle" : "checkpoint") << " spawned in time"
                      << std::endl;
        return target;
    }

    // False when an entry found no target.
    bool Run(vesk::tools::RpcClient& client, Session& session, const Action& action, size_t spawnsBefore,
        std::chrono::milliseconds wait)
    {
        switch (action.kind)
        {
        case Action::Kind::Chat:
        {
            RakNet::BitStream arguments;
            vesk::packets::WriteText(arguments, action.text);
            client.SendRpc(rpcs::ChatRpc, RakNet::NetworkID{0}, &arguments);
            return true;
        }
        case Action::Kind::EnterCheckpoint:
        {
            const auto target = EntryTarget(session, action, Spawn::Kind::Checkpoint, spawnsBefore, wait);
            if (target)
                client.SendRpc(rpcs::EnterCheckpointRpc, *target);
            return target.has_value();
        }
        case Action::Kind::EnterVehicle:
        {
            const auto target = EntryTarget(session, action, Spawn::Kind::Vehicle, spawnsBefore, wait);
            if (!target)
                return false;
            vesk::packets::EnterVehicleArguments entry;
            entry.isDriver = true;
            RakNet::BitStream arguments;
            entry.Serialize(arguments);
            client.SendRpc(rpcs::EnterVehicleRpc, *target, &arguments);
            return true;
        }
        case Action::Kind::Rpc:
        {
            RakNet::BitStream arguments;
            if (action.bytes)
                arguments.Write(reinterpret_cast<const char*>(action.bytes->data()),
                    static_cast<unsigned int>(action.bytes->size()));
            client.SendRpc(action.rpcId, action.networkId, action.bytes ? &arguments : nullptr);
            return true;
        }
        case Action::Kind::Raw:
            client.SendRaw(*action.bytes);
            return true;
        }
        return true;
    }

    // Sends the join request and prints everything up to the answer: the init
    // packet, or a kick, a ban notice or the connection closing. The init
    // packet, when it came.
    std::optional<vesk::packets::InitPacket> Join(vesk::tools::RpcClient& client, Session& session,
        const po::variables_map& vm)
    {
        vesk::packets::RequestJoin request =
            vesk::tools::MakeJoinRequest(vm["join"].as<std::string>(), vm["steam-id"].as<uint64_t>());
        request.version = vm["version"].as<int32_t>();
        vesk::tools::SendRequestJoin(client, request);
        std::optional<vesk::packets::InitPacket> init;
        client.WaitFor(
            [&](const ReceivedMessage& m) {
                session.Take(m);
                init = vesk::tools::ReadInit(m);
                const bool refused = vesk::tools::ReadKick(m) || vesk::tools::ReadNotice(m) ||
                    m.id == ID_DISCONNECTION_NOTIFICATION || m.id == ID_CONNECTION_LOST;
                return init || refused;
            },
            Seconds(vm["wait"].as<double>()));
        return init;
    }
}

int main(int argc, char** argv)
{
    try
    {
        po::options_description options("vesk-client options");
        options.add_options()
            ("help", "this text")
            ("host", po::value<std::string>()->default_value("127.0.0.1"), "server address")
            ("port", po::value<unsigned short>()->default_value(7777), "server port")
            ("password", po::value<std::string>()->default_value(""), "server password")
            ("join", po::value<std::string>(), "join with this name")
            ("steam-id", po::value<uint64_t>()->default_value(76561197960287930ull), "platform id of the join")
            ("version", po::value<int32_t>()->default_value(31), "protocol version of the join")
            ("onfoot", po::value<int>()->default_value(0), "on-foot syncs to send after joining")
            ("chat", po::value<std::vector<std::string>>()->composing(), "a chat line to send, as text")
            ("enter-checkpoint", po::value<std::vector<std::string>>()->composing(),
                "enter the checkpoint of this network id, or the 'next' one spawned")
            ("enter-vehicle", po::value<std::vector<std::string>>()->composing(),
                "enter the vehicle of this network id as driver, or the 'next' one spawned")
            ("rpc", po::value<std::vector<std::string>>()->composing(), "RPC id to call (hex with 0x or decimal)")
            ("network-id", po::value<std::vector<std::string>>()->composing(),
                "network id of the preceding --rpc, or 'none'")
            ("args", po::value<std::vector<std::string>>()->multitoken()->composing(),
                "inner argument bytes of the preceding --rpc, in hex")
            ("raw", po::value<std::vector<std::string>>()->multitoken()->composing(), "a raw message in hex")
            ("wait", po::value<double>()->default_value(10.0),
                "seconds to wait for the join answer and for each 'next' spawn")
            ("listen", po::value<double>()->default_value(2.0), "seconds to print incoming messages at the end");
        const po::parsed_options parsed = po::command_line_parser(argc, argv).options(options).run();
        po::variables_map vm;
        po::store(parsed, vm);
        po::notify(vm);
        if (vm.count("help"))
        {
            std::cout << options << std::endl;
            return 0;
        }
        const std::vector<Action> actions = ReadActions(parsed);
        const std::chrono::milliseconds wait = Seconds(vm["wait"].as<double>());

        vesk::tools::RpcClient client;
        const uint8_t answer =
            client.Connect(vm["host"].as<std::string>(), vm["port"].as<unsigned short>(), vm["password"].as<std::string>());
        if (answer != ID_CONNECTION_REQUEST_ACCEPTED)
        {
            std::cerr << "connection refused or timed out (message " << static_cast<int>(answer) << ")" << std::endl;
            return 1;
        }
        std::cout << "connected" << std::endl;
        Session session(client);

        if (vm.count("join"))
        {
            const std::optional<vesk::packets::InitPacket> init = Join(client, session, vm);
            const uint32_t interval = init ? init->onFootSyncRate : 120;
            for (int i = 0; init && i < vm["onfoot"].as<int>(); ++i)
            {
                vesk::packets::OnFootSyncBody body;
                body.transform.position = vesk::Vector3(static_cast<float>(i), 0.0f, 0.0f);
                body.health = 100.0f;
                vesk::tools::SendOnFootSync(client, body);
                session.ListenUntil(Clock::now() + std::chrono::milliseconds(interval));
            }
        }

        size_t spawnsBefore = session.SpawnCount();
        for (const Action& action : actions)
        {
            session.Drain();
            const size_t spawnsNow = session.SpawnCount();
            if (!Run(client, session, action, spawnsBefore, wait))
            {
                client.Disconnect();
                return 1;
            }
            spawnsBefore = spawnsNow;
        }

        session.ListenUntil(Clock::now() + Seconds(vm["listen"].as<double>()));
        client.Disconnect();
        return 0;
    }
    catch (const std::exception& error)
    {
        std::cerr << error.what() << std::endl;
        return 2;
    }
}
