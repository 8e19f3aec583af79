/*
 * Implements the scope guard declared in the header: construction enters the call with the
 * module's shared database, and destruction leaves it, passing whether Succeeded was called.
 */
#include "scripting/DatabaseCallback.h"

#include "scripting/Module.h"
#include "shared/Database.h"

#include <luabind/get_main_thread.hpp>

#include <stdexcept>

namespace vesk::lua
{
    DatabaseCallback::DatabaseCallback(lua_State* L)
    {
        Module* module = nullptr;
        try
        {
            module = GetModuleFromState(L);
        }
        catch (const std::runtime_error&)
        {
            // A state without a module makes GetModuleFromState throw; m_database then stays
            // empty, so the destructor does nothing.
            return;
        }
        m_database = module->GetDatabase();
        if (!m_database)
            return;
        m_database->EnterCallback(luabind::get_main_thread(L));
    }

    DatabaseCallback::~DatabaseCallback()
    {
        // The database logs the rollback it makes.
        if (m_database)
            m_database->LeaveCallback(m_failed);
    }
}
