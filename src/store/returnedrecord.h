#pragma once

#include "store/addressfields.h"
#include "store/subscriberstore.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <memory>
#include <optional>

// What came back from a broadcast, kept beside the delivery record and never
// in place of it: a delivery's outcome stays as the server gave it, and the
// daily limit, the resume and Send Again to Failed go by the outcomes alone.
enum class ReturnedKind { Bounced, Complained, Unsubscribed, Delayed };

namespace ReturnedKinds {
// "bounced", "complained", "unsubscribed", "delayed": the record's words.
QString name(ReturnedKind kind);
std::optional<ReturnedKind> fromName(const QString &name);
} // namespace ReturnedKinds

// One event: a bounce, a delay, a complaint or an unsubscribe request, for
// one delivery (broadcast and seq; 0 and 0 for a request that names no
// delivery) and the address it concerns, as stored in Notify.
struct ReturnedEvent
{
    qint64 broadcast = 0;
    qint64 seq = 0;
    QString address;
    ReturnedKind kind = ReturnedKind::Bounced;
    QString status;     // RFC 3463, "5.1.1"; empty for a complaint or a request
    QString diagnostic; // the remote server's words, as they came
    QDateTime when;     // when the check read it
    qint64 check = 0;   // the check that read it
};

// Where reading a mailbox's folder got to: the folder's UIDVALIDITY and the
// last UID read. None yet: every message is new.
struct MailboxPosition
{
    bool known = false;
    quint32 uidValidity = 0;
    quint32 lastUid = 0;
    QDateTime lastChecked; // the end of the last check that read anything or found nothing new
};

// What a check did to an address of the list.
struct AddressChange
{
    enum class Action {
        Removed,  // off the list and onto the do-not-mail list
        Marked,   // an event recorded, the address left on the list
        Proposed, // its removal proposed to the user (temporary failures)
    };
    QString address;
    Action action = Action::Marked;
    ReturnedKind why = ReturnedKind::Bounced;
    QString status;
};

// One page of a check, written in one transaction: its events, the
// addresses it takes off the list (onto the do-not-mail list, their fields
// kept for an undo), the messages it read (by digest), and the position
// after it. A kill leaves the page written whole or not at all, so no
// message is read twice and none is lost.
struct CheckPage
{
    quint32 uidValidity = 0;
    quint32 lastUid = 0;
    QVector<ReturnedEvent> events;
    QStringList remove;          // as stored, or as the event names them (letter case aside)
    QVector<QByteArray> digests; // SHA-256 of each message read
};

struct CheckSummary
{
    qint64 id = 0;
    QDateTime started;
    QDateTime ended;
    QString mailbox; // the key it read (mailboxKey)
    int read = 0;
    int removed = 0;
    int marked = 0;
    bool undone = false;
};

// The tables of what came back, in data.mdb: MailboxState (where each
// mailbox's folder was read to), Returned (the events), MailboxCheck and
// MailboxChange (each check and what it did, for its undo), ReturnedSeen
// (the digests of the messages read) and ReturnSecret (the one secret of the
// Message-IDs and tokens). Each made with the first write. Errors come back
// as values; a connection of its own.
class ReturnedRecord
{
public:
    ReturnedRecord();
    ~ReturnedRecord();
    ReturnedRecord(const ReturnedRecord &) = delete;
    ReturnedRecord &operator=(const ReturnedRecord &) = delete;

    // data.mdb in the working directory, as DeliveryRecord opens it.
    StoreError open();
    bool isOpen() const;

    // The secret of this data.mdb: made (random) and kept the first time.
    StoreError secret(QByteArray *secret);
    // The same, read only: empty when none was made yet.
    StoreError existingSecret(QByteArray *secret);

    // "server/port/user/folder", folded: what a position is kept under.
    static QString mailboxKey(const QString &server, quint16 port, const QString &userName,
                              const QString &folder);
    StoreError position(const QString &mailbox, MailboxPosition *position);

    StoreError beginCheck(const QString &mailbox, qint64 *check);
    // Whether a message of that digest was read by any check before.
    StoreError wasRead(const QByteArray &digest, bool *read);
    StoreError commitPage(qint64 check, const CheckPage &page);
    // The check is over (completed or not): the position's lastChecked.
    StoreError endCheck(qint64 check, bool completed);
    StoreError checks(QVector<CheckSummary> *list); // newest first

    // Events of kind Bounced for that address whose status saysUnknown
    // takes for "the address does not exist" (the mailbox side's rule), from
    // every check, counting distinct deliveries.
    StoreError unknownAddressFailures(const QString &address,
                                      const std::function<bool(const QString &)> &saysUnknown,
                                      int *count);
    // The broadcasts with a Delayed event for that address.
    StoreError delayedBroadcasts(const QString &address, int *count);
    // The address of a delivery as the record has it; empty when none.
    StoreError deliveredAddress(qint64 broadcast, qint64 seq, QString *address);

    // Puts back what that check changed: each address it removed onto the
    // list again with the fields it had, off the do-not-mail list unless it
    // was there before the check; its events dropped. Says how many
    // addresses came back. Once only.
    StoreError undoCheck(qint64 check, qsizetype *restored);
    // What that check did, in order.
    StoreError changesOf(qint64 check, QVector<AddressChange> *changes);

    // For the Delivery Report: a broadcast's events by seq, and its sums.
    StoreError eventsOf(qint64 broadcast, QHash<qint64, QVector<ReturnedEvent>> *events);
    StoreError counts(qint64 broadcast, int *bounced, int *complained);

private:
    struct Private;
    std::unique_ptr<Private> d;
};
