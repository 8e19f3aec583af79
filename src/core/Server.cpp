/*
 * Builds the server in its constructor: Start opens server.db, loads the configuration, lets the
 * command line override it, then creates every manager and loads the scripts, firing ServerStart
 * last. Any exception out of Start is logged and leaves running false, while a stop request
 * between steps ends Start early with running still true and m_stoppedDuringStart set. Tick makes
 * one fixed pass over the managers between the PreTick and PostTick script events. The destructor
 * shuts the scripts down before releasing the managers in a set order.
 */
#include "core/Server.h"

#include "api/LuaServer.h"
#include "core/ConfigManager.h"
#include "core/Console.h"
#include "core/ConsoleCommands.h"
#include "core/DatabaseSettings.h"
#include "core/GS4QueryServer.h"
#include "core/Logging.h"
#include "core/Process.h"
#include "net/NetGame.h"
#include "scripting/EventIds.h"
#include "scripting/ScriptManager.h"
#include "shared/Database.h"
#include "shared/Timer.h"
#include "world/CheckpointManager.h"
#include "world/PlayerManager.h"
#include "world/StaticObjectManager.h"
#include "world/VehicleManager.h"
#include "world/Streamer.h"
#include "world/WorldManager.h"

#include <boost/filesystem/operations.hpp>
#include <boost/program_options.hpp>

#include <exception>

namespace po = boost::program_options;

namespace vesk
{
    namespace
    {
        // Decimal digits only, at most Max: the stock readers wrap a leading
        // minus sign around (-1 would become the largest value).
        template <typename T, uint64_t Max>
        struct UnsignedOption
        {
            T value;
        };

        // Found by Boost.Program_options through argument-dependent lookup for UnsignedOption
        // values; a repeated option is rejected by check_first_occurrence, and an empty text or
        // any non-digit throws invalid_option_value.
        template <typename T, uint64_t Max>
        void validate(boost::any& out, const std::vector<std::string>& values, UnsignedOption<T, Max>*, int)
        {
            po::validators::check_first_occurrence(out);
            const std::string& text = po::validators::get_single_string(values);
            uint64_t value = 0;
            // Text longer than 20 digits is rejected before scanning; leading zeros count toward
            // that length.
            bool valid = !text.empty() && text.size() <= 20;
            for (const char c : text)
            {
                // Rejects the digit when value * 10 + digit would exceed Max, tested without
                // overflow: with Max 65535, 6553 then '5' passes as (65535 - 5) / 10 = 6553, but
                // 6553 then '6' fails as (65535 - 6) / 10 = 6552.
                if (c < '0' || c > '9' || value > (Max - static_cast<uint64_t>(c - '0')) / 10)
                {
                    valid = false;
                    break;
                }
                value = value * 10 + static_cast<uint64_t>(c - '0');
            }
            if (!valid)
                throw po::invalid_option_value(text);
            out = UnsignedOption<T, Max>{static_cast<T>(value)};
        }

        using PlayerCountOption = UnsignedOption<uint32_t, 0xFFFFFFFFu>;
        using PortOption = UnsignedOption<uint16_t, 0xFFFFu>;
    }

    Server::Server(int argc, char** argv)
    {
        running = true;
        // The working directory at construction is the base for server.db.
        m_basePath = boost::filesystem::current_path().wstring();
        try
        {
            // running is already true, so a start that ends early on request still reads as
            // running; only an exception clears it.
            Start(argc, argv);
        }
        catch (const std::exception& e)
        {
            // The exception stops here, so the caller learns of the failure only from running.
            VLOG(error) << "Unhandled exception during server startup: " << e.what();
            running = false;
        }
    }

    void Server::Start(int argc, char** argv)
    {
        const boost::filesystem::path base(m_basePath);
        m_database = std::make_shared<sqlite3pp::database>((base / "server.db").string());
        m_database->SetWarningLog([](const std::string& line) { VLOG(warning) << line; });

        m_config = std::make_shared<ConfigManager>(this);
        m_config->CreateState();
        m_config->RegisterApi();
        m_config->Load();
        // Checked only after config.lua loads and after the scripts load, so a request made during
        // either takes effect once that step returns.
        if (StopAtRequest())
            return;

        // Command-line values are written into the loaded configuration, so they win over
        // config.lua, and ApplyDatabaseSettings and every manager created below see them.
        ApplyCommandLine(argc, argv);
        ApplyDatabaseSettings(*m_config, *m_database);
        IKnowWhatImDoing = m_config->GetValue<bool>("Server", "IKnowWhatImDoing", false, false);

        m_netGame = std::make_shared<NetGame>(this);
        m_players = std::make_shared<PlayerManager>(this);
        m_vehicles = std::make_shared<VehicleManager>(this);
        m_checkpoints = std::make_shared<CheckpointManager>(this);
        m_staticObjects = std::make_shared<StaticObjectManager>(this);
        m_worlds = std::make_shared<WorldManager>(this);
        m_streamer = std::make_shared<Streamer>(this);
        m_scripts = std::make_shared<ScriptManager>(this);
        m_luaServer = std::make_shared<LuaServer>(this);
        m_console = std::make_shared<Console>(this);
        m_queryServer = std::make_shared<GS4QueryServer>(this);

        RegisterConsoleCommands(*m_console);
        RegisterEchoCommand(*m_console);

        // A stop request during LoadAll skips ServerStart and leaves m_startTime at 0.
        m_scripts->LoadAll();
        if (StopAtRequest())
            return;
        m_scripts->FireEvent(events::ServerStart);
        m_startTime = Timer::Now();
    }

    bool Server::StopAtRequest()
    {
        if (!StopRequested())
            return false;
        VLOG(info) << "Stopping: asked to stop while starting";
        m_stoppedDuringStart = true;
        return true;
    }

    void Server::ApplyCommandLine(int argc, char** argv)
    {
        po::options_description description("Allowed options", 80, 40);
        description.add_options()
            ("maxplayers", po::value<PlayerCountOption>(), "Max players")
            ("bindip", po::value<std::string>(), "Server bind IP")
            ("bindport", po::value<PortOption>(), "Server bind port");

        po::variables_map options;
        // Unknown arguments are ignored; a malformed known one throws, which the constructor turns
        // into running false.
        po::store(po::command_line_parser(argc, argv).options(description).allow_unregistered().run(), options);
        po::notify(options);

        if (options.count("maxplayers"))
            m_config->SetValue<uint32_t>("Server", "MaxPlayers", options["maxplayers"].as<PlayerCountOption>().value);
        if (options.count("bindip"))
            m_config->SetValue<std::string>("Server", "BindIP", options["bindip"].as<std::string>());
        if (options.count("bindport"))
            m_config->SetValue<uint16_t>("Server", "BindPort", options["bindport"].as<PortOption>().value);
    }

    Server::~Server()
    {
        // Scripts see their unload, and their states close, while everything
        // else still exists.
        if (m_scripts)
            m_scripts->Shutdown();
        // Worlds go before the entity managers; the rest in reverse order of
        // declaration, the configuration last.
        m_worlds.reset();
        m_queryServer.reset();
        m_database.reset();
        m_luaServer.reset();
        m_scripts.reset();
        m_streamer.reset();
        m_console.reset();
        m_staticObjects.reset();
        m_checkpoints.reset();
        m_vehicles.reset();
        m_players.reset();
        // The network game says it when it goes; a start that stopped before
        // it was built says it here.
        if (m_netGame)
            m_netGame.reset();
        else if (m_stoppedDuringStart)
            VLOG(info) << "Server shutdown";
        // Reset last, so the configuration still exists while every other member is destroyed.
        m_config.reset();
    }

    // Each pass runs PreTick, network, worlds, players, vehicles, streaming, scripts, query
    // server, then PostTick; only the network game's answer sets the sleep. Every manager is
    // called unchecked, so Tick needs a Start that ran to its end.
    uint32_t Server::Tick()
    {
        m_scripts->FireEvent(events::PreTick);
        const uint32_t sleep = m_netGame->Tick();
        m_worlds->Tick();
        m_players->Tick();
        m_vehicles->Tick();
        m_streamer->Update();
        m_scripts->Tick();
        m_queryServer->Tick();
        m_scripts->FireEvent(events::PostTick);
        return sleep;
    }
}
