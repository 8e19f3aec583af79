// The test client's script messages: what it sends for a value written as a
// script literal, and the message names it learns from the client scripts
// the server sends.
#include "lib/ScriptMessage.h"

#include "net/RpcIds.h"
#include "net/packets/WireFormat.h"
#include "shared/Compression.h"
#include "shared/Fnv1a32.h"
#include "support/ReceivedMessages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
    using namespace vesk;
    using Bytes = std::vector<uint8_t>;

    Bytes Written(const std::string& valueText)
    {
        RakNet::BitStream stream;
        tools::WriteScriptMessage(stream, "fr", "Ready", valueText);
        return Bytes(stream.GetData(), stream.GetData() + stream.GetNumberOfBytesUsed());
    }

    // [text module][u32 FNV-1a hash of the name][tagged value]
    TEST(WriteScriptMessage, WritesTheLiteralAsItsTaggedValue)
    {
        const uint32_t hash = util::Fnv1a32("Ready");
        const Bytes header = {0x00, 0x02, 'f', 'r', uint8_t(hash >> 24), uint8_t(hash >> 16), uint8_t(hash >> 8),
            uint8_t(hash)};
        const struct
        {
            std::string literal;
            Bytes value;
        } cases[] = {
            {"", {13}},
            {"nil", {13}},
            {"1", {0, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
            {"'hi'", {2, 0x00, 0x02, 'h', 'i'}},
            {"true", {1, 0x80}},
            // The example mode's ready message.
            {"{version = 1}", {8, 0, 0, 0, 1, 2, 0x00, 0x07, 'v', 'e', 'r', 's', 'i', 'o', 'n', 0, 0x3F, 0xF0, 0, 0,
                                  0, 0, 0, 0}},
            {"{[2] = 'x'}", {8, 0, 0, 0, 1, 0, 0, 0, 0, 2, 2, 0x00, 0x01, 'x'}},
        };
        for (const auto& c : cases)
        {
            Bytes expected = header;
            expected.insert(expected.end(), c.value.begin(), c.value.end());
            EXPECT_EQ(Written(c.literal), expected) << c.literal;
        }
    }

    TEST(WriteScriptMessage, RefusesWhatIsNoValueThatCanTravel)
    {
        const std::pair<std::string, std::string> cases[] = {
            {"{version =", "not a script value: {version ="},
            // No library is open: the literal can only build a value.
            {"os.exit(1)", "not a script value: os.exit(1)"},
            {"function() end", "Failed to marshal value!"},
            {"{{{{{{{{{{}}}}}}}}}}", "Exceeded maximum recursion depth"},
        };
        for (const auto& [literal, error] : cases)
        {
            try
            {
                Written(literal);
                ADD_FAILURE() << literal << " was written";
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_THAT(e.what(), testing::HasSubstr(error)) << literal;
            }
        }
    }

    // [text module][u32 count], then per file, unaligned: [bit is-init]
    // [u32 path length][path][u32 text length][zlib text]
    tools::ReceivedMessage ClientFiles(const std::vector<std::string>& texts, uint32_t count)
    {
        RakNet::BitStream arguments;
        packets::WriteText(arguments, "fr");
        arguments.Write(count);
        for (const std::string& text : texts)
        {
            const std::string compressed = text.empty() ? text : CompressString(text);
            arguments.Write(false);
            arguments.Write(uint32_t(6));
            arguments.Write("hud.lu", 6);
            arguments.Write(static_cast<uint32_t>(compressed.size()));
            arguments.Write(compressed.data(), static_cast<unsigned int>(compressed.size()));
        }
        return test::ReceivedRpc(rpcs::ClientScriptFilesRpc, &arguments);
    }

    TEST(MessageNames, LearnsTheQuotedStringsOfTheClientScripts)
    {
        tools::MessageNames names;
        names.AddFromClientScripts(ClientFiles(
            {"Network:Subscribe(\"Fr.Welcome\", f)", "", "Network:Send('Fr.Ready', {})"}, 3));
        EXPECT_EQ(names.Name(util::Fnv1a32("Fr.Welcome")), "Fr.Welcome");
        EXPECT_EQ(names.Name(util::Fnv1a32("Fr.Ready")), "Fr.Ready");
        EXPECT_EQ(names.Name(0x0000ABCD), "0x0000ABCD");

        // A count beyond the files sent, a file that is not zlib, and a
        // message of another kind teach nothing and break nothing.
        tools::MessageNames others;
        others.AddFromClientScripts(ClientFiles({"'Fr.One'"}, 1000000));
        EXPECT_EQ(others.Name(util::Fnv1a32("Fr.One")), "Fr.One");
        RakNet::BitStream bad;
        packets::WriteText(bad, "fr");
        bad.Write(uint32_t(1));
        bad.Write(false);
        bad.Write(uint32_t(0));
        bad.Write(uint32_t(4));
        bad.Write("'x'!", 4);
        others.AddFromClientScripts(test::ReceivedRpc(rpcs::ClientScriptFilesRpc, &bad));
        others.AddFromClientScripts(test::ReceivedRpc(rpcs::ChatRpc, &bad));
        EXPECT_EQ(others.Name(util::Fnv1a32("x")).rfind("0x", 0), 0u);
    }
}
