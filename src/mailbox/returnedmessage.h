#pragma once

#include "smtp/returntokens.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>

// One recipient of a delivery status notification (RFC 3464), or of a bounce
// in a server's own words.
struct ReturnedRecipient
{
    QString address;    // Final-Recipient, else Original-Recipient: the bare address
    QString action;     // "failed", "delayed", ... lower case
    QString status;     // RFC 3463: "5.1.1"
    QString diagnostic; // Diagnostic-Code's text, as it came (unfolded)
};

// What a message in the mailbox is, read once with GMime: nothing here acts
// on it. A report is only ever matched through a Message-ID of ours whose
// MAC holds (ReturnTokens), found in the headers it returns.
struct ReturnedMessage
{
    enum class Kind {
        DeliveryReport,     // a DSN, or a server's own bounce recognised as one
        Complaint,          // a feedback report (RFC 5965)
        UnsubscribeRequest, // subject "unsubscribe", with or without a token
        AutoReply,          // RFC 3834, out-of-office, vacation
        Other,              // anything else: left alone
        Unrecognised,       // a report that could not be read or matched
    };
    Kind kind = Kind::Other;

    // The message's own headers, decoded, for the check's window.
    QString from;        // its bare address
    QString fromDisplay; // as a reader sees it
    QString subject;
    QStringList to;      // To and Cc, bare addresses
    QByteArray messageId;

    // A report about one of our messages: the delivery it names.
    std::optional<ReturnTokens::Delivery> delivery;
    // A DSN's recipients; one for a recognised non-standard bounce.
    QVector<ReturnedRecipient> recipients;
    // A feedback report: its Original-Rcpt-To, else the returned To.
    QString complainedAddress;
    QString feedbackType; // "abuse", ...
    // An unsubscribe request: its token, if any.
    QByteArray unsubscribeToken;
    // Why a report is unrecognised, for the user.
    QString why;

    // Reads the raw message (as fetched; possibly cut at the fetch's limit)
    // with that data.mdb's secret.
    static ReturnedMessage read(const QByteArray &raw, const QByteArray &secret);
    // A status that says the address does not exist: 5.1.1, 5.1.2, 5.1.3,
    // 5.1.6 and 5.1.10 (unknown user, bad domain, bad address, moved, null
    // MX); not 5.1.0 nor the other 5.1.x.
    static bool saysAddressUnknown(const QString &status);
    static bool isPermanent(const QString &status) { return status.startsWith(QLatin1Char('5')); }
};
