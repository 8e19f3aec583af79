/*
 * Publishes the Colour value type to Lua as "Color". It gets four constructors, arithmetic and
 * tostring metamethods, a property per channel, a FromHSV factory in its scope, and global FNV
 * hash functions. After the class is registered, its Lua table gets one opaque Colour per entry of
 * kNamedColours. A constant-only class AssetLocation with three values is published in the same
 * call.
 */
#include "api/Api.h"
#include "api/NamedColours.h"
#include "shared/Colour.h"
#include "shared/Fnv1a32.h"

#include <luabind/luabind.hpp>
#include <luabind/object.hpp>

#include <string>

namespace vesk::api
{
    namespace
    {
        // Only published to scripts.
        struct AssetLocation
        {
        };

        // Both wrappers are published under the single Lua name FNV. luabind picks between them by
        // argument count: one argument uses Fnv1a32's default start, two pass the given start
        // value.
        uint32_t Fnv(const std::string& text) { return util::Fnv1a32(text); }
        uint32_t FnvFrom(const std::string& text, uint32_t start) { return util::Fnv1a32(text, start); }

        // + and - wrap each channel modulo 256 while * and / clamp.
        Colour Add(const Colour& x, const Colour& y)
        {
            // Each sum is cast back to uint8_t, so it wraps. For example, channels of 200 and 100
            // give 44.
            return Colour(uint8_t(x.r + y.r), uint8_t(x.g + y.g), uint8_t(x.b + y.b), uint8_t(x.a + y.a));
        }
        Colour Subtract(const Colour& x, const Colour& y)
        {
            // Likewise, 10 minus 20 in a channel gives 246.
            return Colour(uint8_t(x.r - y.r), uint8_t(x.g - y.g), uint8_t(x.b - y.b), uint8_t(x.a - y.a));
        }
        Colour Multiply(const Colour& c, float factor) { return c * factor; }
        Colour Divide(const Colour& c, float divisor) { return c / divisor; }
        std::string ToString(const Colour& c) { return c.ToString(); }

        // The pointer-to-member template argument yields one getter and setter pair per channel.
        // The getter widens the byte to int.
        template <uint8_t Colour::*Channel>
        int GetChannel(const Colour& c) { return c.*Channel; }
        template <uint8_t Colour::*Channel>
        void SetChannel(Colour& c, uint8_t value) { c.*Channel = value; }
    }

    void RegisterColour(lua_State* L)
    {
        using luabind::constructor;
        using luabind::def;

        luabind::class_<Colour> colour("Color");
        colour.def(constructor<>())
            .def(constructor<uint8_t, uint8_t, uint8_t>())
            .def(constructor<uint8_t, uint8_t, uint8_t, uint8_t>())
            .def(constructor<uint32_t>())
            .def("__mul", &Multiply)
            .def("__div", &Divide)
            .def("__add", &Add)
            .def("__sub", &Subtract)
            .def("__tostring", &ToString)
            .property("r", &GetChannel<&Colour::r>, &SetChannel<&Colour::r>)
            .property("g", &GetChannel<&Colour::g>, &SetChannel<&Colour::g>)
            .property("b", &GetChannel<&Colour::b>, &SetChannel<&Colour::b>)
            .property("a", &GetChannel<&Colour::a>, &SetChannel<&Colour::a>);
        colour.scope[def("FromHSV", &Colour::FromHSV)];
        // Registering the class here creates the global Color table, which the loop below reads
        // back.
        luabind::module(L)[colour, def("FNV", &Fnv), def("FNV", &FnvFrom)];

        // One object per name and state: every read of Color.Red is the same
        // object.
        luabind::object cls = luabind::globals(L)["Color"];
        // Each named colour is stored as a field of the class table, with alpha fixed at 255.
        for (const NamedColour& named : kNamedColours)
            cls[named.name] = Colour(named.r, named.g, named.b, 255);

        luabind::class_<AssetLocation> assetLocation("AssetLocation");
        assetLocation.enum_("constants")[luabind::value("Disk", 0), luabind::value("Game", 1),
                                         luabind::value("Workshop", 2)];
        luabind::module(L)[assetLocation];
    }
}
