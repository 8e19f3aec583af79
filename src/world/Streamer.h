#pragma once

#include <memory>

namespace vesk
{
    class Grid;
    class Server;

    // Decides which entities each player receives; owns the grid that all
    // worlds share.
    class Streamer
    {
    public:
        explicit Streamer(Server* server);
        ~Streamer();

        Streamer(const Streamer&) = delete;
        Streamer& operator=(const Streamer&) = delete;

        Server* GetServer() const { return m_server; }
        std::shared_ptr<Grid> GetGrid() const { return m_grid; }

    private:
        Server* m_server;
        std::shared_ptr<Grid> m_grid;
    };
}
