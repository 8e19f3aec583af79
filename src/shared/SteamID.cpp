/*
 * Turns a decimal id or the STEAM_X:Y:Z form into a 64-bit id, and UpdateText writes that form
 * back from the number. The text form keeps Z*2+Y in the low 32 bits under a fixed high half. Ids
 * made from numbers, including those read from a BitStream, get their text from UpdateText, while
 * text-made ids keep the text they were given.
 */
#include "shared/SteamID.h"

#include <stdexcept>

#include <boost/regex.hpp>

#include "BitStream.h"

namespace vesk
{
    namespace
    {
        // Universe 1 (public), account type 1 (individual), instance 1.
        constexpr uint64_t IndividualAccountHigh = 0x01100001ull << 32;

        uint64_t ParseDecimalId(const std::string& text)
        {
            size_t used = 0;
            // std::stoull throws std::invalid_argument or std::out_of_range on its own.
            const uint64_t id = std::stoull(text, &used, 10);
            // A ban line with trailing junk must not ban whatever number it starts with.
            if (used != text.size())
                throw std::invalid_argument("SteamID: not a decimal id");
            return id;
        }
    }

    SteamID::SteamID(uint64_t id) : m_kind(Kind::Number), m_id(id)
    {
        UpdateText();
    }

    SteamID::SteamID(const std::string& text)
    {
        // A single digit falls through to the pattern and fails there with std::runtime_error.
        if (text.size() >= 2 && text[0] >= '0' && text[0] <= '9')
        {
            m_kind = Kind::Number;
            m_id = ParseDecimalId(text);
            UpdateText();
            return;
        }

        static const boost::regex pattern("STEAM_([0-5]):([0-1]):(\\d+)");
        boost::smatch parts;
        if (!boost::regex_match(text, parts, pattern))
            throw std::runtime_error("Failed to extract SteamID parts");

        // The universe digit is not used: every text form names an individual
        // account in the public universe.
        const int32_t y = std::stoi(parts[2].str());
        const int32_t z = std::stoi(parts[3].str());
        m_kind = Kind::Text;
        // Example: "STEAM_0:1:5" gives 5*2+1 = 11, so the id is 0x011000010000000B.
        m_id = IndividualAccountHigh | (uint64_t(uint32_t(z)) * 2 + uint32_t(y));
        m_text = text;
    }

    void SteamID::UpdateText()
    {
        // Bits 52 to 55 hold the account type. The id from STEAM_0:1:5 has type 1 and universe 1,
        // which is written back as "0:", giving "STEAM_0:1:5" again.
        const uint32_t accountType = uint32_t(m_id >> 52) & 0xF;
        if (accountType > 1)
        {
            m_text = "STEAM_UNSUPPORTED";
            return;
        }
        const uint32_t universe = uint32_t(m_id >> 56);
        const uint32_t low = uint32_t(m_id);
        std::string text = "STEAM_";
        text += universe <= 1 ? std::string("0:") : std::to_string(universe) + ":";
        text += std::to_string(low & 1);
        text += ":";
        text += std::to_string(low >> 1);
        m_text = std::move(text);
    }

    std::optional<SteamID> ReadSteamId(RakNet::BitStream& stream)
    {
        uint64_t id = 0;
        // A message too short for eight bytes gives no id.
        if (!stream.Read(id))
            return std::nullopt;
        return SteamID(id);
    }
}
