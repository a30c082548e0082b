#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// What the mailbox's own server found about a message it received, from its
// Authentication-Results header (RFC 8601): the topmost one carrying its
// authserv-id, since any below it may have been written by anyone. And what
// the DKIM signature signs (its h= tag).
struct AuthenticationFindings
{
    bool found = false;     // a header with that authserv-id was there
    QString authservId;     // the one asked for, for the sentences
    QString fromDomain;     // the one given, for the sentences
    QString spf;            // "pass", "fail", "softfail", "none", ... lower case; empty: not said
    QString dkim;           // of the signature that aligns, else the first
    QString dkimDomain;     // its header.d
    bool dkimAligned = false; // its domain is the From domain or shares its organizational domain
    QString dmarc;
    bool hasDkimSignature = false;
    bool signsListUnsubscribe = false;     // h= covers List-Unsubscribe
    bool signsListUnsubscribePost = false; // and List-Unsubscribe-Post

    // One plain sentence each: SPF, DKIM (passes, its domain, aligned),
    // DMARC, and whether the signature covers the unsubscribe headers.
    QStringList sentences() const;
};

namespace AuthenticationResults {
// Reads the raw message for the server of that authserv-id; the From
// domain and its organizational domain (for alignment) given by the caller.
AuthenticationFindings read(const QByteArray &raw, const QString &authservId,
                            const QString &fromDomain, const QString &fromOrganizationalDomain);
// The authserv-id of the topmost Authentication-Results: what to propose
// for the mailbox's server. Empty when there is none.
QString topmostAuthservId(const QByteArray &raw);
} // namespace AuthenticationResults
