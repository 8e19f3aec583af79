#pragma once

#include <functional>
#include <memory>

namespace vesk
{
    class Server;

    // The process's weak reference to the server, for code on other threads
    // (the network peer's receive hook) that must never keep it alive. Main
    // writes it while the receive thread reads it, so both go through a lock.
    void PublishServer(const std::weak_ptr<Server>& server);
    // The server while it is published, else null.
    std::shared_ptr<Server> LockPublishedServer();

    // Whether an interrupt, hang-up or terminate asked the process to stop.
    // Start-up asks between its steps: a stop asked for while config.lua or
    // a module loads takes effect once that load ends.
    bool StopRequested();

    // Seams for test builds of the server binary; the server itself has none.
    struct ProcessHooks
    {
        // Runs after each tick, inside the loop's handling of exceptions.
        std::function<void()> afterTick;
        // Runs on the console's thread after each console line.
        std::function<void()> afterLine;
    };

    // The whole life of the server process: preparation, the tick loop and the
    // shut-down. Returns the exit code.
    int RunProcess(int argc, char** argv, const ProcessHooks& hooks = {});
}
