#include "broadcast/mailboxcheck.h"

// Stub until the check is built.
struct MailboxCheck::Private
{
};

MailboxCheck::MailboxCheck(MailboxCheckHost *host, QObject *parent)
    : QObject(parent), m_host(host)
{
}

MailboxCheck::~MailboxCheck() { delete d; }

QString MailboxCheck::whyCannotCheck() const
{
    return QStringLiteral("No mailbox is set.");
}

void MailboxCheck::start()
{
    m_result = MailboxCheckResult();
    m_result.problem = whyCannotCheck();
    emit finished();
}

void MailboxCheck::cancel() {}

QString MailboxCheck::undo(qint64, qsizetype *restored)
{
    *restored = 0;
    return QStringLiteral("Not built yet.");
}

QString MailboxCheck::removeProposed(qint64, const QStringList &)
{
    return QStringLiteral("Not built yet.");
}
