/*
 * Routes every record of the process-wide severity logger to two asynchronous sinks, the console
 * and server.log, each fed by its own thread. InitLogging builds both sinks and attaches them to
 * the Boost.Log core. FlushLogging and StopLogging act on the same namespace-scope sink pointers,
 * and each does nothing once those pointers are reset. A record carrying the file-only attribute
 * skips the console, and one carrying console-only skips the file. StopLogging must come last:
 * after it neither sink receives records.
 */
#include "core/Logging.h"
#include "core/LogSinks.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/make_shared.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <ostream>
#include <sstream>
#include <string>

namespace logging = boost::log;
namespace expr = boost::log::expressions;
namespace sinks = boost::log::sinks;

namespace vesk
{
    BOOST_LOG_ATTRIBUTE_KEYWORD(SeverityAttribute, "Severity", SeverityLevel)
    BOOST_LOG_ATTRIBUTE_KEYWORD(TimeStampAttribute, "TimeStamp", boost::posix_time::ptime)

    std::ostream& operator<<(std::ostream& stream, SeverityLevel level)
    {
        // Indexed by the enum's value, so the order must stay debug, info, warning, error, fatal;
        // every tag is seven characters so the columns line up.
        static const char* const tags[] = {"[debug]", "[info ]", "[warn ]", "[error]", "[fatal]"};
        const int value = static_cast<int>(level);
        // A value cast from outside 0..4, e.g. 7, prints as the bare number 7 instead of reading
        // past the table.
        if (value >= 0 && value <= 4)
            stream << tags[value];
        else
            stream << value;
        return stream;
    }

    BOOST_LOG_GLOBAL_LOGGER_DEFAULT(GlobalLogger, Logger)

    namespace
    {
        using ConsoleSink = sinks::asynchronous_sink<logsinks::ConsoleBackend, logsinks::BoundedQueue>;
        using FileSink = sinks::asynchronous_sink<logsinks::FileBackend, logsinks::BoundedQueue>;

        // Shared by InitLogging, FlushLogging and StopLogging; the console back end is kept apart
        // because StopLogging asks it for its unwritten text after its front end has stopped.
        boost::shared_ptr<ConsoleSink> consoleSink;
        boost::shared_ptr<logsinks::ConsoleBackend> consoleBackend;
        boost::shared_ptr<FileSink> fileSink;

        const char* const LogFileName = "server.log";
    }

    std::string LogFileProblem()
    {
        // Append mode creates the file when missing and never truncates it; the handle is closed
        // at once and only errno's message is kept.
        std::FILE* file = std::fopen(LogFileName, "a");
        if (!file)
            return std::strerror(errno);
        std::fclose(file);
        return std::string();
    }

    void InitLogging()
    {
        logging::add_common_attributes();

        // A record reads e.g. "14:03:27 | [warn ] | text": the time of day only, then the level
        // tag from operator<<, then the message.
        auto formatter = expr::format("%1% | %2% | %3%")
            % expr::format_date_time(TimeStampAttribute, "%H:%M:%S")
            % SeverityAttribute
            % expr::smessage;

        consoleBackend = boost::make_shared<logsinks::ConsoleBackend>();
        consoleSink = boost::make_shared<ConsoleSink>(consoleBackend);
        // The back end gets a raw pointer to the front end that owns it; both are wired before
        // either is added to the core.
        consoleBackend->SetQueue(consoleSink.get());
        consoleSink->set_formatter(formatter);
        // The two filters test only whether the attribute is present, whatever its value.
        consoleSink->set_filter(!expr::has_attr(logsinks::FileOnlyAttribute));

        auto fileBackend = boost::make_shared<logsinks::FileBackend>(LogFileName);
        fileSink = boost::make_shared<FileSink>(fileBackend);
        fileBackend->SetQueue(fileSink.get());
        fileSink->set_formatter(formatter);
        fileSink->set_filter(!expr::has_attr(logsinks::ConsoleOnlyAttribute));

        auto core = logging::core::get();
        core->add_sink(consoleSink);
        core->add_sink(fileSink);
    }

    void FlushLogging()
    {
        // The asynchronous front ends only write when their feeding thread gets
        // to it; flush() drains the queue and the back end.
        if (consoleSink)
            consoleSink->flush();
        if (fileSink)
            fileSink->flush();
    }

    void StopLogging()
    {
        auto core = logging::core::get();
        if (consoleSink)
        {
            // Set first: stopping waits for a write that may be waiting for a
            // reader.
            consoleBackend->Stop(std::chrono::steady_clock::now() + logsinks::ConsoleStopTime);
            // Detached first so no new record enters; stop() then ends the feeding thread and
            // flush() writes what its queue still held.
            core->remove_sink(consoleSink);
            consoleSink->stop();
            consoleSink->flush();
            // Read before the reset; once the console sink is gone, the warning below reaches only
            // the file sink.
            const std::string unwritten = consoleBackend->UnwrittenText();
            consoleSink.reset();
            consoleBackend.reset();
            // Only server.log is left to hear of it.
            if (!unwritten.empty())
                VLOG(warning) << unwritten;
        }
        if (fileSink)
        {
            core->remove_sink(fileSink);
            fileSink->stop();
            fileSink->flush();
            fileSink.reset();
        }
    }

    // Splits at '\n' only: an empty text logs nothing, a trailing newline adds no record, an empty
    // line in between logs an empty record, and a '\r' stays on its line.
    void LogLines(SeverityLevel level, const std::string& text)
    {
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line))
            BOOST_LOG_SEV(GlobalLogger::get(), level) << line;
    }
}
