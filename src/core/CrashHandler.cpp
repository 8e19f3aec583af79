/*
 * Prints a notice and keeps a minidump when the process crashes, using Breakpad's in-process
 * exception handler. CrashHandler first builds its SignalStack, an alternate signal stack with a
 * guard page, and then the Breakpad handler. That handler's callback formats the notice with
 * FormatCrashNotice into a stack buffer and writes it to standard output. Writer appends into a
 * fixed buffer and drops whatever does not fit, so formatting needs no heap allocation.
 */
#include "core/CrashHandler.h"

#include "client/linux/handler/exception_handler.h"
#include "shared/WriteAll.h"

#include <algorithm>
#include <csignal>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace vesk
{
    namespace
    {
        // Appends into a caller's buffer, always leaving one byte free for the terminator;
        // characters past that are dropped, so the notice is cut short rather than overrunning.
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
            // Only the formatted length is written, not the terminator.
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
                // Each quote or ampersand gets an ampersand in front of it: a"b&c becomes a&"b&&c.
                if (*c == '"' || *c == '&')
                    out.Put('&');
                out.Put(*c);
            }
            out.Put("\".\nPlease provide this when you report this crash.\n");
        }
        else
            out.Put(" There was an error writing the minidump.\n");
        // With size 0 nothing at all is written, not even the terminator. The returned length
        // never counts the terminator.
        if (size > 0)
            buffer[out.length] = '\0';
        return out.length;
    }

    namespace
    {
        // The dump is written by a process the handler clones, on a stack of
        // its own; this one carries the handler and the notice (4 KB).
        constexpr size_t SignalStackSize = 64 * 1024;
    }

    SignalStack::SignalStack()
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // SIGSTKSZ acts as a floor in case the system asks for more than 64 KB.
        const size_t size = std::max<size_t>(SignalStackSize, SIGSTKSZ);
        // A page below it stays inaccessible: a handler that overran it would
        // fault there rather than write over whatever lies below.
        m_length = size + page;
        m_mapping = mmap(nullptr, m_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // On failure no stack is installed, and m_installed stays false, so the destructor has
        // nothing to undo.
        if (m_mapping == MAP_FAILED)
        {
            m_mapping = nullptr;
            return;
        }
        // Stacks grow downward, so the guard is the lowest page and the usable stack starts just
        // above it.
        mprotect(m_mapping, page, PROT_NONE);
        stack_t stack = {};
        stack.ss_sp = static_cast<char*>(m_mapping) + page;
        stack.ss_size = size;
        m_installed = sigaltstack(&stack, nullptr) == 0;
    }

    SignalStack::~SignalStack()
    {
        if (m_installed)
        {
            stack_t current = {};
            const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
            // The stack is disabled only while the current alternate stack is still this one; a
            // stack installed later is left in place.
            if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == static_cast<char*>(m_mapping) + page)
            {
                stack_t disable = {};
                disable.ss_flags = SS_DISABLE;
                sigaltstack(&disable, nullptr);
            }
        }
        if (m_mapping)
            munmap(m_mapping, m_length);
    }

    CrashHandler::CrashHandler(const boost::filesystem::path& dumpFolder)
    {
        google_breakpad::MinidumpDescriptor descriptor(dumpFolder.string());
        // There is no filter and no callback context. True installs the signal handlers now, and
        // -1 means no out-of-process dump server.
        m_handler = std::make_unique<google_breakpad::ExceptionHandler>(descriptor, nullptr, &MinidumpCallback,
                                                                        nullptr, true, -1);
    }

    // Defined here, where ExceptionHandler is a complete type, because unique_ptr needs the
    // complete type to destroy it.
    CrashHandler::~CrashHandler() = default;
}
