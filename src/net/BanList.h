#pragma once

#include "shared/SteamID.h"

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_set>

namespace vesk
{
    struct SteamIDHash
    {
        size_t operator()(const SteamID& id) const { return std::hash<uint64_t>()(id.GetId()); }
    };

    // Banned platform ids; membership by the 64-bit id.
    using BanSet = std::unordered_set<SteamID, SteamIDHash>;

    // bans.txt: one id per line, decimal or "STEAM_" text. Replaces the set's
    // content with the file's, logging what it skips (the first few lines
    // each, then how many more) and how many it loaded. A missing file clears
    // the set; anything but a file there throws.
    void LoadBanList(const std::string& path, BanSet& bans);

    // Writes the set ordered by id, text-made ids as text and the others as
    // decimal. The list goes to a temporary file beside the old one, made
    // with the old one's permissions, that then replaces it, and the folder
    // is synced, so a save cut short leaves the previous list whole; where
    // the path is a link, beside the file it links to, so the link stays. The
    // replacement keeps the old file's owner where the process may give it
    // away. Where no file can be made beside it, the list is rewritten in
    // place: its space is taken first, its old bytes are put back when a
    // write fails, and what is left of a longer old list is blank lines.
    void SaveBanList(const std::string& path, const BanSet& bans);

    // An id as the list writes it.
    std::string BanEntryText(const SteamID& id);
}
