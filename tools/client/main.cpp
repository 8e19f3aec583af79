// vesk-client: talks to a running server from the command line.
//
//   vesk-client --port 7777 --join Alice --chat "/car 5" --enter-vehicle next --listen 5
//   vesk-client --port 7777 --join Alice --onfoot 5 --chat /race --enter-checkpoint next --enter-checkpoint next
//   vesk-client --port 7777 --join Alice --module-loaded freeroam --network freeroam Freeroam.Ready "{version = 1}"
//   vesk-client --port 7777 --rpc 0x3B2310F2 --network-id 0 --args 0002 6869
//   vesk-client --port 7777 --raw c8 0102 --listen 3
//
// --join sends a join request first (--version and --steam-id fill it in) and
// waits for the answer; --onfoot then sends that many on-foot syncs, one per
// on-foot sync interval, walking along x from where the server last put the
// player (the origin until it moves it). Then the actions go out in
// command-line order; an action that fails ends the run and names the
// actions it skipped. Every message that arrives, up to --listen seconds
// after the last action, is printed decoded.
#include "lib/JoinClient.h"
#include "lib/MessageText.h"
#include "lib/RpcClient.h"
#include "lib/ScriptMessage.h"
#include "lib/SpawnList.h"

#include "net/MessageIds.h"
#include "net/RpcIds.h"
#include "net/packets/VehiclePackets.h"
#include "net/packets/WireFormat.h"

#include "MessageIdentifiers.h"

#include <boost/program_options.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <limits>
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

    // Joins all the words before splitting them into pairs, so "c8 0102" and "c80102" both give c8
    // 01 02. An odd total of digits is refused rather than padded.
    std::vector<uint8_t> ParseHex(const std::vector<std::string>& words)
    {
        std::string digits;
        for (const std::string& word : words)
            digits += word;
        if (digits.size() % 2 != 0)
            throw std::runtime_error("hex bytes need an even number of digits: " + digits);
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < digits.size(); i += 2)
        {
            // Both digits are checked first because stoul on its own would read a pair such as
            // "1g" as 1, or skip leading whitespace.
            if (!std::isxdigit(static_cast<unsigned char>(digits[i])) ||
                !std::isxdigit(static_cast<unsigned char>(digits[i + 1])))
                throw std::runtime_error("not hex: " + digits);
            bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
        }
        return bytes;
    }

    // A whole number (0x for hex) that fits the type, or an error naming
    // what it was meant to be.
    template <class T>
    T ParseNumber(const std::string& text, const char* what)
    {
        size_t used = 0;
        unsigned long long value = 0;
        try
        {
            // Base 0 follows strtoull: a 0x prefix means hex, a leading 0 means octal, and
            // anything else is decimal. A parse exception leaves used at 0, which the check below
            // turns into the named error.
            value = std::stoull(text, &used, 0);
        }
        catch (const std::exception&)
        {
            used = 0;
        }
        // stoull accepts a leading minus and wraps it, so '-' is refused by hand. A used count
        // short of the length means trailing characters. The max check refuses what the target
        // type cannot hold, e.g. 0x100000000 as a uint32_t.
        if (text.empty() || text[0] == '-' || used != text.size() || value > std::numeric_limits<T>::max())
            throw std::runtime_error(std::string("not ") + what + ": " + text);
        return static_cast<T>(value);
    }

    // A decimal count of seconds, from 0 up to but not including a million.
    double ParseSeconds(const std::string& text)
    {
        size_t used = 0;
        // Starting at -1 makes a failed stod fail the range check as well.
        double seconds = -1;
        try
        {
            seconds = std::stod(text, &used);
        }
        catch (const std::exception&)
        {
        }
        // The negated range test also refuses NaN and infinity, which stod can parse. The upper
        // bound keeps the millisecond count in Seconds far inside int64_t.
        if (used != text.size() || !(seconds >= 0 && seconds < 1e6))
            throw std::runtime_error("not a number of seconds: " + text);
        return seconds;
    }

    // Truncates to whole milliseconds: 2.5 gives 2500 ms, and 0.0009 gives 0.
    std::chrono::milliseconds Seconds(double seconds)
    {
        return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    }

    // Any kind other than Vehicle is called a checkpoint in the error lines.
    const char* KindName(Spawn::Kind kind)
    {
        return kind == Spawn::Kind::Vehicle ? "vehicle" : "checkpoint";
    }

    // What arrives is printed as it is taken from the client. The session
    // keeps what later actions need: the spawns, the message names, where
    // the server put the player, and the error reports.
    class Session
    {
    public:
        explicit Session(vesk::tools::RpcClient& client) : m_client(client) {}

        // Every received message passes through here, whoever received it, so printing, spawn
        // tracking, position and the error count stay in one place. The names the message brings
        // are added before it is described, so the line printed for it already uses them.
        void Take(const ReceivedMessage& message)
        {
            m_names.AddFromClientScripts(message);
            std::cout << vesk::tools::DescribeMessage(message, &m_names) << std::endl;
            m_spawns.Take(message);
            // Only messages that carry a position move the player; all others leave the last one
            // standing.
            if (std::optional<vesk::Vector3> position = vesk::tools::ReadPlayerPosition(message))
                m_position = *position;
            // Counted for the exit code: once a refused call has been seen, the run ends with 1.
            if (message.id == vesk::packets::RpcErrorId)
                ++m_rpcErrors;
        }

        // A zero timeout takes only what has already arrived, then returns.
        void Drain()
        {
            while (std::optional<ReceivedMessage> message = m_client.Receive(std::chrono::milliseconds(0)))
                Take(*message);
        }

        // Keeps receiving until the deadline even when nothing arrives. The wait given to each
        // receive is recomputed from what is left of the deadline.
        void ListenUntil(Clock::time_point deadline)
        {
            while (Clock::now() < deadline)
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                if (std::optional<ReceivedMessage> message = m_client.Receive(left))
                    Take(*message);
            }
        }

        // The first entity of the kind that no entry took yet, spawned
        // before the call or after it, waiting for it at most until the
        // timeout.
        std::optional<RakNet::NetworkID> TakeNext(Spawn::Kind kind, std::chrono::milliseconds timeout)
        {
            // The spawn list is checked before each receive, so a spawn already seen is taken
            // without waiting. With a zero timeout only that one check is made.
            const auto deadline = Clock::now() + timeout;
            while (true)
            {
                if (std::optional<RakNet::NetworkID> next = m_spawns.TakeNext(kind))
                    return next;
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0)
                    return std::nullopt;
                if (std::optional<ReceivedMessage> message = m_client.Receive(left))
                    Take(*message);
            }
        }

        // An entity given by id is marked so that a later 'next' does not pick it again.
        void MarkTaken(RakNet::NetworkID networkId) { m_spawns.MarkTaken(networkId); }
        vesk::tools::MessageNames& Names() { return m_names; }

        // One step along x from where the player stands.
        vesk::Vector3 Step()
        {
            // Returns the current position and moves the stored one a unit along x. From a server
            // position of (5,0,0), successive calls give x = 5, 6, 7 until a message sets a new
            // position.
            const vesk::Vector3 here = m_position;
            m_position.x() += 1.0f;
            return here;
        }

        int RpcErrors() const { return m_rpcErrors; }

        // Set by Join when the answer is an init packet; empty when the join was refused, timed
        // out or never asked for. --die and the on-foot syncs need it.
        std::optional<vesk::packets::InitPacket> init;

    private:
        vesk::tools::RpcClient& m_client;
        vesk::tools::SpawnList m_spawns;
        vesk::tools::MessageNames m_names;
        // The origin until a received message carries a position.
        vesk::Vector3 m_position = vesk::Vector3::Zero();
        int m_rpcErrors = 0;
    };

    // One command-line action; which of the fields matter depends on the kind.
    struct Action
    {
        enum class Kind
        {
            Chat,
            EnterCheckpoint,
            ExitCheckpoint,
            EnterVehicle,
            ExitVehicle,
            Die,
            ModuleLoaded,
            Network,
            Pause,
            Rpc,
            Raw
        };
        Kind kind = Kind::Raw;
        // As given on the command line, for the note of skipped actions.
        std::string shown;
        // The chat line, the module, the killer, or the entry's target: a
        // network id, 'next' or 'last'.
        std::string text;
        // For --network: the module, the message name and an optional value.
        std::vector<std::string> words;
        // Used only by --rpc.
        uint32_t rpcId = 0;
        // Network id 0 for an --rpc without --network-id; empty when --network-id was given as
        // 'none'.
        std::optional<RakNet::NetworkID> networkId = RakNet::NetworkID{0};
        // The --raw message or the --args of an --rpc; left empty for an --rpc without --args,
        // which then sends no argument stream.
        std::optional<std::vector<uint8_t>> bytes;
    };

    // Rebuilds an option as typed, quoting values that hold spaces, quotes or braces: --chat with
    // "/car 5" is shown as --chat '/car 5'.
    std::string Shown(const po::option& option)
    {
        std::string text = "--" + option.string_key;
        for (const std::string& value : option.value)
            text += value.find_first_of(" \t\"'{}") == std::string::npos ? " " + value : " '" + value + "'";
        return text;
    }

    // The actions in command-line order; --args and --network-id belong to
    // the --rpc before them.
    std::vector<Action> ReadActions(const po::parsed_options& parsed)
    {
        // Actions that need only their first value as text.
        static const std::pair<const char*, Action::Kind> Simple[] = {
            {"chat", Action::Kind::Chat},
            {"enter-checkpoint", Action::Kind::EnterCheckpoint},
            {"exit-checkpoint", Action::Kind::ExitCheckpoint},
            {"enter-vehicle", Action::Kind::EnterVehicle},
            {"exit-vehicle", Action::Kind::ExitVehicle},
            {"die", Action::Kind::Die},
            {"module-loaded", Action::Kind::ModuleLoaded},
            {"pause", Action::Kind::Pause},
        };
        std::vector<Action> actions;
        // True while the last option read was an --rpc. --network-id and --args attach to it and
        // leave the flag set, so several may follow one --rpc, the later ones replacing earlier
        // values.
        bool afterRpc = false;
        // parsed.options keeps command-line order, which the variables map does not; that is the
        // order the actions run in.
        for (const po::option& option : parsed.options)
        {
            const std::string& key = option.string_key;
            // An option with no values gives empty text instead of failing here.
            const std::string first = option.value.empty() ? std::string() : option.value.front();
            if (key == "network-id" || key == "args")
            {
                if (!afterRpc)
                    throw std::runtime_error("--" + key + " belongs after an --rpc");
                actions.back().shown += " " + Shown(option);
                if (key == "args")
                    actions.back().bytes = ParseHex(option.value);
                else
                    actions.back().networkId = first == "none"
                        ? std::nullopt
                        : std::optional<RakNet::NetworkID>(ParseNumber<RakNet::NetworkID>(first, "a network id"));
                continue;
            }
            // Every other option, settings like --wait included, clears the flag before it is
            // read, so nothing may stand between an --rpc and its --args or --network-id.
            afterRpc = key == "rpc";
            Action action;
            action.shown = Shown(option);
            action.text = first;
            if (key == "rpc")
            {
                action.kind = Action::Kind::Rpc;
                action.rpcId = ParseNumber<uint32_t>(first, "an RPC id");
            }
            else if (key == "raw")
            {
                action.kind = Action::Kind::Raw;
                action.bytes = ParseHex(option.value);
            }
            else if (key == "network")
            {
                // Two or three values only, since the multitoken option would otherwise take any
                // count.
                if (option.value.size() < 2 || option.value.size() > 3)
                    throw std::runtime_error("--network takes a module, a message name and an optional value");
                action.kind = Action::Kind::Network;
                action.words = option.value;
            }
            else
            {
                const auto simple = std::find_if(std::begin(Simple), std::end(Simple),
                    [&](const auto& entry) { return key == entry.first; });
                // Settings such as --port or --join are not actions and are dropped here.
                if (simple == std::end(Simple))
                    continue;
                action.kind = simple->second;
                if (action.kind == Action::Kind::Pause)
                    ParseSeconds(first);
            }
            actions.push_back(action);
        }
        return actions;
    }

    // Runs the actions in order. Each reports its own failure on standard
    // error and gives false.
    class Runner
    {
    public:
        Runner(vesk::tools::RpcClient& client, Session& session, std::chrono::milliseconds wait)
            : m_client(client), m_session(session), m_wait(wait)
        {
        }

        // Gives the send's result. Entries and exits give false when no target is found, and
        // errors thrown while parsing reach the caller.
        bool Run(const Action& action)
        {
            switch (action.kind)
            {
            case Action::Kind::Chat:
            {
                RakNet::BitStream arguments;
                vesk::packets::WriteText(arguments, action.text);
                // Chat goes to network id 0, with the line as its text argument.
                return m_client.SendRpc(rpcs::ChatRpc, RakNet::NetworkID{0}, &arguments);
            }
            case Action::Kind::EnterCheckpoint:
                // The target is stored even when it is empty, so 'last' means the most recent
                // entry attempted. Exits leave it as it is, so leaving and then entering 'last'
                // again reaches the same checkpoint.
                m_checkpoint = Target(action.text, Spawn::Kind::Checkpoint, m_checkpoint);
                return m_checkpoint && m_client.SendRpc(rpcs::EnterCheckpointRpc, *m_checkpoint);
            case Action::Kind::ExitCheckpoint:
            {
                const auto target = Target(action.text, Spawn::Kind::Checkpoint, m_checkpoint);
                return target && m_client.SendRpc(rpcs::ExitCheckpointRpc, *target);
            }
            case Action::Kind::EnterVehicle:
            {
                m_vehicle = Target(action.text, Spawn::Kind::Vehicle, m_vehicle);
                if (!m_vehicle)
                    return false;
                vesk::packets::EnterVehicleArguments entry;
                // Always entered as the driver.
                entry.isDriver = true;
                RakNet::BitStream arguments;
                entry.Serialize(arguments);
                return m_client.SendRpc(rpcs::EnterVehicleRpc, *m_vehicle, &arguments);
            }
            case Action::Kind::ExitVehicle:
            {
                const auto target = Target(action.text, Spawn::Kind::Vehicle, m_vehicle);
                return target && m_client.SendRpc(rpcs::ExitVehicleRpc, *target);
            }
            case Action::Kind::Die:
                return Die(action.text);
            case Action::Kind::ModuleLoaded:
            {
                RakNet::BitStream arguments;
                vesk::packets::WriteText(arguments, action.text);
                return m_client.SendRpc(rpcs::ClientModuleLoadedRpc, RakNet::NetworkID{0}, &arguments);
            }
            case Action::Kind::Network:
            {
                const std::string& name = action.words[1];
                // The name is registered so that replies carrying it can be described by name.
                m_session.Names().Add(name);
                RakNet::BitStream arguments;
                // A missing third word goes out as an empty value, which the help text calls nil.
                vesk::tools::WriteScriptMessage(arguments, action.words[0], name,
                    action.words.size() > 2 ? action.words[2] : std::string());
                return m_client.SendRpc(rpcs::ClientNetworkEventRpc, RakNet::NetworkID{0}, &arguments);
            }
            case Action::Kind::Pause:
                // Incoming messages are printed during the pause; it cannot fail once its value
                // has parsed.
                m_session.ListenUntil(Clock::now() + Seconds(ParseSeconds(action.text)));
                return true;
            case Action::Kind::Rpc:
            {
                RakNet::BitStream arguments;
                // The --args bytes are written as they are, with no length or framing added;
                // without --args no argument stream is passed at all.
                if (action.bytes)
                    arguments.Write(reinterpret_cast<const char*>(action.bytes->data()),
                        static_cast<unsigned int>(action.bytes->size()));
                return m_client.SendRpc(action.rpcId, action.networkId, action.bytes ? &arguments : nullptr);
            }
            case Action::Kind::Raw:
                // ReadActions always sets bytes for a Raw action.
                return m_client.SendRaw(*action.bytes);
            }
            // Reached only for a kind outside the enumerators.
            return true;
        }

    private:
        // The network id an entry or exit goes to: the one given, the 'next'
        // entity of the kind not taken yet, or the 'last' one entered.
        std::optional<RakNet::NetworkID> Target(const std::string& text, Spawn::Kind kind,
            std::optional<RakNet::NetworkID> last)
        {
            // Before any entry, 'last' is empty, and the failure is reported here.
            if (text == "last")
            {
                if (!last)
                    std::cerr << "no " << KindName(kind) << " entered before" << std::endl;
                return last;
            }
            if (text != "next")
            {
                // An unparsable id throws; the run loop reports it as the action failing.
                const auto networkId = ParseNumber<RakNet::NetworkID>(text, "a network id, next or last");
                m_session.MarkTaken(networkId);
                return networkId;
            }
            // Waits up to the --wait time for a new spawn of the kind.
            std::optional<RakNet::NetworkID> target = m_session.TakeNext(kind, m_wait);
            if (!target)
                std::cerr << "no " << KindName(kind) << " spawned in time" << std::endl;
            return target;
        }

        // [u32 reason][u32 killer id unless the reason is 0 or 1], to the
        // player's own network id: a bullet from the killer, or no reason.
        bool Die(const std::string& killer)
        {
            if (!m_session.init)
            {
                std::cerr << "--die needs a player: join first" << std::endl;
                return false;
            }
            RakNet::BitStream arguments;
            // 'none' writes reason 0 and no id; anything else writes reason 2 with the id as a
            // u32, so a killer of 4 writes 2 then 4.
            if (killer == "none")
                arguments.Write(uint32_t{0});
            else
            {
                arguments.Write(uint32_t{2});
                arguments.Write(ParseNumber<uint32_t>(killer, "a killer's player id or none"));
            }
            // Sent to the player's own network id, taken from the init packet.
            return m_client.SendRpc(rpcs::DeathRpc, m_session.init->networkId, &arguments);
        }

        vesk::tools::RpcClient& m_client;
        Session& m_session;
        std::chrono::milliseconds m_wait;
        // The last checkpoint and vehicle entered, for 'last'.
        std::optional<RakNet::NetworkID> m_checkpoint;
        std::optional<RakNet::NetworkID> m_vehicle;
    };

    // Sends the join request and prints everything up to the answer: the init
    // packet, or a kick, a ban notice or the connection closing. The init
    // packet, when it came, is kept in the session.
    void Join(vesk::tools::RpcClient& client, Session& session, const po::variables_map& vm)
    {
        // The version is set after the request is built, replacing whatever MakeJoinRequest put
        // there.
        vesk::packets::RequestJoin request =
            vesk::tools::MakeJoinRequest(vm["join"].as<std::string>(), vm["steam-id"].as<uint64_t>());
        request.version = vm["version"].as<int32_t>();
        vesk::tools::SendRequestJoin(client, request);
        // Every message up to the answer is taken into the session and printed. init is read again
        // from each one, so it stays set only when the message that ended the wait was the init
        // packet; a refusal or a timeout leaves it empty.
        client.WaitFor(
            [&](const ReceivedMessage& m) {
                session.Take(m);
                session.init = vesk::tools::ReadInit(m);
                const bool refused = vesk::tools::ReadKick(m) || vesk::tools::ReadNotice(m) ||
                    m.id == ID_DISCONNECTION_NOTIFICATION || m.id == ID_CONNECTION_LOST;
                return session.init || refused;
            },
            Seconds(vm["wait"].as<double>()));
    }
}

// Exit codes: 0 when every action ran and no call was refused; 1 when the connection failed, an
// action failed or an RPC error arrived; 2 when an exception escaped from setup, such as a
// malformed option.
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
            ("onfoot", po::value<int>()->default_value(0),
                "on-foot syncs to send after joining, walking along x from where the server puts the player")
            ("chat", po::value<std::vector<std::string>>()->composing(), "a chat line to send, as text")
            ("enter-checkpoint", po::value<std::vector<std::string>>()->composing(),
                "enter the checkpoint of this network id, or the 'next' one not entered yet")
            ("exit-checkpoint", po::value<std::vector<std::string>>()->composing(),
                "leave the checkpoint of this network id, or the 'last' one entered")
            ("enter-vehicle", po::value<std::vector<std::string>>()->composing(),
                "enter the vehicle of this network id as driver, or the 'next' one not entered yet")
            ("exit-vehicle", po::value<std::vector<std::string>>()->composing(),
                "leave the vehicle of this network id, or the 'last' one entered")
            ("die", po::value<std::vector<std::string>>()->composing(),
                "report the player's death, shot by the player of this id, or 'none' for no killer")
            ("module-loaded", po::value<std::vector<std::string>>()->composing(),
                "report this module's client scripts loaded")
            ("network", po::value<std::vector<std::string>>()->multitoken()->composing(),
                "MODULE NAME [VALUE]: a script message to the module; the value as a script literal "
                "(1, '\"text\"', true, '{version = 1}'), nil without one")
            ("pause", po::value<std::vector<std::string>>()->composing(),
                "seconds to print incoming messages before the next action")
            ("rpc", po::value<std::vector<std::string>>()->composing(), "RPC id to call (hex with 0x or decimal)")
            ("network-id", po::value<std::vector<std::string>>()->composing(),
                "network id of the preceding --rpc, or 'none'")
            ("args", po::value<std::vector<std::string>>()->multitoken()->composing(),
                "inner argument bytes of the preceding --rpc, in hex")
            ("raw", po::value<std::vector<std::string>>()->multitoken()->composing(), "a raw message in hex")
            ("wait", po::value<double>()->default_value(10.0),
                "seconds to wait for the join answer and for each 'next' spawn")
            ("listen", po::value<double>()->default_value(2.0), "seconds to print incoming messages at the end");
        // The command line is parsed before --help is looked at, so a malformed option ends with 2
        // even alongside --help.
        const po::parsed_options parsed = po::command_line_parser(argc, argv).options(options).run();
        po::variables_map vm;
        po::store(parsed, vm);
        po::notify(vm);
        if (vm.count("help"))
        {
            std::cout << options << std::endl;
            return 0;
        }
        // Actions are read before connecting, so a malformed action fails without reaching the
        // server.
        const std::vector<Action> actions = ReadActions(parsed);

        vesk::tools::RpcClient client;
        const uint8_t answer =
            client.Connect(vm["host"].as<std::string>(), vm["port"].as<unsigned short>(), vm["password"].as<std::string>());
        // Any answer other than acceptance, a timeout included, ends the run with 1 and prints the
        // message id received.
        if (answer != ID_CONNECTION_REQUEST_ACCEPTED)
        {
            std::cerr << "connection refused or timed out (message " << static_cast<int>(answer) << ")" << std::endl;
            return 1;
        }
        std::cout << "connected" << std::endl;
        Session session(client);

        if (vm.count("join"))
        {
            Join(client, session, vm);
            // The server's on-foot sync rate, used as milliseconds between syncs. Syncs go out
            // only after an init packet has arrived.
            const uint32_t interval = session.init ? session.init->onFootSyncRate : 120;
            for (int i = 0; session.init && i < vm["onfoot"].as<int>(); ++i)
            {
                vesk::packets::OnFootSyncBody body;
                // Each sync stands one unit further along x than the one before it.
                body.transform.position = session.Step();
                body.health = 100.0f;
                vesk::tools::SendOnFootSync(client, body);
                // Messages arriving between syncs are printed and may move the player, which
                // changes where the walk goes on from.
                session.ListenUntil(Clock::now() + std::chrono::milliseconds(interval));
            }
        }

        Runner runner(client, session, Seconds(vm["wait"].as<double>()));
        for (size_t i = 0; i < actions.size(); ++i)
        {
            // Taking what arrived before the action also records spawns, so 'next' can pick an
            // entity spawned by an earlier action.
            session.Drain();
            bool done = false;
            try
            {
                // An exception from the action, such as an unparsable network id, is printed and
                // counts as a failure.
                done = runner.Run(actions[i]);
            }
            catch (const std::exception& error)
            {
                std::cerr << error.what() << std::endl;
            }
            if (!done)
            {
                // e.g. "--enter-vehicle next failed; skipped: --chat hi, --pause 2", then the
                // client disconnects and the run ends with 1.
                std::cerr << actions[i].shown << " failed";
                for (size_t j = i + 1; j < actions.size(); ++j)
                    std::cerr << (j == i + 1 ? "; skipped: " : ", ") << actions[j].shown;
                std::cerr << std::endl;
                client.Disconnect();
                return 1;
            }
        }

        // This final listen runs even when there are no actions, so RPC errors sent after the last
        // call are still counted.
        session.ListenUntil(Clock::now() + Seconds(vm["listen"].as<double>()));
        client.Disconnect();
        // The count also includes refusals that arrived during the join, the on-foot syncs and the
        // pauses.
        if (session.RpcErrors() > 0)
        {
            std::cerr << "the server refused " << session.RpcErrors() << " call(s): see the rpc error lines" << std::endl;
            return 1;
        }
        return 0;
    }
    catch (const std::exception& error)
    {
        std::cerr << error.what() << std::endl;
        return 2;
    }
}
