/*
 * Provides the queueing strategy and the two backends of the asynchronous log sinks. The frontend
 * puts records into a BoundedQueue, which drops and counts what exceeds its bounds, and its
 * feeding thread passes each dequeued, formatted line to a backend's consume. After writing a
 * line, each backend asks the queue whether it has drained and, if so, appends a line with the
 * drop count. ConsoleBackend writes to standard error through poll, bounded by Stop's deadline.
 * FileBackend appends to its file and reports failures and recoveries through the console.
 */
#include "core/LogSinks.h"
#include "shared/WriteAll.h"

#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/expressions/message.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace vesk::logsinks
{
    namespace
    {
        // Only the message text counts towards the byte bound; a record with no message counts as
        // 0 bytes.
        size_t MessageSize(const boost::log::record_view& record)
        {
            const auto message = record[boost::log::expressions::smessage];
            return message ? message.get().size() : 0;
        }

        // The count decides the plural: 1 gives "1 record", 3 gives "3 records".
        std::string DroppedNotice(uint64_t dropped)
        {
            return NoticeLine(SeverityLevel::warning,
                "Log queue full: dropped " + std::to_string(dropped) + " record" + (dropped == 1 ? "" : "s"));
        }
    }

    // Drops happen only while the queue is non-empty, so the records still queued were logged
    // before them. Backends call this right after popping a record; it answers only once that
    // record was the last, and then resets the count.
    uint64_t BoundedQueue::TakeDroppedIfDrained()
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        if (!m_queue.empty())
            return 0;
        return std::exchange(m_dropped, 0);
    }

    bool BoundedQueue::Fits(size_t size) const
    {
        // An empty queue takes any record. Otherwise it needs fewer than 50000 records and at most
        // 8 MB in total. For example, a queue holding 8 MB minus 10 bytes refuses a 20-byte
        // message.
        return m_queue.empty() || (m_queue.size() < MaxQueuedRecords && m_bytes + size <= MaxQueuedBytes);
    }

    void BoundedQueue::Push(const boost::log::record_view& record, size_t size)
    {
        m_queue.emplace_back(record, size);
        m_bytes += size;
        // The consumer waits only while the queue is empty, so only the move from empty to one
        // record needs a wake-up.
        if (m_queue.size() == 1)
            m_ready.notify_one();
    }

    void BoundedQueue::Pop(boost::log::record_view& record)
    {
        // Swapping moves the record out without copying it, and the stored size keeps m_bytes in
        // step.
        record.swap(m_queue.front().first);
        m_bytes -= m_queue.front().second;
        m_queue.pop_front();
    }

    void BoundedQueue::enqueue(const boost::log::record_view& record)
    {
        const size_t size = MessageSize(record);
        boost::lock_guard<boost::mutex> lock(m_mutex);
        if (Fits(size))
            Push(record, size);
        else
            ++m_dropped;
    }

    bool BoundedQueue::try_enqueue(const boost::log::record_view& record)
    {
        // A full queue answers false: the core then calls enqueue, which
        // counts the drop.
        const size_t size = MessageSize(record);
        boost::unique_lock<boost::mutex> lock(m_mutex, boost::try_to_lock);
        if (!lock.owns_lock() || !Fits(size))
            return false;
        Push(record, size);
        return true;
    }

    bool BoundedQueue::try_dequeue(boost::log::record_view& record)
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        if (m_queue.empty())
            return false;
        Pop(record);
        return true;
    }

    bool BoundedQueue::dequeue_ready(boost::log::record_view& record)
    {
        boost::unique_lock<boost::mutex> lock(m_mutex);
        // An interrupt wins over queued records: it returns false once, with records left for
        // try_dequeue, and clears the flag so the next call waits again. The loop also absorbs
        // spurious wake-ups.
        while (!m_interrupted)
        {
            if (!m_queue.empty())
            {
                Pop(record);
                return true;
            }
            m_ready.wait(lock);
        }
        m_interrupted = false;
        return false;
    }

    void BoundedQueue::interrupt_dequeue()
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        m_interrupted = true;
        m_ready.notify_one();
    }

    std::string NoticeLine(SeverityLevel level, const std::string& message)
    {
        const std::time_t now = std::time(nullptr);
        std::tm local = {};
        localtime_r(&now, &local);
        char time[16];
        // "%H:%M:%S" gives 8 characters plus the terminator, which fits the 16-byte buffer.
        std::strftime(time, sizeof time, "%H:%M:%S", &local);
        std::ostringstream line;
        line << time << " | " << level << " | " << message;
        return line.str();
    }

    ConsoleBackend::ConsoleBackend()
    {
        // Without the pipe, Write polls standard error alone and finds the deadline only when a
        // wait ends on its own.
        if (::pipe2(m_wake, O_CLOEXEC) != 0)
            m_wake[0] = m_wake[1] = -1;
        m_file.add_attribute(FileOnlyAttribute, boost::log::attributes::constant<bool>(true));
    }

    ConsoleBackend::~ConsoleBackend()
    {
        for (const int fd : m_wake)
        {
            if (fd >= 0)
                ::close(fd);
        }
    }

    void ConsoleBackend::consume(const boost::log::record_view&, const string_type& line)
    {
        std::string text = line;
        text += '\n';
        if (const uint64_t dropped = m_queue ? m_queue->TakeDroppedIfDrained() : 0)
            text += DroppedNotice(dropped) + "\n";
        // After the console is given up, Write returns false at once, so every later record adds
        // to m_unwritten.
        if (!Write(text))
            ++m_unwritten;
    }

    void ConsoleBackend::Stop(std::chrono::steady_clock::time_point deadline)
    {
        // The deadline is stored as nanoseconds since the steady clock's epoch, in an atomic,
        // because the feeding thread reads it.
        m_deadline = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
        // Stays readable: a write that waits with no deadline wakes to see it.
        const char byte = 0;
        if (m_wake[1] >= 0)
            util::WriteAll(m_wake[1], &byte, 1);
    }

    std::string ConsoleBackend::UnwrittenText() const
    {
        if (m_unwritten == 0)
            return std::string();
        const std::string records = std::to_string(m_unwritten) + (m_unwritten == 1 ? " record" : " records");
        // A system error names itself; a 0 means the deadline ran out, with the 5 s of
        // ConsoleStopTime in the text.
        if (m_givenUp && *m_givenUp != 0)
            return records + " not written to the console after its output failed (" +
                std::strerror(*m_givenUp) + ")";
        return records + " not written to the console: it took no more within " +
            std::to_string(ConsoleStopTime.count()) + " s of the shut-down";
    }

    bool ConsoleBackend::Write(const std::string& text)
    {
        using Clock = std::chrono::steady_clock;
        size_t written = 0;
        while (!m_givenUp && written < text.size())
        {
            pollfd fds[2] = {{STDERR_FILENO, POLLOUT, 0}, {m_wake[0], POLLIN, 0}};
            nfds_t count = m_wake[0] >= 0 ? 2 : 1;
            int timeout = -1;
            const int64_t deadline = m_deadline;
            if (deadline != NoDeadline)
            {
                const int64_t left =
                    deadline - std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
                if (left <= 0)
                {
                    GiveUp(0);
                    break;
                }
                // Once a deadline is set, the wake pipe is left out: it stays readable and would
                // make poll return at once, in a spin.
                count = 1;
                // Rounded up to whole milliseconds, so poll never gets 0 before the deadline; 1.5
                // ms left gives (1500000 + 999999) / 1000000 = 2 ms.
                timeout = static_cast<int>((left + 999999) / 1000000);
            }
            const int ready = ::poll(fds, count, timeout);
            if (ready < 0 && errno != EINTR)
            {
                GiveUp(errno);
                break;
            }
            // Not writable yet, or woken for the deadline: look again.
            if (ready <= 0 || fds[0].revents == 0)
                continue;
            // Writable, or an error the write will name.
            const ssize_t n = ::write(STDERR_FILENO, text.data() + written,
                std::min(ConsoleWriteBytes, text.size() - written));
            // A write of 0 counts as EIO; EINTR and EAGAIN just poll again.
            if (n > 0)
                written += static_cast<size_t>(n);
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                GiveUp(n == 0 ? EIO : errno);
        }
        return written == text.size();
    }

    void ConsoleBackend::GiveUp(int error)
    {
        // m_file carries FileOnlyAttribute, so this warning goes to server.log and never back to
        // this console.
        m_givenUp = error;
        // The deadline's record is for the shut-down to write, in one line.
        if (error != 0)
            BOOST_LOG_SEV(m_file, SeverityLevel::warning)
                << "Cannot write to the console: " << std::strerror(error)
                << ". Records go to server.log only from now on.";
    }

    FileBackend::FileBackend(const std::string& path) : m_name(path)
    {
        // If the open fails, m_fd stays -1 and every Write fails with EBADF, so all records count
        // as lost.
        m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
        m_console.add_attribute(ConsoleOnlyAttribute, boost::log::attributes::constant<bool>(true));
    }

    FileBackend::~FileBackend()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool FileBackend::Write(const std::string& text)
    {
        if (m_fd < 0)
        {
            errno = EBADF;
            return false;
        }
        const size_t written = util::WriteAll(m_fd, text.data(), text.size());
        // A partial write leaves a line without its end; the next consume starts with a newline to
        // close it.
        m_lineOpen = m_lineOpen || (written > 0 && written < text.size());
        return written == text.size();
    }

    std::string FileBackend::RecoveredText() const
    {
        // For example, 1 lost gives "1 record was lost" and 3 gives "3 records were lost".
        return m_name + " can be written again: " + std::to_string(m_lost) + " record" +
            (m_lost == 1 ? " was" : "s were") + " lost";
    }

    void FileBackend::consume(const boost::log::record_view&, const string_type& line)
    {
        std::string text = m_lineOpen ? "\n" : "";
        if (m_lost > 0)
            text += NoticeLine(SeverityLevel::warning, RecoveredText()) + "\n";
        text += line;
        text += '\n';
        // This record was the last in the queue: the ones dropped were logged
        // after it.
        if (const uint64_t dropped = m_queue ? m_queue->TakeDroppedIfDrained() : 0)
            text += DroppedNotice(dropped) + "\n";

        if (Write(text))
        {
            m_lineOpen = false;
            if (m_lost > 0)
                BOOST_LOG_SEV(m_console, SeverityLevel::warning) << RecoveredText();
            m_lost = 0;
            return;
        }
        // The console hears of it once per failing spell; records the file
        // never got are counted for the line that ends the spell.
        const int error = errno;
        // errno is saved first because the logging call may change it. m_console carries
        // ConsoleOnlyAttribute, so the notice does not come back to the failing file.
        if (m_lost++ == 0)
            BOOST_LOG_SEV(m_console, SeverityLevel::error)
                << "Cannot write " << m_name << ": " << std::strerror(error)
                << ". Records are lost until it can be written again.";
    }
}
