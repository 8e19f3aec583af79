#include "scripting/LuaValueCopy.h"

#include "api/Transforms.h"
#include "core/Server.h"
#include "scripting/Binding.h"
#include "scripting/EntityHandles.h"
#include "scripting/EventManager.h"
#include "scripting/InstanceOf.h"
#include "scripting/Module.h"
#include "scripting/Protected.h"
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

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::lua
{
    namespace copied
    {
        struct Entry;
        using Table = std::vector<Entry>;
        using Key = std::variant<lua_Integer, std::string>;
        // Entities and worlds as references: one removed before the value
        // is built arrives as nil.
        using Object = std::variant<std::weak_ptr<entities::StreamableObject>, std::weak_ptr<World>, Vector3,
                                    Vector2, EulerRotation, Colour, Transform2, Transform3, SteamID, Timer>;
    }

    struct CopiedValue::Node
    {
        std::variant<std::monostate, bool, lua_Number, std::string, copied::Table, copied::Object> value;
    };

    namespace copied
    {
        struct Entry
        {
            Key key;
            CopiedValue::Node value;
        };
    }

    CopiedValue::CopiedValue() : m_root(std::make_unique<Node>()) {}
    CopiedValue::CopiedValue(std::unique_ptr<Node> root) : m_root(std::move(root)) {}
    CopiedValue::~CopiedValue() = default;
    CopiedValue::CopiedValue(CopiedValue&&) noexcept = default;
    CopiedValue& CopiedValue::operator=(CopiedValue&&) noexcept = default;

    namespace
    {
        using copied::Object;
        using Node = CopiedValue::Node;

        constexpr int kMaxDepth = 9;
        // Shared sub-tables are copied once per reference: a table that
        // repeats its sub-tables at every level would otherwise cost about
        // 10^16 copies within the depth limit.
        constexpr size_t kMaxEntries = 1000000;
        // What one copy may cost: every string's bytes, keys included and a
        // string counted at each place it is referred to (each place becomes
        // a string of its own in every state the value is built in), and
        // kEntryCost for each table entry, about a table slot in the state
        // it is built in. A table of a few hundred references to one string
        // of some megabytes would otherwise cost gigabytes in every
        // receiving module. Far above what a mode hands between modules:
        // twelve times the largest script message a client may be sent, and
        // a million entries of 30-byte strings fit.
        constexpr size_t kMaxBytes = size_t(64) << 20;
        constexpr size_t kEntryCost = 32;

        const char* const nullUserdata = "Attempted to marshal null userdata - check object existence!";

        template <typename T>
        std::optional<T*> HandleOf(const luabind::detail::object_rep& object)
        {
            const auto pointer = InstanceOf<T>(object, true);
            if (pointer && !*pointer)
                throw std::runtime_error(nullUserdata);
            return pointer;
        }

        // Reads one state; writes only C++ memory.
        class Taker
        {
        public:
            explicit Taker(lua_State* L) : m_state(L) {}

            void Value(int index, Node& node, int depth)
            {
                // A table level holds a key and a value, and the class test
                // two more.
                if (!lua_checkstack(m_state, 4))
                    throw std::runtime_error("Failed to marshal value: out of stack space");
                switch (lua_type(m_state, index))
                {
                case LUA_TBOOLEAN:
                    node.value = lua_toboolean(m_state, index) != 0;
                    break;
                case LUA_TNUMBER:
                    node.value = lua_tonumber(m_state, index);
                    break;
                case LUA_TSTRING:
                    node.value = Text(index);
                    break;
                case LUA_TTABLE:
                    Table(index, node, depth);
                    break;
                case LUA_TUSERDATA:
                    TakeObject(index, node);
                    break;
                default:
                    break;
                }
            }

        private:
            // Every byte, zero bytes included. Only ever called for strings:
            // converting a number would change the key under lua_next.
            std::string Text(int index)
            {
                size_t length = 0;
                const char* text = lua_tolstring(m_state, index, &length);
                Spend(length);
                return std::string(text, length);
            }

            // Before the bytes are taken: past the bound nothing more is
            // copied.
            void Spend(size_t bytes)
            {
                if (bytes > m_bytes)
                    throw std::runtime_error("Failed to marshal value: Exceeded maximum size");
                m_bytes -= bytes;
            }

            void Table(int index, Node& node, int depth)
            {
                if (depth + 1 > kMaxDepth)
                    throw std::runtime_error("Failed to marshal table: Exceeded maximum recursion depth");
                auto& table = node.value.emplace<copied::Table>();
                lua_pushnil(m_state);
                while (lua_next(m_state, index))
                {
                    if (m_budget == 0)
                        throw std::runtime_error("Failed to marshal table: Exceeded maximum number of entries");
                    --m_budget;
                    Spend(kEntryCost);
                    const int value = lua_gettop(m_state);
                    const int key = value - 1;
                    copied::Entry& entry = table.emplace_back();
                    switch (lua_type(m_state, key))
                    {
                    case LUA_TNUMBER:
                        entry.key = lua_tointeger(m_state, key);
                        break;
                    case LUA_TSTRING:
                        entry.key = Text(key);
                        break;
                    default:
                        throw ConversionError("string");
                    }
                    Value(value, entry.value, depth + 1);
                    lua_settop(m_state, key);
                }
            }

            template <typename T>
            static bool EntityIfA(const luabind::detail::object_rep& object, Node& node)
            {
                const auto entity = HandleOf<T>(object);
                if (!entity)
                    return false;
                node.value = Object(std::weak_ptr<entities::StreamableObject>(
                    static_cast<entities::StreamableObject*>(*entity)->shared_from_this()));
                return true;
            }

            // A world is found again through the server of the module it
            // comes from.
            bool WorldIfA(const luabind::detail::object_rep& object, Node& node)
            {
                const auto world = HandleOf<World>(object);
                if (!world)
                    return false;
                std::weak_ptr<World> found;
                Server* server = GetModuleFromState(m_state)->GetServer();
                if (auto worlds = server ? server->GetWorldManager() : nullptr)
                    found = worlds->GetById((*world)->GetId());
                node.value = Object(std::move(found));
                return true;
            }

            template <typename T>
            static bool ValueIfA(const luabind::detail::object_rep& object, Node& node)
            {
                const auto value = InstanceOf<T>(object, false);
                if (!value)
                    return false;
                if (*value)
                    node.value = Object(**value);
                return true;
            }

            // Entities first, then value classes in a fixed order; a copied
            // Timer keeps its start time.
            void TakeObject(int index, Node& node)
            {
                const luabind::detail::object_rep* object = ObjectAt(m_state, index);
                if (!object)
                    return;
                if (EntityIfA<entities::Vehicle>(*object, node) || EntityIfA<entities::Player>(*object, node) ||
                    EntityIfA<entities::Checkpoint>(*object, node) ||
                    EntityIfA<entities::StaticObject>(*object, node) || WorldIfA(*object, node))
                    return;
                // A subscription copies as nil, but one that is gone is refused.
                if (HandleOf<exported::Event>(*object))
                    return;
                if (ValueIfA<Vector3>(*object, node) || ValueIfA<Vector2>(*object, node) ||
                    ValueIfA<EulerRotation>(*object, node) || ValueIfA<Colour>(*object, node) ||
                    ValueIfA<Transform2>(*object, node) || ValueIfA<Transform3>(*object, node) ||
                    ValueIfA<SteamID>(*object, node))
                    return;
                ValueIfA<Timer>(*object, node);
            }

            lua_State* m_state;
            size_t m_budget = kMaxEntries;
            size_t m_bytes = kMaxBytes;
        };

        struct ObjectPusher
        {
            lua_State* L;
            void operator()(const std::weak_ptr<entities::StreamableObject>& entity) const
            {
                PushWeakEntity(L, entity);
            }
            void operator()(const std::weak_ptr<World>& world) const { PushWeakWorld(L, world); }
            template <typename T>
            void operator()(const T& value) const
            {
                luabind::object(L, value).push(L);
            }
        };

        // May raise a Lua error: runs protected, and its frames hold nothing
        // that needs destroying.
        void Push(lua_State* L, const Node& node)
        {
            luaL_checkstack(L, 3, "value nested too deep");
            const auto& value = node.value;
            if (const bool* flag = std::get_if<bool>(&value))
                lua_pushboolean(L, *flag);
            else if (const lua_Number* number = std::get_if<lua_Number>(&value))
                lua_pushnumber(L, *number);
            else if (const std::string* text = std::get_if<std::string>(&value))
                lua_pushlstring(L, text->data(), text->size());
            else if (const copied::Table* table = std::get_if<copied::Table>(&value))
            {
                lua_newtable(L);
                for (const copied::Entry& entry : *table)
                {
                    if (const lua_Integer* number = std::get_if<lua_Integer>(&entry.key))
                        lua_pushinteger(L, *number);
                    else
                    {
                        const std::string& name = std::get<std::string>(entry.key);
                        lua_pushlstring(L, name.data(), name.size());
                    }
                    Push(L, entry.value);
                    lua_rawset(L, -3);
                }
            }
            else if (const Object* object = std::get_if<Object>(&value))
                std::visit(ObjectPusher{L}, *object);
            else
                lua_pushnil(L);
        }
    }

    CopiedValue TakeLuaValue(lua_State* from, int index)
    {
        if (!lua_checkstack(from, 3))
            throw std::runtime_error("Failed to marshal value: out of stack space");
        auto root = std::make_unique<Node>();
        std::exception_ptr error;
        // The value goes in as the protected call's argument: the body runs in
        // a frame of its own.
        lua_pushvalue(from, index);
        RunProtected(from, 1, 0, [&](lua_State* L) {
            try
            {
                Taker(L).Value(1, *root, 0);
            }
            catch (...)
            {
                error = std::current_exception();
            }
        });
        if (error)
            std::rethrow_exception(error);
        return CopiedValue(std::move(root));
    }

    void PushLuaValue(lua_State* to, const CopiedValue& value)
    {
        if (!lua_checkstack(to, 3))
            throw std::runtime_error("Failed to marshal value: out of stack space");
        std::exception_ptr error;
        RunProtected(to, 0, 1, [&](lua_State* L) {
            try
            {
                Push(L, value.Root());
            }
            catch (...)
            {
                error = std::current_exception();
                lua_settop(L, 0);
            }
        });
        if (error)
        {
            lua_pop(to, 1);
            std::rethrow_exception(error);
        }
    }

    void CopyLuaValue(lua_State* from, int index, lua_State* to)
    {
        PushLuaValue(to, TakeLuaValue(from, index));
    }
}
