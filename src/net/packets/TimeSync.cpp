/*
 * Sends a world's time and time step as the two raw 32-bit words of an animation component, so
 * both floats travel bit for bit. Reading goes through a FieldReader, which reports whether the
 * message ran out.
 */
#include "net/packets/TimeSync.h"

#include "net/packets/SyncComponents.h"
#include "net/packets/WireFormat.h"

#include "BitStream.h"

#include <cstdint>
#include <cstring>

namespace vesk::packets
{
    namespace
    {
        std::uint32_t BitsOf(float value)
        {
            std::uint32_t bits = 0;
            // Copies the bit pattern rather than converting the value, so fractions, infinities
            // and NaN come through unchanged.
            std::memcpy(&bits, &value, sizeof bits);
            return bits;
        }

        float FloatOf(std::uint32_t bits)
        {
            float value = 0.0f;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
    }

    // f32 time, f32 time step: the animation component's two-value form.
    bool TimeSync::Serialize(RakNet::BitStream& stream) const
    {
        AnimationComponent values;
        values.values = {BitsOf(time), BitsOf(timeStep)};
        values.Write(stream);
        return true;
    }

    bool TimeSync::Deserialize(RakNet::BitStream& stream)
    {
        FieldReader reader(stream);
        AnimationComponent values;
        values.Read(reader);
        time = FloatOf(values.values[0]);
        timeStep = FloatOf(values.values[1]);
        // False when the message was shorter than the two words.
        return !reader.Exhausted();
    }
}
