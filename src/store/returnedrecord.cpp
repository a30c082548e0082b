#include "store/returnedrecord.h"

// Stubs until the tables are built.
struct ReturnedRecord::Private
{
};

namespace ReturnedKinds {
QString name(ReturnedKind kind)
{
    switch (kind) {
    case ReturnedKind::Bounced: return QStringLiteral("bounced");
    case ReturnedKind::Complained: return QStringLiteral("complained");
    case ReturnedKind::Unsubscribed: return QStringLiteral("unsubscribed");
    case ReturnedKind::Delayed: return QStringLiteral("delayed");
    }
    return {};
}

std::optional<ReturnedKind> fromName(const QString &name)
{
    for (ReturnedKind kind : {ReturnedKind::Bounced, ReturnedKind::Complained,
                              ReturnedKind::Unsubscribed, ReturnedKind::Delayed}) {
        if (ReturnedKinds::name(kind) == name)
            return kind;
    }
    return std::nullopt;
}
} // namespace ReturnedKinds

ReturnedRecord::ReturnedRecord() : d(new Private) {}
ReturnedRecord::~ReturnedRecord() = default;
StoreError ReturnedRecord::open() { return {}; }
bool ReturnedRecord::isOpen() const { return false; }
StoreError ReturnedRecord::secret(QByteArray *) { return {}; }
StoreError ReturnedRecord::existingSecret(QByteArray *) { return {}; }
QString ReturnedRecord::mailboxKey(const QString &server, quint16 port, const QString &userName,
                                   const QString &folder)
{
    return (server.trimmed() + QLatin1Char('/') + QString::number(port) + QLatin1Char('/')
            + userName + QLatin1Char('/') + folder).toLower();
}
StoreError ReturnedRecord::position(const QString &, MailboxPosition *) { return {}; }
StoreError ReturnedRecord::beginCheck(const QString &, qint64 *) { return {}; }
StoreError ReturnedRecord::wasRead(const QByteArray &, bool *) { return {}; }
StoreError ReturnedRecord::commitPage(qint64, const CheckPage &) { return {}; }
StoreError ReturnedRecord::endCheck(qint64, bool) { return {}; }
StoreError ReturnedRecord::checks(QVector<CheckSummary> *) { return {}; }
StoreError ReturnedRecord::unknownAddressFailures(const QString &, int *) { return {}; }
StoreError ReturnedRecord::delayedBroadcasts(const QString &, int *) { return {}; }
StoreError ReturnedRecord::deliveredAddress(qint64, qint64, QString *) { return {}; }
StoreError ReturnedRecord::undoCheck(qint64, qsizetype *) { return {}; }
StoreError ReturnedRecord::changesOf(qint64, QVector<AddressChange> *) { return {}; }
StoreError ReturnedRecord::eventsOf(qint64, QHash<qint64, QVector<ReturnedEvent>> *) { return {}; }
StoreError ReturnedRecord::counts(qint64, int *, int *) { return {}; }
