/*
 * Exposes the Timer and SteamID classes to scripts through luabind. Each Register function builds
 * one class binding and adds it to the state's global module.
 */
#include "api/Api.h"
#include "shared/SteamID.h"
#include "shared/Timer.h"

#include <luabind/luabind.hpp>

#include <sstream>
#include <string>

namespace vesk::api
{
    namespace
    {
        // Backs the script's == operator, so two SteamId handles compare by SteamID's own equality
        // and not by object identity.
        bool Equal(const SteamID& a, const SteamID& b) { return a == b; }

        // Writes GetText into a stream, so tostring(id) shows the text that GetText puts out.
        std::string ToString(const SteamID& id)
        {
            std::ostringstream text;
            text << id.GetText();
            return text.str();
        }
    }

    void RegisterTimer(lua_State* L)
    {
        luabind::class_<Timer> timer("Timer");
        timer
            .def(luabind::constructor<>())
            .def("Restart", &Timer::Restart)
            .def("GetHours", &Timer::GetHours)
            .def("GetMinutes", &Timer::GetMinutes)
            .def("GetSeconds", &Timer::GetSeconds)
            .def("GetMilliseconds", &Timer::GetMilliseconds)
            .def("GetMicroseconds", &Timer::GetMicroseconds);
        luabind::module(L)[timer];
    }

    void RegisterSteamId(lua_State* L)
    {
        luabind::class_<SteamID> steamId("SteamId");
        // The id is text: a script number cannot hold every 64-bit value.
        steamId
            .def(luabind::constructor<const std::string&>())
            .def("__eq", &Equal)
            .def("__tostring", &ToString)
            .property("string", &SteamID::GetText)
            .property("id", &SteamID::GetIdString);
        luabind::module(L)[steamId];
    }
}
