/*
 * Writes and reads text on a bit stream as a 16-bit length, a step to the next byte boundary, then
 * the raw bytes. The reader gives nullopt when the length is missing or claims more bytes than
 * remain, so a short message is refused rather than read past its end.
 */
#include "net/NetText.h"

#include "BitStream.h"

#include <cstdint>
#include <cstring>

namespace vesk::packets
{
    void WriteText(RakNet::BitStream& stream, const std::string& text)
    {
        // Counts bytes up to the first NUL, so a text holding one is sent only up to it.
        const uint16_t length = static_cast<uint16_t>(std::strlen(text.c_str()));
        stream.Write(length);
        stream.AlignWriteToByteBoundary();
        if (length > 0)
            stream.Write(text.data(), length);
    }

    std::optional<std::string> ReadText(RakNet::BitStream& stream)
    {
        uint16_t length = 0;
        if (!stream.Read(length))
            return std::nullopt;
        stream.AlignReadToByteBoundary();
        // Alignment may step past the end; the library's unread count would
        // then wrap around.
        const RakNet::BitSize_t offset = stream.GetReadOffset();
        const RakNet::BitSize_t used = stream.GetNumberOfBitsUsed();
        // For example, a length of 10 needs 80 bits, so it fails with only 40 bits left after the
        // offset.
        if (offset > used || used - offset < static_cast<RakNet::BitSize_t>(length) * 8)
            return std::nullopt;
        std::string text(length, '\0');
        if (length > 0)
            stream.Read(text.data(), length);
        return text;
    }
}
