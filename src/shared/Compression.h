#pragma once

#include <stdexcept>
#include <string>

namespace vesk
{
    class compression_error : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    // zlib stream (header and Adler-32 trailer) at level 9. Throws
    // compression_error, also for an empty input.
    std::string CompressString(const std::string& input);
}
