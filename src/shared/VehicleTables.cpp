/*
 * Builds the name tables that map vehicle template and decal names to one-byte indices and back.
 * Each table is a function-local static built from the generated arrays on first use.
 */
#include "shared/VehicleTables.h"

#include <algorithm>

namespace vesk::content
{
    // Names past the 256th are dropped, so every index fits in a uint8_t.
    NameTable::NameTable(const char* const* names, std::size_t count) : m_count(std::min(count, Capacity))
    {
        for (std::size_t i = 0; i < m_count; ++i)
            m_names[i] = names[i];
        // std::string compares its bytes as unsigned char.
        std::sort(m_names, m_names + m_count);
    }

    std::optional<uint8_t> NameTable::Find(const std::string& name) const
    {
        const std::string* end = m_names + m_count;
        // Binary search on the sorted names; only an exact, case-sensitive match counts.
        const std::string* found = std::lower_bound(m_names, end, name);
        if (found == end || *found != name)
            return std::nullopt;
        // The index is the place in sorted order: for the names "b" and "a", "a" is 0 and "b" is
        // 1.
        return static_cast<uint8_t>(found - m_names);
    }

    std::optional<std::string> NameTable::At(uint8_t index) const
    {
        if (index >= m_count)
            return std::nullopt;
        return m_names[index];
    }

    const NameTable& TemplateTable()
    {
        static const NameTable table(VehicleTemplateNames, VehicleTemplateCount);
        return table;
    }

    const NameTable& DecalTable()
    {
        static const NameTable table(VehicleDecalNames, VehicleDecalCount);
        return table;
    }
}
