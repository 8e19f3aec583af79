// vesk-client: talks to a running server from the command line.
//
//   vesk-client --port 7777 --rpc 0x3B2310F2 --network-id 0 --args 0002 6869
//   vesk-client --port 7777 --raw c8 0102 --listen 3
//   vesk-client --port 7777 --join Alice --steam-id 76561197960287930 --onfoot 10
//
// Raw messages go first, then each --rpc once, in order; --args gives the inner
// argument bytes of the preceding --rpc in hex and --network-id its network id
// (0 by default, 'none' for a call without). Then every message that arrives
// within --listen seconds is printed, decoded where it is one of the server's
// frames. --join sends a join request first (--version and --steam-id fill
// it in); --onfoot then sends that many on-foot syncs, walking along x, one
// per on-foot sync interval.
#include "lib/JoinClient.h"
#include "lib/RpcClient.h"

#include "MessageIdentifiers.h"

#include <boost/program_options.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

namespace
{
    namespace po = boost::program_options;
    using vesk::tools::ReceivedMessage;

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

    std::string Hex(const uint8_t* data, size_t length)
    {
        std::string text;
        char byte[4];
        for (size_t i = 0; i < length; ++i)
        {
            std::snprintf(byte, sizeof(byte), i == 0 ? "%02X" : " %02X", data[i]);
            text += byte;
        }
        return text;
    }

    void Print(const ReceivedMessage& message)
    {
        if (std::optional<std::string> answer = vesk::tools::DescribeJoinAnswer(message))
        {
            std::cout << *answer << std::endl;
            return;
        }
        std::ostringstream line;
        line << "message " << static_cast<int>(message.id);
        if (message.id == 74)
        {
            char id[16];
            std::snprintf(id, sizeof(id), "0x%08X", message.rpcId);
            line << " rpc " << id;
            if (message.hasNetworkId)
                line << " network id " << message.networkId;
            if (message.hasArguments)
                line << " args " << message.argumentBits << " bits: "
                     << Hex(message.arguments.data(), message.arguments.size());
        }
        else if (message.id == 73)
        {
            char id[16];
            std::snprintf(id, sizeof(id), "0x%08X", message.rpcId);
            line << " rpc error " << static_cast<int>(message.errorCode) << " for id " << id;
        }
        else
        {
            line << ": " << Hex(message.data.data(), message.data.size());
        }
        std::cout << line.str() << std::endl;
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
            ("rpc", po::value<std::vector<std::string>>()->composing(), "RPC id to call (hex with 0x or decimal)")
            ("network-id", po::value<std::vector<std::string>>()->composing(),
                "network id of the preceding --rpc, or 'none'")
            ("args", po::value<std::vector<std::string>>()->multitoken()->composing(),
                "inner argument bytes of the preceding --rpc, in hex")
            ("raw", po::value<std::vector<std::string>>()->multitoken()->composing(), "a raw message in hex")
            ("join", po::value<std::string>(), "join with this name")
            ("steam-id", po::value<uint64_t>()->default_value(76561197960287930ull), "platform id of the join")
            ("version", po::value<int32_t>()->default_value(31), "protocol version of the join")
            ("onfoot", po::value<int>()->default_value(0), "on-foot syncs to send after joining")
            ("listen", po::value<double>()->default_value(2.0), "seconds to print incoming messages");
        const po::parsed_options parsed = po::command_line_parser(argc, argv).options(options).run();
        po::variables_map vm;
        po::store(parsed, vm);
        po::notify(vm);
        if (vm.count("help"))
        {
            std::cout << options << std::endl;
            return 0;
        }

        vesk::tools::RpcClient client;
        const uint8_t answer =
            client.Connect(vm["host"].as<std::string>(), vm["port"].as<unsigned short>(), vm["password"].as<std::string>());
        if (answer != ID_CONNECTION_REQUEST_ACCEPTED)
        {
            std::cerr << "connection refused or timed out (message " << static_cast<int>(answer) << ")" << std::endl;
            return 1;
        }
        std::cout << "connected" << std::endl;

        if (vm.count("join"))
        {
            vesk::packets::RequestJoin request =
                vesk::tools::MakeJoinRequest(vm["join"].as<std::string>(), vm["steam-id"].as<uint64_t>());
            request.version = vm["version"].as<int32_t>();
            vesk::tools::SendRequestJoin(client, request);
            // Everything up to the answer is printed: the init packet, or a
            // kick, a ban notice or the connection closing.
            std::optional<vesk::packets::InitPacket> init;
            bool refused = false;
            client.WaitFor(
                [&](const ReceivedMessage& m) {
                    Print(m);
                    init = vesk::tools::ReadInit(m);
                    refused = vesk::tools::ReadKick(m) || vesk::tools::ReadNotice(m) ||
                        m.id == ID_DISCONNECTION_NOTIFICATION || m.id == ID_CONNECTION_LOST;
                    return init || refused;
                },
                std::chrono::seconds(5));
            const uint32_t interval = init ? init->onFootSyncRate : 120;
            for (int i = 0; init && i < vm["onfoot"].as<int>(); ++i)
            {
                vesk::packets::OnFootSyncBody body;
                body.transform.position = vesk::Vector3(static_cast<float>(i), 0.0f, 0.0f);
                body.health = 100.0f;
                vesk::tools::SendOnFootSync(client, body);
                while (std::optional<ReceivedMessage> message = client.Receive(std::chrono::milliseconds(0)))
                    Print(*message);
                std::this_thread::sleep_for(std::chrono::milliseconds(interval));
            }
        }

        // Walk the options in command-line order so each --args and
        // --network-id belongs to the --rpc before it.
        struct Call
        {
            uint32_t id = 0;
            std::optional<RakNet::NetworkID> networkId = RakNet::NetworkID{0};
            std::optional<std::vector<uint8_t>> arguments;
        };
        std::vector<Call> calls;
        for (const po::option& option : parsed.options)
        {
            if (option.string_key == "rpc")
                calls.push_back(Call{static_cast<uint32_t>(std::stoul(option.value.at(0), nullptr, 0))});
            else if (option.string_key == "network-id" && !calls.empty())
                calls.back().networkId = option.value.at(0) == "none"
                    ? std::nullopt
                    : std::optional<RakNet::NetworkID>(std::stoull(option.value.at(0), nullptr, 0));
            else if (option.string_key == "args" && !calls.empty())
                calls.back().arguments = ParseHex(option.value);
            else if (option.string_key == "raw")
                client.SendRaw(ParseHex(option.value));
        }
        for (const Call& call : calls)
        {
            RakNet::BitStream arguments;
            if (call.arguments)
                arguments.Write(reinterpret_cast<const char*>(call.arguments->data()),
                    static_cast<unsigned int>(call.arguments->size()));
            client.SendRpc(call.id, call.networkId, call.arguments ? &arguments : nullptr);
        }

        const auto deadline = std::chrono::steady_clock::now() +
            std::chrono::milliseconds(static_cast<int64_t>(vm["listen"].as<double>() * 1000));
        while (std::chrono::steady_clock::now() < deadline)
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (std::optional<ReceivedMessage> message = client.Receive(left))
                Print(*message);
        }
        client.Disconnect();
        return 0;
    }
    catch (const std::exception& error)
    {
        std::cerr << error.what() << std::endl;
        return 2;
    }
}
