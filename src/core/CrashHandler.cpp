#include "core/CrashHandler.h"

#include "client/linux/handler/exception_handler.h"
#include "shared/WriteAll.h"

#include <cstring>

#include <unistd.h>

namespace vesk
{
    namespace
    {
        struct Writer
        {
            char* buffer;
            size_t size;
            size_t length = 0;

            void Put(char c)
            {
                if (length + 1 < size)
                    buffer[length++] = c;
            }

            void Put(const char* text)
            {
                while (*text)
                    Put(*text++);
            }
        };

        bool MinidumpCallback(const google_breakpad::MinidumpDescriptor& descriptor, void*, bool succeeded)
        {
            char buffer[4096];
            const size_t length = FormatCrashNotice(buffer, sizeof(buffer), descriptor.path(), succeeded);
            util::WriteAll(STDOUT_FILENO, buffer, length);
            return succeeded;
        }
    }

    size_t FormatCrashNotice(char* buffer, size_t size, const char* path, bool succeeded)
    {
        Writer out{buffer, size};
        out.Put("OV2MP has crashed.");
        if (succeeded)
        {
            out.Put(" A minidump has been created at \"");
            for (const char* c = path; *c; ++c)
            {
                if (*c == '"' || *c == '&')
                    out.Put('&');
                out.Put(*c);
            }
            out.Put("\".\nPlease provide this when you report this crash.\n");
        }
        else
            out.Put(" There was an error writing the minidump.\n");
        if (size > 0)
            buffer[out.length] = '\0';
        return out.length;
    }

    CrashHandler::CrashHandler(const boost::filesystem::path& dumpFolder)
    {
        google_breakpad::MinidumpDescriptor descriptor(dumpFolder.string());
        m_handler = std::make_unique<google_breakpad::ExceptionHandler>(descriptor, nullptr, &MinidumpCallback,
                                                                        nullptr, true, -1);
    }

    CrashHandler::~CrashHandler() = default;
}
