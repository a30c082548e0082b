#pragma once

#include <QByteArray>

#include <sqlite3.h>

// A statement on SQLite's own interface, finalized when it goes: what the
// store's bulk readers and writers use where a million rows would make Qt's
// per-value QVariant the larger cost.
class SqliteStatement
{
public:
    SqliteStatement(sqlite3 *db, const char *sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr) != SQLITE_OK)
            m_statement = nullptr;
    }
    ~SqliteStatement() { sqlite3_finalize(m_statement); }
    SqliteStatement(const SqliteStatement &) = delete;
    SqliteStatement &operator=(const SqliteStatement &) = delete;

    bool isValid() const { return m_statement; }
    sqlite3_stmt *get() const { return m_statement; }
    // The bytes must stay in place until the statement is reset.
    void bind(int index, const QByteArray &text)
    {
        sqlite3_bind_text(m_statement, index, text.constData(), int(text.size()), SQLITE_STATIC);
    }
    // One run of a statement that returns no rows.
    bool run()
    {
        const int step = sqlite3_step(m_statement);
        sqlite3_reset(m_statement);
        return step == SQLITE_DONE;
    }

private:
    sqlite3_stmt *m_statement = nullptr;
};
