/*
 * Writes one timing line per tick to a file named by an environment variable, for load runs.
 * FromEnvironment builds the recorder or returns none, printing a failed open on standard error
 * instead of throwing. Record then appends a line per call and flushes only once a second has
 * passed since the last flush, timed from the tick ends it is given.
 */
#include "core/TickRecorder.h"

#include <cinttypes>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace vesk
{
    std::unique_ptr<TickRecorder> TickRecorder::FromEnvironment()
    {
        const char* path = std::getenv(Variable);
        if (path == nullptr || *path == '\0')
            return nullptr;
        try
        {
            return std::make_unique<TickRecorder>(path);
        }
        catch (const std::exception& e)
        {
            std::cerr << e.what() << std::endl;
            return nullptr;
        }
    }

    TickRecorder::TickRecorder(const std::string& path) : m_lastFlush(Clock::now())
    {
        m_file = std::fopen(path.c_str(), "w");
        if (m_file == nullptr)
            throw std::runtime_error("Cannot write tick statistics to " + path);
    }

    TickRecorder::~TickRecorder()
    {
        // The constructor throws rather than leave m_file null, so every recorder that exists has
        // an open file here, and fclose also writes out what stdio still buffers.
        std::fclose(m_file);
    }

    void TickRecorder::Record(Clock::time_point start, Clock::time_point end, uint32_t sleepMs)
    {
        using std::chrono::duration_cast;
        using std::chrono::microseconds;
        std::fprintf(m_file, "%" PRId64 " %" PRId64 " %" PRIu32 "\n",
            static_cast<int64_t>(duration_cast<microseconds>(start.time_since_epoch()).count()),
            static_cast<int64_t>(duration_cast<microseconds>(end - start).count()), sleepMs);
        // Whole seconds reach the file while the server runs, so a bench can
        // read a window without stopping it; stdio buffers the rest.
        if (end - m_lastFlush >= std::chrono::seconds(1))
        {
            std::fflush(m_file);
            m_lastFlush = end;
        }
    }
}
