#include "scripting/DatabaseCallback.h"

#include "core/Logging.h"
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
            return;
        }
        m_database = module->GetDatabase();
        if (!m_database)
            return;
        m_module = module->weak_from_this();
        m_database->EnterCallback(luabind::get_main_thread(L));
    }

    DatabaseCallback::~DatabaseCallback()
    {
        if (!m_database || !m_database->LeaveCallback(m_failed))
            return;
        // A module that is gone rolled back its transaction as it went.
        if (const auto module = m_module.lock())
            VLOG(warning) << "Rolled back the database transaction that module " << module->GetName()
                          << " left open in a call that failed";
    }
}
