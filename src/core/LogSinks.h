#pragma once

#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "core/Logging.h"

namespace vesk::logsinks
{
    // What one sink may hold queued. A console nobody reads, or a file system
    // that stalls, would otherwise make the queue grow with every record until
    // memory runs out. Past the bound a record is dropped and counted; an empty
    // queue takes any one record, however large.
    constexpr size_t MaxQueuedRecords = 50000;
    constexpr size_t MaxQueuedBytes = 8 * 1024 * 1024;

    // Records marked with this attribute reach the console only: the file
    // sink's own notices about server.log. The other one marks the console
    // sink's notices about the console, for server.log only.
    constexpr const char* ConsoleOnlyAttribute = "ConsoleOnly";
    constexpr const char* FileOnlyAttribute = "FileOnly";

    // How long the console may take for what is still queued when the server
    // stops. A console nobody reads (a paused pager, a stuck log shipper)
    // would otherwise hold the process after its shut-down for ever.
    constexpr std::chrono::seconds ConsoleStopTime{5};
    // The most one write to the console hands over. A console that polls as
    // writable has room for at least this much (a pipe a page, a terminal
    // more), so a write never waits past the stop time.
    constexpr size_t ConsoleWriteBytes = 512;

    // Queueing strategy of the asynchronous sinks: a FIFO bounded in records
    // and in message bytes that drops, and counts, what does not fit.
    class BoundedQueue
    {
    public:
        // The records dropped since the last call, once the queue holds none
        // of those logged before them; else 0.
        uint64_t TakeDroppedIfDrained();

    protected:
        BoundedQueue() = default;
        template <typename ArgsT>
        explicit BoundedQueue(const ArgsT&)
        {
        }

        void enqueue(const boost::log::record_view& record);
        bool try_enqueue(const boost::log::record_view& record);
        bool try_dequeue_ready(boost::log::record_view& record) { return try_dequeue(record); }
        bool try_dequeue(boost::log::record_view& record);
        bool dequeue_ready(boost::log::record_view& record);
        void interrupt_dequeue();

    private:
        bool Fits(size_t size) const;
        void Push(const boost::log::record_view& record, size_t size);
        void Pop(boost::log::record_view& record);

        boost::mutex m_mutex;
        boost::condition_variable m_ready;
        std::deque<std::pair<boost::log::record_view, size_t>> m_queue;
        size_t m_bytes = 0;
        bool m_interrupted = false;
        uint64_t m_dropped = 0;
    };

    // One formatted line, as the formatter would make it, for text the sinks
    // write on their own.
    std::string NoticeLine(SeverityLevel level, const std::string& message);

    // Writes each record as a line to standard error; once the queue has
    // drained after dropping records, a line says how many. When a write
    // fails (the reader of a pipe went away) the console is given up for the
    // rest of the run and server.log says so once. After Stop's deadline
    // the records still coming are dropped and counted.
    class ConsoleBackend : public boost::log::sinks::basic_formatted_sink_backend<char,
                               boost::log::sinks::combine_requirements<boost::log::sinks::synchronized_feeding,
                                   boost::log::sinks::flushing>::type>
    {
    public:
        ConsoleBackend();
        ~ConsoleBackend();
        ConsoleBackend(const ConsoleBackend&) = delete;
        ConsoleBackend& operator=(const ConsoleBackend&) = delete;

        void SetQueue(BoundedQueue* queue) { m_queue = queue; }
        void consume(const boost::log::record_view& record, const string_type& line);
        void flush() {}

        // Sets the deadline for every write from now on, a write that waits
        // included. Any thread.
        void Stop(std::chrono::steady_clock::time_point deadline);
        // The records not written since the console was given up; empty text
        // when none. Only once the sink no longer feeds.
        std::string UnwrittenText() const;

    private:
        // False when the console was given up, before or during this write.
        bool Write(const std::string& text);
        void GiveUp(int error);

        static constexpr int64_t NoDeadline = INT64_MAX;

        BoundedQueue* m_queue = nullptr;
        int m_wake[2] = {-1, -1};
        std::atomic<int64_t> m_deadline{NoDeadline};
        // Why the console was given up: a system error, or 0 for the deadline.
        std::optional<int> m_givenUp;
        uint64_t m_unwritten = 0;
        Logger m_file;
    };

    // Appends each record as a line to a file with one write each, so a record
    // is in the file once written. When writing fails the console is told
    // once; the records are counted as lost until a write succeeds again,
    // which then puts a line with the count into the file and on the console.
    class FileBackend : public boost::log::sinks::basic_formatted_sink_backend<char,
                            boost::log::sinks::synchronized_feeding>
    {
    public:
        explicit FileBackend(const std::string& path);
        ~FileBackend();
        FileBackend(const FileBackend&) = delete;
        FileBackend& operator=(const FileBackend&) = delete;

        void SetQueue(BoundedQueue* queue) { m_queue = queue; }
        void consume(const boost::log::record_view& record, const string_type& line);

    private:
        // False with errno set when the text could not be written whole.
        bool Write(const std::string& text);
        std::string RecoveredText() const;

        std::string m_name;
        int m_fd = -1;
        BoundedQueue* m_queue = nullptr;
        uint64_t m_lost = 0;
        // A write that failed part way left a line without its end.
        bool m_lineOpen = false;
        Logger m_console;
    };
}
