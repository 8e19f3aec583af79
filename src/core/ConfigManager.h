#pragma once

#include "shared/Vector.h"

#include <boost/thread/shared_mutex.hpp>

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

struct lua_State;

namespace vesk
{
    class Server;

    // The configuration: config.lua run once in a Lua state of its own. Its
    // global tables are the sections; values are looked up live, so a value
    // written later (or a function value) is seen by the next reader.
    class ConfigManager
    {
    public:
        explicit ConfigManager(Server* server);
        ~ConfigManager();

        ConfigManager(const ConfigManager&) = delete;
        ConfigManager& operator=(const ConfigManager&) = delete;

        void CreateState();
        void RegisterApi();
        // Runs config.lua. A file that is missing, cannot be read or raises
        // an error throws: start-up ends rather than go on with defaults.
        void Load();

        // What a function value that raises gives: the wrong-type fallback
        // with a warning, or (for a start-up key whose fallback would open the
        // server wider than asked, such as every address) an exception.
        enum class Raised
        {
            Fallback,
            Throw,
        };

        // Reads section.key. absent is returned when the section or key is nil,
        // wrongType when the value is not exactly of T's Lua type. A function
        // value is called and its result used; one that raises gives what
        // raised says.
        template <typename T>
        T GetValue(const char* section, const char* key, const T& wrongType, const T& absent,
            Raised raised = Raised::Fallback);

        // An unsigned key with a narrower range (a port): a value above max
        // takes the wrong-type fallback.
        uint32_t GetValueAtMost(const char* section, const char* key, uint32_t max, uint32_t wrongType,
            uint32_t absent, Raised raised = Raised::Fallback);

        // A text key that must be one of choices, in any case: the choice it
        // names is returned; any other text takes the wrong-type fallback.
        std::string GetValueOneOf(const char* section, const char* key, std::initializer_list<const char*> choices,
            const std::string& wrongType, const std::string& absent);

        // A text key whose fallback would be unsafe (a password): absent is
        // returned when it is nil, but a value that is not a text, or a
        // function value that raises, throws rather than give way.
        std::string GetTextWithoutFallback(const char* section, const char* key, const std::string& absent);

        // Stores the value, creating the section table when it is missing.
        template <typename T>
        void SetValue(const char* section, const char* key, const T& value);

        // The script methods of Config. GetScriptValue pushes a copy of
        // section.key (nil when absent) onto target; Server.Password is never
        // handed out. SetScriptValue stores a copy of the value at index of
        // source; scripts may set only the sync rates.
        void GetScriptValue(const std::string& section, const std::string& key, lua_State* target);
        void SetScriptValue(const std::string& section, const std::string& key, lua_State* source, int index);

        lua_State* GetState() const { return m_state; }
        Server* GetServer() const { return m_server; }

        // Held shared by the periodic refreshes; see the notes in the source.
        boost::shared_mutex& GetLock() { return m_lock; }

    private:
        // Leaves the value of section.key on the stack and returns true, or
        // pushes nothing and returns false when it is absent.
        bool PushValue(std::string_view section, std::string_view key);
        void StoreTop(std::string_view section, std::string_view key);
        // The getters' common road; accept may refuse a converted value.
        template <typename T, typename Accept>
        T ReadValue(const char* section, const char* key, const T& wrongType, const T& absent, Raised raised,
            Accept accept);
        // Logs once per key and value that the present value on top of the
        // stack gave way to its fallback.
        void WarnOfFallback(const char* section, const char* key, const char* problem, const std::string& used);
        // The same once per key, for a value whose look-up raised the error.
        void WarnOfError(const char* section, const char* key, const std::string& error, const std::string& used);

        lua_State* m_state = nullptr;
        Server* m_server;
        boost::shared_mutex m_lock;
        std::set<std::string> m_warned;
    };

    extern template uint32_t ConfigManager::GetValue<uint32_t>(const char*, const char*, const uint32_t&, const uint32_t&,
        Raised);
    extern template int32_t ConfigManager::GetValue<int32_t>(const char*, const char*, const int32_t&, const int32_t&,
        Raised);
    extern template bool ConfigManager::GetValue<bool>(const char*, const char*, const bool&, const bool&,
        Raised);
    extern template float ConfigManager::GetValue<float>(const char*, const char*, const float&, const float&,
        Raised);
    extern template std::string ConfigManager::GetValue<std::string>(const char*, const char*, const std::string&,
                                                                      const std::string&, Raised);
    extern template Vector3 ConfigManager::GetValue<Vector3>(const char*, const char*, const Vector3&, const Vector3&,
        Raised);

    extern template void ConfigManager::SetValue<bool>(const char*, const char*, const bool&);
    extern template void ConfigManager::SetValue<std::string>(const char*, const char*, const std::string&);
    extern template void ConfigManager::SetValue<uint32_t>(const char*, const char*, const uint32_t&);
    extern template void ConfigManager::SetValue<uint16_t>(const char*, const char*, const uint16_t&);
}
