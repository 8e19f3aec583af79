#pragma once

#include <cstddef>

namespace vesk::util
{
    // Writes the bytes to a file descriptor, again after a short write or an
    // interruption. Returns how many were written: fewer than asked means the
    // write failed, with errno saying why (EIO where the system wrote
    // nothing without a reason). Safe in a signal handler.
    size_t WriteAll(int fd, const char* data, size_t size);
}
