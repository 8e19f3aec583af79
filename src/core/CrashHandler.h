#pragma once

#include <boost/filesystem/path.hpp>

#include <memory>

namespace google_breakpad
{
    class ExceptionHandler;
}

namespace vesk
{
    // The in-process crash-dump handler: on a fatal signal it writes a
    // minidump into the dump folder and tells the operator where it is.
    class CrashHandler
    {
    public:
        explicit CrashHandler(const boost::filesystem::path& dumpFolder);
        ~CrashHandler();

    private:
        std::unique_ptr<google_breakpad::ExceptionHandler> m_handler;
    };

    // Writes the crash notice for a dump at path, quoted the way the path
    // library quotes a path on a stream, into buffer (no allocation: this runs
    // in a crashed process). Returns the length written.
    size_t FormatCrashNotice(char* buffer, size_t size, const char* path, bool succeeded);
}
