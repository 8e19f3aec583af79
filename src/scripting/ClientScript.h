#pragma once

#include <string>

namespace vesk
{
    // One client-side script file of a module, as it is sent to clients.
    struct ClientScript
    {
        // The file is named "_init.lua".
        bool isInit = false;
        // Relative to the module folder.
        std::string path;
        // Compressed once the module has loaded.
        std::string text;
    };
}
