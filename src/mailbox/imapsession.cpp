#include "mailbox/imapsession.h"

// Stub until the client is built.
struct ImapSession::Private
{
    ImapTimeouts timeouts;
    QList<QSslCertificate> extraCaCertificates;
    QSslCertificate peerCertificate;
    QList<QSslError> certificateErrors;
};

ImapSession::ImapSession(QObject *parent) : QObject(parent), d(new Private) {}
ImapSession::~ImapSession() { delete d; }
void ImapSession::setTimeouts(const ImapTimeouts &timeouts) { d->timeouts = timeouts; }
void ImapSession::setExtraCaCertificates(const QList<QSslCertificate> &certificates)
{
    d->extraCaCertificates = certificates;
}
ImapSession::State ImapSession::state() const { return State::Idle; }
bool ImapSession::isOpen() const { return false; }
void ImapSession::open(const ImapAccount &) { emit failed(QStringLiteral("Not built yet.")); }
void ImapSession::listFolders() {}
void ImapSession::examine(const QString &) {}
void ImapSession::searchFrom(quint32) {}
void ImapSession::searchHeader(const QByteArray &, const QString &) {}
void ImapSession::fetch(const QVector<quint32> &, qint64) {}
void ImapSession::logout() {}
void ImapSession::abort() {}
const QSslCertificate &ImapSession::peerCertificate() const { return d->peerCertificate; }
const QList<QSslError> &ImapSession::certificateErrors() const { return d->certificateErrors; }
bool ImapSession::certificateRefused() const { return false; }
QString ImapSession::tlsDescription() const { return {}; }
QStringList ImapSession::capabilities() const { return {}; }
