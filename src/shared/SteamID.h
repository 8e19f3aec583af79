#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace RakNet
{
    class BitStream;
}

namespace vesk
{
    // A 64-bit platform user id with its "STEAM_X:Y:Z" text form. Two ids are
    // equal when their numbers are; the text is not compared.
    class SteamID
    {
    public:
        // How the id was made; the ban list writes text-made ids back as text.
        enum class Kind : uint8_t
        {
            Number = 0,
            Text = 1,
        };

        SteamID() = default;
        explicit SteamID(uint64_t id);
        // A text of two or more characters starting with a digit is the decimal
        // id (std::invalid_argument / std::out_of_range when it is not one);
        // anything else must be the whole "STEAM_X:Y:Z" form, else
        // std::runtime_error "Failed to extract SteamID parts".
        explicit SteamID(const std::string& text);

        // Rebuilds the text from the id.
        void UpdateText();

        Kind GetKind() const { return m_kind; }
        uint64_t GetId() const { return m_id; }
        std::string GetText() const { return m_text; }
        std::string GetIdString() const { return std::to_string(m_id); }

        bool operator==(const SteamID& other) const { return m_id == other.m_id; }
        bool operator!=(const SteamID& other) const { return m_id != other.m_id; }

    private:
        Kind m_kind = Kind::Number;
        uint64_t m_id = 0;
        std::string m_text;
    };

    // One big-endian u64; nothing when the message ends first.
    std::optional<SteamID> ReadSteamId(RakNet::BitStream& stream);
}
