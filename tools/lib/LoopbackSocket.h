#pragma once

#include <cstdint>

namespace vesk::tools
{
    // A UDP socket bound to an ephemeral port on 127.0.0.1, with the extra
    // socket type flags (SOCK_NONBLOCK, say); its port is stored. Throws
    // std::runtime_error when it cannot be made.
    int BindLoopbackUdp(uint16_t& port, int typeFlags = 0);
}
