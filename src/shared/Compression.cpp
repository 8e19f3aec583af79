/*
 * Compresses a whole string in one deflate pass at the best level, collecting the output in 32 KiB
 * chunks until zlib reports the end of the stream.
 */
#include "shared/Compression.h"

#include <limits>

#include <zlib.h>

namespace vesk
{
    std::string CompressString(const std::string& input)
    {
        if (input.empty())
            throw compression_error("Attempted to compress zero sized buffer");
        // zlib counts input in 32 bits; a longer text would be cut off silently.
        if (input.size() > std::numeric_limits<uInt>::max())
            throw compression_error("Failed to compress: input too large");

        z_stream stream{};
        if (deflateInit(&stream, Z_BEST_COMPRESSION) != Z_OK)
            throw compression_error("deflateInit failed.");

        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        stream.avail_in = static_cast<uInt>(input.size());

        std::string output;
        char buffer[32768];
        int result;
        // All input is given at once with Z_FINISH, so deflate returns Z_OK while output remains
        // that did not fit the buffer. It returns Z_STREAM_END once done, and any other result
        // ends the loop as a failure.
        do
        {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof(buffer);
            result = deflate(&stream, Z_FINISH);
            output.append(buffer, sizeof(buffer) - stream.avail_out);
        } while (result == Z_OK);

        // The message is read before deflateEnd releases the stream, so the stream is ended on
        // failure too.
        const std::string message = stream.msg ? stream.msg : "";
        deflateEnd(&stream);

        if (result != Z_STREAM_END)
            throw compression_error("Failed to compress: " + message);
        return output;
    }
}
