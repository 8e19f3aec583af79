#pragma once

#include <cstddef>

namespace vesk::api
{
    // A readable name for one of the base game's numeric ids.
    struct Symbol
    {
        const char* name;
        int id;
    };

    struct SymbolTable
    {
        const char* className;
        const Symbol* symbols;
        size_t count;
    };

    // CharacterId, VehicleId and AnimationState, in that order.
    const SymbolTable* GetSymbolTables(size_t& count);
}
