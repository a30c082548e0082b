#pragma once

#include "store/addressarray.h"
#include "store/addressfields.h"

#include <QObject>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVector>

// The registered addresses: table Notify, field email, in the SQLite file
// data.mdb of the working directory. Windows reach it through a DataControl
// (one per window, each with its own connection) and its record set.
//
// Store operations never show anything: they return a StoreError, and the
// window that called them shows its message.

class QSqlError;
struct sqlite3;
class StoreConnection;

class StoreError
{
public:
    enum Kind {
        NoError,
        NotADatabase, // another engine's file, a damaged file, a folder
        Locked,       // another writer kept it locked past the busy timeout
        CannotCreate, // no file, and none can be made in the folder
        CannotWrite,  // read-only file or folder, full disk
        Failed,       // anything else
        Moved,        // the open file is no longer the one under the name
        AlreadyRegistered, // UpdateUnlessRegistered found the address stored
        NoRowIdentity, // the table has no row identity to remove one record by
        NotListed,     // the address a field was written for is no longer on the list
        BadFieldName,  // a field name that AddressFields::whyNameUnusable refuses
    };
    enum Operation { Reading, LookingUp, Adding, Removing, Importing, ReadingRecord, Recording,
                     RemovingAddresses /* many at once, onto the do-not-mail list */,
                     AllowingAddresses /* off the do-not-mail list again */,
                     ReadingFields, EditingField };

    StoreError() = default;
    StoreError(Kind kind, Operation operation, const QString &path, const QString &detail);
    // What SQLite reported, sorted into a kind (the delivery record's own
    // connection reports through this too).
    static StoreError fromSqlError(const QSqlError &error, Operation operation,
                                   const QString &path);
    // The same from SQLite's own interface (the last failure on that handle),
    // reported as Qt's driver would report it.
    static StoreError fromSqlite(sqlite3 *handle, Operation operation, const QString &path);

    bool isError() const { return m_kind != NoError; }
    Kind kind() const { return m_kind; }
    QString path() const { return m_path; }
    QString detail() const { return m_detail; }

    // For the user: names data.mdb, what failed and what to do about it.
    QString message() const;

private:
    Kind m_kind = NoError;
    Operation m_operation = Reading;
    QString m_path;
    QString m_detail;
};

// A snapshot of the table, or of the records that a filter matched, with a
// current position. Copies share one state: the record set that a caller
// takes from the control is the control's until the next Refresh, which gives
// the control a new one and leaves the old one, content and position, to
// whoever still holds it.
class SubscriberRecordset
{
public:
    struct Record
    {
        qint64 rowId = 0; // the table's own row identity, not a column of that name
        QString email;
        bool identified = true; // false when read from a table that has none
    };
    struct State;

    // What Delete removes: the current record alone, the only kind there is.
    enum Affect { AffectCurrent = 1 };

    // One field of the current record, read or (for a new record) written.
    class Field
    {
    public:
        QString Value() const;
        void setValue(const QString &value);

    private:
        friend class SubscriberRecordset;
        Field(QSharedPointer<State> state, bool known) : d(std::move(state)), m_known(known) {}
        QSharedPointer<State> d;
        bool m_known;
    };

    // Empty and at its end, with no connection behind it.
    SubscriberRecordset();

    int RecordCount() const;
    // True when the position lies after the last record (EOF in other
    // tongues; the C library owns that name).
    bool isEOF() const;
    void MoveFirst();
    void MoveNext();
    // "email" is the only field; any other name reads empty and takes nothing.
    Field Fields(const QString &name) const;
    // The email of the current record and of each one after it, in the
    // store's order: a walk, which leaves the record set at its end.
    QStringList readToTheEnd();
    // Every record's email in the store's order, compact (a broadcast of a
    // million holds this); the position is left as it is.
    AddressArray addresses() const;

    // Shows only the records whose email equals the address, ignoring the
    // case of ASCII letters; positioned on the first of them. In force until
    // the control's next Refresh.
    StoreError Filter(const QString &address);
    // Starts a new record, current until Update writes it.
    void AddNew();
    // Writes the new record to the file, committed at once. An address that
    // is stored already is stored once more: two records, two subscribers.
    StoreError Update();
    // Writes the new record like Update unless its address is registered
    // already (equal but for the case of ASCII letters, as Filter matches);
    // then nothing is written, the new record stays pending and the error's
    // kind is AlreadyRegistered. The look-up and the write are one
    // transaction that takes the write lock first: of two programs adding
    // one address at once, the second waits for the first and then finds it.
    StoreError UpdateUnlessRegistered();
    // Writes a record for each address that is not registered yet (as
    // UpdateUnlessRegistered compares), in their order, all in one
    // transaction under the write lock: all of them are in the file, or
    // none. Says how many were written; an address another program added
    // since the caller last looked is left out. The last one written is
    // current.
    StoreError addAllUnlessRegistered(const QStringList &addresses, qsizetype *added);
    // The same, with the fields of the import's ticked columns in the same
    // transaction: each address written gets its values, and with
    // fields.updateListed so does each address of fields.values already on
    // the list; *updated says how many of those had a value changed. A
    // failure anywhere leaves the list and every field as they were.
    StoreError addAllUnlessRegistered(const QStringList &addresses, qsizetype *added,
                                      const FieldImport &fields, qsizetype *updated);
    // One field of an address on the list (letter case aside), written at
    // once in a transaction of its own under the write lock. The name is
    // matched ignoring case; a new one is kept as given. NotListed when the
    // address has no record now, BadFieldName for a name that cannot be one.
    StoreError setField(const QString &address, const QString &name, const QString &value);
    // Removes the current record from the file, committed at once; the
    // address's fields go with it when it was the address's last record. With no
    // current record (at the end) nothing is deleted. A table without a row
    // identity (WITHOUT ROWID, or its own columns named rowid, _rowid_ and
    // oid) is read and added to, but never removed from: NoRowIdentity.
    StoreError Delete(int affect = AffectCurrent);

    // Removes every record whose email equals one of the addresses (ASCII
    // case aside, duplicates included) and puts the addresses it removed on
    // the do-not-mail list (table DoNotMail), all in one transaction under
    // the write lock: all of it is in the file, or none. Says how many
    // records went. Reads neither the row identity nor the order: a table
    // without one loses its records all the same. Their fields go too.
    StoreError removeAll(const QStringList &addresses, qsizetype *removed);
    // The do-not-mail list, in the order its addresses came; empty while the
    // file has no such table.
    StoreError readDoNotMail(QStringList *addresses) const;
    // Takes every address of the do-not-mail list that equals one of these
    // (ASCII case aside) off it again, in one transaction under the write
    // lock: all of them, or none. Says how many went. The list (Notify) is
    // left as it is.
    StoreError allowAgain(const QStringList &addresses, qsizetype *allowed);

private:
    friend class DataControl;
    explicit SubscriberRecordset(QSharedPointer<State> state);
    // The new record is in the file under this row: it becomes current.
    void takeWrittenRecord(qint64 rowId);
    QSharedPointer<State> d;
};

class DataControl : public QObject
{
    Q_OBJECT

public:
    explicit DataControl(QObject *parent = nullptr);
    ~DataControl() override;

    static QString fileName();
    // What every connection to data.mdb goes by, the delivery record's too:
    // the first bytes of an SQLite file, and how long a write waits for
    // another writer's lock before it gives up.
    static QByteArray sqliteHeader();
    static constexpr int kBusyTimeoutMs = 3000;

    // Connects if need be (data.mdb in the working directory of that moment,
    // created with its table when missing) and reads the whole table anew,
    // positioned on the first record. A file under that name other than the
    // one open (restored from a backup, moved, deleted, written over) is
    // opened anew, and a missing one made as at a first start. A failure
    // leaves the record set as it was; the next Refresh connects again.
    StoreError Refresh();
    SubscriberRecordset Recordset() const { return m_recordset; }
    // The do-not-mail list as the duplicate check compares addresses
    // (SubscriberAddress::matchKey), read alone, without the list: connects
    // as Refresh does. No data.mdb, or none of that table: empty, and
    // nothing is created.
    StoreError doNotMailKeys(QSet<QString> *keys);

    // The fields, connecting as doNotMailKeys does: no data.mdb, or no table
    // Field (another program's file), reads as no fields, and nothing is
    // created. Names of every field, each as first given, in the order they
    // first came.
    StoreError fieldNames(QStringList *names);
    // One address's fields (letter case aside), by name key. Cheap enough
    // for each message of a broadcast: the fields as they are at that moment.
    StoreError fieldsOf(const QString &address, FieldValues *values);
    // Every address's fields, by the address's match key; only the fields of
    // these name keys when some are given.
    StoreError allFields(QHash<QString, FieldValues> *fields, const QStringList &nameKeys = {});

private:
    QSharedPointer<StoreConnection> m_connection;
    SubscriberRecordset m_recordset;
};
