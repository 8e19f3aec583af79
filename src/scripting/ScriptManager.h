#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace RakNet
{
    class BitStream;
}

namespace vesk
{
    class Module;
    class Server;
    class World;

    namespace entities
    {
        class Player;
        class StreamableObject;
    }

    // One argument of an event, made into a script value in each module's own
    // state: nil, a boolean, a number, a string, an entity or a world.
    using EventValue = std::variant<std::monostate, bool, double, std::string,
        std::weak_ptr<entities::StreamableObject>, std::weak_ptr<World>>;

    // The argument table of an event, entries in the order they are set.
    using EventArguments = std::vector<std::pair<std::string, EventValue>>;

    // Module names compared byte by byte with A to Z folded to lower case:
    // Admin, admin and ADMIN are one key, and _util sorts before alpha.
    struct ModuleNameLess
    {
        bool operator()(const std::string& a, const std::string& b) const;
    };

    using ModuleMap = std::map<std::string, std::shared_ptr<Module>, ModuleNameLess>;

    // Owns the script modules and fires the server's events into them.
    class ScriptManager
    {
    public:
        explicit ScriptManager(Server* server);
        virtual ~ScriptManager();

        ScriptManager(const ScriptManager&) = delete;
        ScriptManager& operator=(const ScriptManager&) = delete;

        // The folders under scripts that are modules, in directory order.
        std::vector<std::string> ListModuleFolders() const;

        void LoadAll();
        // Never throws: failures are logged. A module whose load fails after
        // its scripts began to run is unloaded at once.
        void Load(const std::string& name);
        // False when no module of that name is loaded.
        bool Unload(const std::string& name);
        void UnloadAll();
        // For the server's teardown, when no script runs: unloads every
        // module and lets go of those kept for a script call, so that every
        // module state has closed before anything its globals reach goes.
        void Shutdown();
        void Reload(const std::string& name);
        void ReloadAll();
        // Fires ModulesLoad unless suppressed, then tells the player (or
        // everyone) that the set of modules is complete.
        void OnModulesChanged(bool suppressEvent, const std::shared_ptr<entities::Player>& player = nullptr);

        // Sends the newcomer every module's client scripts, then the
        // modules-ready call.
        void SendClientScripts(const std::shared_ptr<entities::Player>& player);

        // Ignores letter case.
        std::shared_ptr<Module> Find(const std::string& name) const;
        // A copy: walks over it survive modules being loaded and unloaded.
        ModuleMap GetModules() const { return m_modules; }

        // Keeps the module, and so its state, until the next Tick: for a
        // script call that may have unloaded its own module and still runs
        // in that state.
        void KeepUntilTick(std::shared_ptr<Module> module);

        // Lets each module's error count decay and unloads a module that
        // reached the limit.
        void Tick();

        // Fires into every module; true when no handler returned false. With
        // no module loaded nothing can refuse, so it is true.
        virtual bool FireEvent(uint32_t eventId, const EventArguments& arguments = {});

        // The common shape: one entity under the given key ("player", "entity").
        bool FireEvent(uint32_t eventId, const std::string& key, const std::shared_ptr<entities::StreamableObject>& entity);

        // A client script's message to the named module (found ignoring
        // case): the value is read into that module's state only, and its
        // Network subscriptions to the message id run with the value and the
        // sender. Nothing happens for a module that is not loaded, and the
        // value is dropped without a sender. False when the value could not
        // be built: the caller logs it.
        virtual bool DeliverClientMessage(const std::string& moduleName, uint32_t messageId, RakNet::BitStream& value,
            const std::shared_ptr<entities::Player>& sender);
        // ClientModuleLoad, {player}, into the named module alone.
        virtual void FireClientModuleLoad(const std::string& moduleName, const std::shared_ptr<entities::Player>& player);
        // Offers a console command that no built-in handles to every module's
        // Console subscriptions: the table holds the arguments under 1 to
        // n-1, text and command.
        void OfferConsoleCommand(const std::string& text, const std::vector<std::string>& words);

    private:
        Server* m_server;
        ModuleMap m_modules;
        std::vector<std::shared_ptr<Module>> m_kept;
        uint32_t m_maxErrorCount = 5;
        uint32_t m_errorDecrementTime = 500;
    };
}
