#pragma once

// The address list's tables as the store makes them: Notify, the
// do-not-mail list and the fields. Every writer that may be first to need
// one (the list's record set, the returned record's removals and undo)
// makes it from here, so that the tables are the same whoever made them.
namespace ListTables {

inline constexpr const char *kNotify =
    "CREATE TABLE IF NOT EXISTS Notify (ID INTEGER PRIMARY KEY, email TEXT)";
// One row an address in any letter case.
inline constexpr const char *kDoNotMail =
    "CREATE TABLE IF NOT EXISTS DoNotMail (email TEXT NOT NULL PRIMARY KEY COLLATE NOCASE,"
    " since TEXT)";
// The address and the name with ASCII letters folded, as the duplicate
// check and AddressFields::nameKey fold them.
inline constexpr const char *kField =
    "CREATE TABLE IF NOT EXISTS Field (email TEXT NOT NULL COLLATE NOCASE,"
    " name TEXT NOT NULL COLLATE NOCASE, value TEXT, PRIMARY KEY (email, name))";

} // namespace ListTables
