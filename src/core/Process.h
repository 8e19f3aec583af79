#pragma once

#include <memory>

namespace vesk
{
    class Server;

    // The process's weak reference to the server, for code on other threads
    // (the network peer's receive hook) that must never keep it alive.
    extern std::weak_ptr<Server> g_server;

    // The whole life of the server process: preparation, the tick loop and the
    // shut-down. Returns the exit code.
    int RunProcess(int argc, char** argv);
}
