#include "core/ConfigManager.h"
#include "core/Server.h"
#include "shared/Database.h"
#include "support/InProcessServer.h"
#include "support/LogCapture.h"
#include "support/LuaHarness.h"
#include "scripting/Module.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

using testing::HasSubstr;

namespace
{
    // config.lua runs with the SQL classes on the server's own database, and
    // with UDPSocket registered but unable to make a socket without a module.
    TEST(StateWiring, ConfigurationUsesTheServersDatabase)
    {
        vesk::test::InProcessServer server(
            "SQL:Execute(\"CREATE TABLE kv(k, v); INSERT INTO kv VALUES('name', 'from the database')\")\n"
            "Server.Name = SQL:Query(\"SELECT v FROM kv WHERE k = 'name'\"):Execute()[1].v\n"
            "Server.Description = select(2, pcall(UDPSocket.Create))\n");
        auto& config = *server.GetServer().GetConfigManager();
        EXPECT_EQ(config.GetValue<std::string>("Server", "Name", "", ""), "from the database");
        EXPECT_THAT(config.GetValue<std::string>("Server", "Description", "", ""),
                    HasSubstr("Failed to get Lua module from state!"));
        EXPECT_TRUE(server.Dir().Exists("server.db"));
    }

    // A module's sockets run on the server's own I/O service, so their
    // handlers run in its ticks and their failures name the module and count
    // against it.
    TEST(StateWiring, ModulesShareTheDatabaseAndTickTheirSockets)
    {
        vesk::test::LuaHarness module("", "echo");
        EXPECT_EQ(module.Run("SQL:Execute('CREATE TABLE seen(v)') return SQL.__type"), "SQLDatabase");
        sqlite3pp::query tables(*module.GetServer().GetServer().GetDatabase(),
                                "SELECT name FROM sqlite_master WHERE name = 'seen'");
        EXPECT_EQ(tables.Step(), 100);

        const uint16_t port = vesk::test::FreeUdpPort();
        EXPECT_EQ(module.Run("s = UDPSocket.Create(" + std::to_string(port) + ")\n"
                             "s:Receive(function(t) got = t.text error('boom') end)"),
                  "");
        vesk::test::LogCapture log;
        boost::asio::io_context io;
        boost::asio::ip::udp::socket peer(io, boost::asio::ip::udp::v4());
        peer.send_to(boost::asio::buffer(std::string("ping")),
                     {boost::asio::ip::address_v4::loopback(), port});
        EXPECT_TRUE(module.GetServer().TickUntil([&] { return module.Run("return got") == "ping"; }));
        EXPECT_EQ(module.GetModule().GetErrorCount(), 1u);
        EXPECT_THAT(log.Text(), HasSubstr("Lua error in module echo when running UDP receive bound to port " +
                                          std::to_string(port) + ": \n"));
    }
}
