#include "scripting/LuaValueCopy.h"

#include "api/Transforms.h"
#include "core/Server.h"
#include "scripting/Binding.h"
#include "scripting/EntityHandles.h"
#include "scripting/EventManager.h"
#include "scripting/Module.h"
#include "shared/Colour.h"
#include "shared/EulerRotation.h"
#include "shared/SteamID.h"
#include "shared/Timer.h"
#include "shared/Vector.h"
#include "world/Checkpoint.h"
#include "world/Player.h"
#include "world/StaticObject.h"
#include "world/Vehicle.h"
#include "world/World.h"
#include "world/WorldManager.h"

#include <lua.hpp>
#include <luabind/object.hpp>

#include <optional>
#include <stdexcept>

namespace vesk::lua
{
    namespace
    {
        constexpr int kMaxDepth = 9;
        // Shared sub-tables are copied once per reference: a table that
        // repeats its sub-tables at every level would otherwise cost about
        // 10^16 copies within the depth limit.
        constexpr size_t kMaxEntries = 1000000;

        template <typename T>
        bool PushIfA(const luabind::object& value, lua_State* to)
        {
            const auto copy = luabind::object_cast_nothrow<T>(value);
            if (!copy)
                return false;
            luabind::object(to, *copy).push(to);
            return true;
        }

        const char* const nullUserdata = "Attempted to marshal null userdata - check object existence!";

        // A handle of T: the object it names, null when that is gone.
        template <typename T>
        std::optional<T*> HandleOf(const luabind::object& value)
        {
            const auto pointer = luabind::object_cast_nothrow<T*>(value);
            if (pointer && !*pointer)
                throw std::runtime_error(nullUserdata);
            return pointer ? std::optional<T*>(*pointer) : std::nullopt;
        }

        // Entities cross as new weak handles to the same object.
        template <typename T>
        bool PushEntityIfA(const luabind::object& value, lua_State* to)
        {
            const auto entity = HandleOf<T>(value);
            if (!entity)
                return false;
            PushWeakEntity(to, static_cast<entities::StreamableObject*>(*entity)->shared_from_this());
            return true;
        }

        // A world is found again through the server of the module it comes
        // from.
        bool PushWorldIfA(const luabind::object& value, lua_State* from, lua_State* to)
        {
            const auto world = HandleOf<World>(value);
            if (!world)
                return false;
            std::shared_ptr<World> shared;
            Server* server = GetModuleFromState(from)->GetServer();
            if (auto worlds = server ? server->GetWorldManager() : nullptr)
                shared = worlds->GetById((*world)->GetId());
            PushWeakWorld(to, shared);
            return true;
        }

        // Entities first, then value classes in a fixed order; a copied Timer
        // keeps its start time.
        void PushObject(lua_State* from, int index, lua_State* to)
        {
            const luabind::object value(luabind::from_stack(from, index));
            if (PushEntityIfA<entities::Vehicle>(value, to) || PushEntityIfA<entities::Player>(value, to) ||
                PushEntityIfA<entities::Checkpoint>(value, to) || PushEntityIfA<entities::StaticObject>(value, to) ||
                PushWorldIfA(value, from, to))
                return;
            // A subscription copies as nil, but one that is gone is refused.
            if (HandleOf<exported::Event>(value))
            {
                lua_pushnil(to);
                return;
            }
            if (PushIfA<Vector3>(value, to) || PushIfA<Vector2>(value, to) || PushIfA<EulerRotation>(value, to) ||
                PushIfA<Colour>(value, to) || PushIfA<Transform2>(value, to) || PushIfA<Transform3>(value, to) ||
                PushIfA<SteamID>(value, to) || PushIfA<Timer>(value, to))
                return;
            lua_pushnil(to);
        }

        // Every byte, zero bytes included.
        void PushString(lua_State* from, int index, lua_State* to)
        {
            size_t length = 0;
            const char* text = lua_tolstring(from, index, &length);
            lua_pushlstring(to, text, length);
        }

        void Copy(lua_State* from, int index, lua_State* to, int depth, size_t& budget);

        void CopyTable(lua_State* from, int index, lua_State* to, int depth, size_t& budget)
        {
            if (depth + 1 > kMaxDepth)
                throw std::runtime_error("Failed to marshal table: Exceeded maximum recursion depth");
            // Absolute indices throughout: from and to may be one state.
            lua_newtable(to);
            const int table = lua_gettop(to);
            lua_pushnil(from);
            while (lua_next(from, index))
            {
                if (budget == 0)
                    throw std::runtime_error("Failed to marshal table: Exceeded maximum number of entries");
                --budget;
                const int value = lua_gettop(from);
                const int key = value - 1;
                switch (lua_type(from, key))
                {
                case LUA_TNUMBER:
                    lua_pushinteger(to, lua_tointeger(from, key));
                    break;
                case LUA_TSTRING:
                    PushString(from, key, to);
                    break;
                default:
                    throw ConversionError("string");
                }
                Copy(from, value, to, depth + 1, budget);
                lua_rawset(to, table);
                lua_settop(from, key);
            }
        }

        void Copy(lua_State* from, int index, lua_State* to, int depth, size_t& budget)
        {
            // Each table level holds a key and a value in from and the new
            // table, a key and a value in to: nested tables outgrow the slots
            // a C function may use unasked.
            if (!lua_checkstack(from, 3) || !lua_checkstack(to, 3))
                throw std::runtime_error("Failed to marshal value: out of stack space");
            switch (lua_type(from, index))
            {
            case LUA_TBOOLEAN:
                lua_pushboolean(to, lua_toboolean(from, index));
                break;
            case LUA_TNUMBER:
                lua_pushnumber(to, lua_tonumber(from, index));
                break;
            case LUA_TSTRING:
                PushString(from, index, to);
                break;
            case LUA_TTABLE:
                CopyTable(from, index, to, depth, budget);
                break;
            case LUA_TUSERDATA:
                PushObject(from, index, to);
                break;
            default:
                lua_pushnil(to);
                break;
            }
        }
    }

    void CopyLuaValue(lua_State* from, int index, lua_State* to, int depth)
    {
        index = lua_absindex(from, index);
        const int fromTop = lua_gettop(from);
        const int toTop = lua_gettop(to);
        try
        {
            size_t budget = kMaxEntries;
            Copy(from, index, to, depth, budget);
        }
        catch (...)
        {
            lua_settop(from, fromTop);
            lua_settop(to, toTop);
            throw;
        }
    }
}
