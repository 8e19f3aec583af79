#pragma once

#include <sqlite3.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace vesk::test
{
    // What another process reads in the file, so only what was committed:
    // the first column of the first row of sql as text, "" for none or NULL.
    inline std::string ReadOutside(const std::string& file, const std::string& sql)
    {
        sqlite3* db = nullptr;
        std::string value;
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
        {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
                value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return value;
    }

    // Another process's connection to a database file (a backup, an
    // operator's sqlite3 shell) holding a read transaction, which keeps every
    // writer of the file from committing until it ends.
    class OutsideReader
    {
    public:
        explicit OutsideReader(const std::string& file)
        {
            if (sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
                sqlite3_exec(m_db, "BEGIN; SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
                    SQLITE_OK)
                throw std::runtime_error("cannot read " + file);
        }

        ~OutsideReader()
        {
            Release();
            sqlite3_close(m_db);
        }

        OutsideReader(const OutsideReader&) = delete;
        OutsideReader& operator=(const OutsideReader&) = delete;

        void Release() { sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr); }

        // Ends the read once a writer waits for it to commit (no new reader
        // gets in then), or when the deadline passes; true in the first case.
        bool ReleaseOnceAWriterWaits(const std::string& file, std::chrono::milliseconds deadline)
        {
            sqlite3* probe = nullptr;
            sqlite3_open_v2(file.c_str(), &probe, SQLITE_OPEN_READONLY, nullptr);
            const auto end = std::chrono::steady_clock::now() + deadline;
            bool waited = false;
            while (!waited && std::chrono::steady_clock::now() < end)
            {
                waited = sqlite3_exec(probe, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) ==
                         SQLITE_BUSY;
                if (!waited)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            sqlite3_close(probe);
            Release();
            return waited;
        }

    private:
        sqlite3* m_db = nullptr;
    };
}
