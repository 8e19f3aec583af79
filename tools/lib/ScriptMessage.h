#pragma once

#include "lib/RpcClient.h"

#include "scripting/NetworkValue.h"

#include "BitStream.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace vesk::tools
{
    // A script message between a module and its client side: the module's
    // name, the FNV-1a hash of the message name and one value.
    struct ScriptMessage
    {
        std::string module;
        uint32_t messageId = 0;
        lua::NetworkValue value;
    };

    // The script message a server's RPC carries; empty for any other message
    // and for one whose header is cut short (a value cut short reads as far
    // as it goes).
    std::optional<ScriptMessage> ReadScriptMessage(const ReceivedMessage& message);

    // The value as a script author would write it: numbers, quoted strings,
    // tables in braces, Vector3(x, y, z), Player(id) and so on.
    std::string DescribeValue(const lua::NetworkValue& value);

    // The arguments of a client's script message: [text module][u32 hash of
    // the name][value]. The value is given as a script literal (1, "text",
    // true, {version = 1}); an empty one sends nil. Throws
    // std::runtime_error with the reason when the text is no such value.
    void WriteScriptMessage(RakNet::BitStream& stream, const std::string& module, const std::string& name,
        const std::string& valueText);

    // Message names by their hash, as far as the client knows them: a real
    // client knows them from its scripts, so every quoted string of the
    // client scripts the server sends is taken as a possible name.
    class MessageNames
    {
    public:
        void Add(const std::string& name);
        // Adds the quoted strings of a client-files RPC's scripts; other
        // messages are passed over.
        void AddFromClientScripts(const ReceivedMessage& message);
        // The name, or the hash as 0x-prefixed hex when it is not known.
        std::string Name(uint32_t messageId) const;

    private:
        std::unordered_map<uint32_t, std::string> m_names;
    };
}
