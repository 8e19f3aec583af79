#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Game content: the vehicle models and the names of the templates and decals.
// The arrays are generated from the files under data/vehicles.
namespace vesk::content
{
    constexpr std::size_t VehicleModelCount = 92;
    constexpr std::size_t VehicleTemplateCount = 49;
    constexpr std::size_t VehicleDecalCount = 7;

    // Indexed by model id; entry 0 is "NULL" with mass 0.
    extern const char* const VehicleModelNames[VehicleModelCount];
    extern const int32_t VehicleModelMasses[VehicleModelCount];
    // In the order of the data files; NameTable sorts them.
    extern const char* const VehicleTemplateNames[VehicleTemplateCount];
    extern const char* const VehicleDecalNames[VehicleDecalCount];

    // A fixed set of names that lets a name travel as its index: the names
    // sorted byte-wise, a name's index its place in that order.
    class NameTable
    {
    public:
        NameTable(const char* const* names, std::size_t count);

        std::optional<uint8_t> Find(const std::string& name) const;
        // Empty for an index past the end.
        std::optional<std::string> At(uint8_t index) const;
        std::size_t Size() const { return m_count; }

    private:
        static constexpr std::size_t Capacity = 256;
        std::string m_names[Capacity];
        std::size_t m_count;
    };

    const NameTable& TemplateTable();
    const NameTable& DecalTable();
}
