#pragma once

#include <memory>

struct lua_State;

namespace sqlite3pp
{
    class database;
}

namespace vesk::api
{
    // Each function registers one script class (or a small group) into a
    // state. Listed in the order a module state registers them; the
    // configuration state takes a subset (see ConfigManager::RegisterApi).

    // Vector2/Vector3, Angle, Transform2/Transform3, then math.clamp and
    // math.lerp.
    void RegisterMath(lua_State* L);
    void RegisterVectors(lua_State* L);
    void RegisterAngle(lua_State* L);
    void RegisterTransform2(lua_State* L);
    void RegisterTransform3(lua_State* L);

    // Sockets run on the I/O service of the calling state's module, so only
    // module states can create them.
    void RegisterUdpSocket(lua_State* L);

    // FNV, Color with its named colours, AssetLocation.
    void RegisterColour(lua_State* L);
    // Copy, IsValid, the enumerations, Weapon, print and warn.
    void RegisterCommonGlobals(lua_State* L);
    void RegisterTableHelpers(lua_State* L);
    void RegisterStringHelpers(lua_State* L);
    // SQLStatement, SQLCommand, SQLQuery, SQLTransaction, SQLDatabase.
    void RegisterSql(lua_State* L);
    void RegisterSteamId(lua_State* L);
    void RegisterMd5(lua_State* L);
    void RegisterSha1(lua_State* L);
    void RegisterSha256(lua_State* L);
    // CharacterId, VehicleId, AnimationState.
    void RegisterSymbolTables(lua_State* L);
    // The class of the global Config.
    void RegisterConfigManager(lua_State* L);
    void RegisterTimer(lua_State* L);

    // Sets the global SQL. Every statement and transaction a script makes
    // shares the connection, so it stays open while a state still holds one.
    void SetSqlGlobal(lua_State* L, const std::shared_ptr<sqlite3pp::database>& db);
}
