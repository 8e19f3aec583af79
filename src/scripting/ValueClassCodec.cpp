#include "scripting/ValueClassCodec.h"

#include "shared/EulerRotation.h"

#include <lua.hpp>
#include <luabind/object.hpp>

namespace vesk::lua
{
    namespace
    {
        template <class T>
        std::optional<NetworkObject> As(const luabind::object& value)
        {
            if (auto cast = luabind::object_cast_nothrow<T>(value))
                return NetworkObject(*cast);
            return std::nullopt;
        }

        // In the order the writer tries the classes.
        std::optional<NetworkObject> Describe(lua_State* L, int index)
        {
            const luabind::object value(luabind::from_stack(L, index));
            if (auto vector3 = As<Vector3>(value))
                return vector3;
            if (auto vector2 = As<Vector2>(value))
                return vector2;
            if (auto angle = luabind::object_cast_nothrow<EulerRotation>(value))
                return NetworkObject(Eigen::Quaternionf(angle->w, angle->x, angle->y, angle->z));
            if (auto colour = As<Colour>(value))
                return colour;
            return As<SteamID>(value);
        }

        void Push(lua_State* L, const NetworkObject& object)
        {
            if (const auto* rotation = std::get_if<Eigen::Quaternionf>(&object))
            {
                EulerRotation angle;
                angle.x = rotation->x();
                angle.y = rotation->y();
                angle.z = rotation->z();
                angle.w = rotation->w();
                angle.UpdateAngles();
                luabind::object(L, angle).push(L);
            }
            else if (std::holds_alternative<EntityReference>(object))
                lua_pushnil(L);
            else
                std::visit([L](const auto& value) { luabind::object(L, value).push(L); }, object);
        }
    }

    const ScriptObjectCodec& ValueClassCodec()
    {
        static const ScriptObjectCodec codec{&Describe, &Push};
        return codec;
    }
}
