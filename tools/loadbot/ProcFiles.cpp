/*
 * Reads figures about a process and a UDP port from the Linux /proc text files, parsing each with
 * standard streams. Each call opens its file afresh, so every result is a snapshot of that moment;
 * a file that cannot be read gives zeros or an empty optional.
 */
#include "loadbot/ProcFiles.h"

#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace vesk::loadbot
{
    ProcStatus ReadProcStatus(pid_t pid)
    {
        ProcStatus status;
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string key;
        // Reads the key word of each line; its value is the next word on the same line.
        while (in >> key)
        {
            if (key == "VmRSS:")
                in >> status.rssKb;
            else if (key == "Threads:")
                in >> status.threads;
            // Skips the rest of the line, such as the "kB" after the VmRSS value, so that the next
            // read starts at a key.
            in.ignore(4096, '\n');
        }
        // When the file cannot be opened the loop never runs and both fields stay 0.
        return status;
    }

    std::optional<double> ReadCpuSeconds(pid_t pid)
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(in, line))
            return std::nullopt;
        // The command name may hold blanks and parentheses: the fields go on
        // after the last ')'. utime and stime are fields 14 and 15, the 12th
        // and 13th after the name.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos)
            return std::nullopt;
        std::istringstream fields(line.substr(close + 1));
        std::string field;
        uint64_t utime = 0;
        uint64_t stime = 0;
        // Counting starts at 3 because the first word after ')' is field 3, the state; the loop
        // stops after field 15.
        for (int i = 3; i <= 15 && fields >> field; ++i)
        {
            if (i == 14)
                utime = std::stoull(field);
            else if (i == 15)
                stime = std::stoull(field);
        }
        // Fails when the line ended before field 15.
        if (!fields)
            return std::nullopt;
        // Clock ticks to seconds: e.g. utime 250 plus stime 50 at 100 ticks per second gives 3.0.
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    std::optional<UdpQueue> ReadUdpQueue(uint16_t port)
    {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when
        // retrnsmt uid timeout inode ref pointer drops
        std::ifstream in("/proc/net/udp");
        std::string line;
        // Drops the header line.
        std::getline(in, line);
        while (std::getline(in, line))
        {
            std::istringstream words(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode, ref, pointer;
            uint64_t drops = 0;
            if (!(words >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                    inode >> ref >> pointer >> drops))
                continue;
            const std::size_t colon = local.find(':');
            // The port is the hex part after the colon: e.g. 1E61 is port 7777.
            if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port)
                continue;
            UdpQueue queue;
            // tx_queue:rx_queue are hex; the part after the colon is the receive queue in bytes.
            queue.rxQueueBytes = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
            queue.drops = drops;
            // The first socket on the port wins.
            return queue;
        }
        return std::nullopt;
    }
}
