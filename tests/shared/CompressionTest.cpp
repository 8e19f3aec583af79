/*
 * Checks that CompressString produces a standard zlib stream at level nine. The output is
 * decompressed with zlib's own uncompress and compared with the input. The tests cover a one-byte
 * input, outputs that span several 32 KiB buffers, and the exception thrown for empty input.
 */
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include "shared/Compression.h"

namespace
{
    // The output buffer has 16 spare bytes. If decompression yields more than expected, uncompress
    // still reports Z_OK and the comparison fails, instead of a bare buffer error. The string is
    // then cut to the size actually written.
    std::string Inflate(const std::string& compressed, size_t expectedSize)
    {
        std::string out(expectedSize + 16, '\0');
        uLongf outSize = out.size();
        const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &outSize,
                                  reinterpret_cast<const Bytef*>(compressed.data()), compressed.size());
        EXPECT_EQ(rc, Z_OK);
        out.resize(outSize);
        return out;
    }

    TEST(CompressString, OneByteIsAZlibStreamAtLevelNine)
    {
        const std::string compressed = vesk::CompressString("x");
        ASSERT_GE(compressed.size(), 6u);
        // Header: deflate with a 32 KiB window, then the level-9 flags.
        EXPECT_EQ(uint8_t(compressed[0]), 0x78);
        EXPECT_EQ(uint8_t(compressed[1]), 0xDA);
        // Trailer: Adler-32 of "x" (a = 1 + 0x78, b = a), big-endian.
        const std::string trailer = compressed.substr(compressed.size() - 4);
        EXPECT_EQ(trailer, std::string("\x00\x79\x00\x79", 4));
        EXPECT_EQ(Inflate(compressed, 1), "x");
    }

    TEST(CompressString, OutputLargerThanOneBufferIsComplete)
    {
        // Random bytes barely compress, so the output spans several 32 KiB buffers.
        std::mt19937 random(7);
        std::string input(100000, '\0');
        for (char& c : input)
            c = static_cast<char>(random());
        const std::string compressed = vesk::CompressString(input);
        // Incompressible input of 100000 bytes must give more than three 32 KiB buffers of output.
        // This checks that every buffer is kept, not just the last.
        EXPECT_GT(compressed.size(), 3 * 32768u);
        EXPECT_EQ(Inflate(compressed, input.size()), input);

        const std::string text(200000, 'a');
        // Highly repetitive text of 200000 bytes must also round-trip exactly.
        EXPECT_EQ(Inflate(vesk::CompressString(text), text.size()), text);
    }

    TEST(CompressString, EmptyInputIsAnError)
    {
        try
        {
            // An empty input must throw compression_error with the exact message below.
            vesk::CompressString("");
            FAIL() << "no exception";
        }
        catch (const vesk::compression_error& e)
        {
            EXPECT_STREQ(e.what(), "Attempted to compress zero sized buffer");
        }
    }
}
