/*
 * Makes a UDP socket on a loopback address: the address text is parsed first, then a close-on-exec
 * datagram socket is made with the caller's type flags, bound, and the port it got is read back.
 */
#include "lib/LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace vesk::tools
{
    int BindLoopbackUdp(uint16_t& port, int typeFlags, const std::string& address)
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1)
            throw std::runtime_error("not an address: " + address);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | typeFlags, 0);
        if (fd < 0)
            throw std::runtime_error("socket failed");
        socklen_t length = sizeof local;
        // getsockname gives the port actually bound, which differs from the one asked only when
        // that was 0.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        {
            ::close(fd);
            throw std::runtime_error("bind failed");
        }
        port = ntohs(local.sin_port);
        return fd;
    }
}
