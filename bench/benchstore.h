#pragma once

#include "store/subscriberstore.h"

#include <sqlite3.h>

#include <cstdio>

// data.mdb of the working directory made by the store itself (its own
// schema), then COUNT addresses written in one transaction through SQLite
// directly, so that the fill is not what is measured. PATTERN takes each
// address's number ("%ld"), counted from FIRST.
inline bool fillAddresses(long count, const char *pattern, long first = 0)
{
    {
        DataControl control;
        if (control.Refresh().isError())
            return false;
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open(qPrintable(DataControl::fileName()), &db) != SQLITE_OK)
        return false;
    sqlite3_stmt *insert = nullptr;
    bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, "INSERT INTO Notify (email) VALUES (?1)", -1, &insert, nullptr)
            == SQLITE_OK;
    char email[64];
    for (long i = first; ok && i < first + count; ++i) {
        std::snprintf(email, sizeof email, pattern, i);
        sqlite3_bind_text(insert, 1, email, -1, SQLITE_STATIC);
        ok = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
    }
    if (!ok)
        std::fprintf(stderr, "fill: %s\n", sqlite3_errmsg(db));
    sqlite3_finalize(insert);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}
