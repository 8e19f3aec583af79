#pragma once

#include <memory>

struct lua_State;

namespace sqlite3pp
{
    class database;
}

namespace vesk
{
    class Module;
}

namespace vesk::lua
{
    // One call from the server into a module's script (an event handler, a
    // file it runs, a UDP delivery), as the shared database sees it: when the
    // call fails and leaves open the transaction it began, that transaction
    // is rolled back as the call ends and the rollback is logged, for every
    // other module's statements go into it until it ends. A state without a module (the
    // configuration's) is not followed.
    class DatabaseCallback
    {
    public:
        explicit DatabaseCallback(lua_State* L);
        // Ends the call as failed unless Succeeded came first.
        ~DatabaseCallback();

        DatabaseCallback(const DatabaseCallback&) = delete;
        DatabaseCallback& operator=(const DatabaseCallback&) = delete;

        void Succeeded() { m_failed = false; }

    private:
        std::shared_ptr<sqlite3pp::database> m_database;
        bool m_failed = true;
    };
}
