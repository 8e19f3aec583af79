#pragma once

#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>

#include <iosfwd>
#include <string>

namespace vesk
{
    enum class SeverityLevel : int
    {
        debug = 0,
        info = 1,
        warning = 2,
        error = 3,
        fatal = 4,
    };

    // Writes the seven-character tag of a level; unknown levels as their number.
    std::ostream& operator<<(std::ostream& stream, SeverityLevel level);

    using Logger = boost::log::sources::severity_logger_mt<SeverityLevel>;
    BOOST_LOG_GLOBAL_LOGGER(GlobalLogger, Logger)

    // The file sink would fail on its own thread, where nothing can report it:
    // server.log is opened for appending once first. Returns the system's
    // reason when it cannot be, else an empty text.
    std::string LogFileProblem();

    // Sets up the console and server.log sinks. Called once, early in main.
    void InitLogging();

    // Pushes every queued record to its sink before returning.
    void FlushLogging();

    // Flushes and detaches both sinks; records logged afterwards are dropped.
    void StopLogging();

    // Logs each line of a multi-line text as its own record.
    void LogLines(SeverityLevel level, const std::string& text);
}

#define VLOG(level) BOOST_LOG_SEV(::vesk::GlobalLogger::get(), ::vesk::SeverityLevel::level)
