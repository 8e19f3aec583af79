#pragma once

#include <boost/filesystem/path.hpp>

#include <memory>

namespace google_breakpad
{
    class ExceptionHandler;
}

namespace vesk
{
    // An alternate signal stack for the calling thread for as long as it
    // lives: a thread that has used up its own stack still runs the crash
    // handler, which would otherwise have nowhere to run, and the process
    // would end without a dump or a word.
    class SignalStack
    {
    public:
        SignalStack();
        ~SignalStack();

        SignalStack(const SignalStack&) = delete;
        SignalStack& operator=(const SignalStack&) = delete;

    private:
        void* m_mapping = nullptr;
        size_t m_length = 0;
        bool m_installed = false;
    };

    // The in-process crash-dump handler: on a fatal signal it writes a
    // minidump into the dump folder and tells the operator where it is. The
    // thread that makes it gets a signal stack of its own; every other
    // thread that may crash needs a SignalStack.
    class CrashHandler
    {
    public:
        explicit CrashHandler(const boost::filesystem::path& dumpFolder);
        ~CrashHandler();

    private:
        // Made first, gone last: the crash-dump library takes a signal stack
        // that is already there.
        SignalStack m_signalStack;
        std::unique_ptr<google_breakpad::ExceptionHandler> m_handler;
    };

    // Writes the crash notice for a dump at path, quoted the way the path
    // library quotes a path on a stream, into buffer (no allocation: this runs
    // in a crashed process). Returns the length written.
    size_t FormatCrashNotice(char* buffer, size_t size, const char* path, bool succeeded);
}
