#pragma once

#include <cstdint>
#include <string>

namespace vesk::tools
{
    // A UDP socket bound on a loopback address (load bots take addresses of
    // their own in 127.0.0.0/8) to the port given, or to an ephemeral one when
    // it is 0, with the extra socket type flags (SOCK_NONBLOCK, say); its port
    // is stored. Throws std::runtime_error when it cannot be made.
    int BindLoopbackUdp(uint16_t& port, int typeFlags = 0, const std::string& address = "127.0.0.1");
}
