#pragma once

#include "shared/Vector.h"

#include "BitStream.h"

#include <Eigen/Geometry>

#include <cstdint>
#include <string>
#include <type_traits>

namespace vesk::packets
{
    // Reads fields from a message that may be cut short or hostile. The first
    // field that does not fit in what is left ends the message: it and every
    // later field read as cleared (0, false), and nothing past the end of the
    // data is ever touched.
    class FieldReader
    {
    public:
        explicit FieldReader(RakNet::BitStream& stream);

        // Integers and floats, most significant byte first.
        template <class T>
        T Read()
        {
            static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>);
            T value{};
            if (exhausted_ || !stream_.Read(value))
            {
                Exhaust();
                return T{};
            }
            return value;
        }

        // One bit; past the end it counts as 0.
        bool ReadBit();

        // Skips to the next byte boundary of the stream.
        void AlignToByte();

        // Aligns, then copies count bytes; false (and nothing copied) when
        // fewer are left.
        bool ReadAlignedBytes(std::uint8_t* out, std::size_t count);

        // Aligns, then steps over count bytes; false when fewer are left.
        bool SkipAlignedBytes(std::uint64_t count);

        // A text in the network library's string compression (Huffman code,
        // language 0), of which at most maxChars bytes are kept.
        std::string ReadCompressedString(std::size_t maxChars);
        // The same, whole: each byte takes at least one bit, so the text can
        // be no longer than the bits left.
        std::string ReadCompressedString();

        // A text: u16 length, padding to the next byte boundary, the bytes.
        std::string ReadText();

        // True once a field did not fit.
        bool Exhausted() const { return exhausted_; }

    private:
        void Exhaust();

        RakNet::BitStream& stream_;
        bool exhausted_ = false;
    };

    // Writes the first maxChars bytes of the text (up to a NUL byte, which the
    // form cannot carry) in the network library's string compression.
    void WriteCompressedString(RakNet::BitStream& stream, const std::string& text, std::size_t maxChars);
    // The same, whole up to its first NUL byte.
    void WriteCompressedString(RakNet::BitStream& stream, const std::string& text);

    // A text: u16 length of the text up to its first NUL (taken modulo
    // 65536), padding to the next byte boundary (also for an empty text), then
    // that many bytes.
    void WriteText(RakNet::BitStream& stream, const std::string& text);

    // A float in -1..1 as a u16: out-of-range values are clamped (NaN counts as
    // 0 so that no caller can feed the conversion a value it cannot hold).
    void WriteFraction(RakNet::BitStream& stream, float value);
    float ReadFraction(FieldReader& reader);

    // The compressed vector: f32 length, then the direction as three fractions
    // unless the length is (nearly) zero.
    void WriteCompressedVector(RakNet::BitStream& stream, const Vector3& vector);
    Vector3 ReadCompressedVector(FieldReader& reader);

    // The normalised quaternion: sign bits of w, x, y, z; then |x|, |y|, |z|
    // as u16 fractions of 65535. The reader rebuilds w from the other three.
    void WriteNormalisedQuaternion(RakNet::BitStream& stream, const Eigen::Quaternionf& angle);
    Eigen::Quaternionf ReadNormalisedQuaternion(FieldReader& reader);
}
