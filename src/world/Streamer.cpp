#include "world/Streamer.h"

#include "world/Grid.h"

namespace vesk
{
    Streamer::Streamer(Server* server) : m_server(server), m_grid(std::make_shared<Grid>(*this)) {}

    Streamer::~Streamer() = default;
}
