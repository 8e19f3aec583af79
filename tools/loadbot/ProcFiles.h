#pragma once

#include <cstdint>
#include <optional>

#include <sys/types.h>

// What /proc tells about a process and a UDP port, read from outside.
namespace vesk::loadbot
{
    struct ProcStatus
    {
        uint64_t rssKb = 0;
        uint64_t threads = 0;
    };
    // Zeros when the process is gone.
    ProcStatus ReadProcStatus(pid_t pid);

    // User plus system CPU time of the whole process, in seconds; empty when
    // the process is gone.
    std::optional<double> ReadCpuSeconds(pid_t pid);

    // The receive queue of the IPv4 UDP socket bound to the port, and the
    // datagrams the kernel dropped on it because the queue was full.
    struct UdpQueue
    {
        uint64_t rxQueueBytes = 0;
        uint64_t drops = 0;
    };
    std::optional<UdpQueue> ReadUdpQueue(uint16_t port);
}
