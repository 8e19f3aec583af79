#include "core/ConfigManager.h"
#include "core/Server.h"
#include "support/InProcessServer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace
{
    // config.lua runs with the SQL classes on the server's own database, and
    // with UDPSocket registered but unable to make a socket without a module.
    TEST(ConfigStateApi, ConfigurationUsesTheServersDatabase)
    {
        vesk::test::InProcessServer server(
            "SQL:Execute(\"CREATE TABLE kv(k, v); INSERT INTO kv VALUES('name', 'from the database')\")\n"
            "Server.Name = SQL:Query(\"SELECT v FROM kv WHERE k = 'name'\"):Execute()[1].v\n"
            "Server.Description = select(2, pcall(UDPSocket.Create))\n");
        auto& config = *server.GetServer().GetConfigManager();
        EXPECT_EQ(config.GetValue<std::string>("Server", "Name", "", ""), "from the database");
        EXPECT_THAT(config.GetValue<std::string>("Server", "Description", "", ""),
                    testing::HasSubstr("Failed to get Lua module from state!"));
        EXPECT_TRUE(server.Dir().Exists("server.db"));
    }
}
