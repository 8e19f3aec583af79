#pragma once

#include <optional>
#include <string>

namespace RakNet
{
    class BitStream;
}

namespace vesk::packets
{
    // A text in an RPC payload or raw message: u16 byte length (the C-string
    // length, cut to 16 bits), padding to the next byte boundary, the bytes.
    void WriteText(RakNet::BitStream& stream, const std::string& text);

    // Reads that form; nothing when the message ends before the last byte.
    std::optional<std::string> ReadText(RakNet::BitStream& stream);
}
