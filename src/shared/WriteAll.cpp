/*
 * Calls write repeatedly until every byte is out, retrying on EINTR and stopping at the first
 * error.
 */
#include "shared/WriteAll.h"

#include <cerrno>

#include <unistd.h>

namespace vesk::util
{
    size_t WriteAll(int fd, const char* data, size_t size)
    {
        size_t written = 0;
        while (written < size)
        {
            const ssize_t n = ::write(fd, data + written, size - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                // A zero return sets no errno, so EIO gives the caller a reason.
                if (n == 0)
                    errno = EIO;
                break;
            }
            written += static_cast<size_t>(n);
        }
        return written;
    }
}
