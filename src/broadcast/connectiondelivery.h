#pragma once

#include "broadcast/placeholderfill.h"
#include "smtp/smtpconversation.h"
#include "smtp/smtpmessage.h"
#include "store/connectionsettings.h"

// How the connection settings shape a delivery, for Send Mail and Test alike.
namespace ConnectionDelivery {

// The delivery's server is set already: the trusted certificate holds only
// for the server and port it was trusted for.
inline void apply(const ConnectionSettings &connection, SmtpDelivery *delivery)
{
    delivery->port = connection.port;
    // With the defaults, today's plain HELO conversation, byte for byte.
    delivery->extended = !connection.isDefault();
    switch (connection.security) {
    case ConnectionSettings::Security::None: delivery->security = SmtpDelivery::Security::None; break;
    case ConnectionSettings::Security::StartTls:
        delivery->security = SmtpDelivery::Security::StartTls;
        break;
    case ConnectionSettings::Security::Tls: delivery->security = SmtpDelivery::Security::Tls; break;
    }
    delivery->signIn = connection.signIn;
    delivery->userName = connection.userName;
    delivery->pinnedCertificate.clear();
    delivery->pinnedExpiredAccepted = false;
    if (connection.pinHoldsFor(delivery->server, connection.port)) {
        delivery->pinnedCertificate = connection.pinnedCertificate;
        delivery->pinnedExpiredAccepted = connection.pinnedExpiredAccepted;
    }
}

// Empty when every message can carry the options, else what is wrong and
// what to do, for the user: the message builder's own rule.
inline QString whyUnusable(const MessageSettings &options)
{
    if (const QString why = SmtpMessage::whyListIdUnusable(options.listName, options.listId);
        !why.isEmpty())
        return why;
    // Templates: checked as an address without fields would fill them.
    if (options.fillPlaceholders)
        return PlaceholderFill::whyOptionsUnusable(options);
    return SmtpMessage::whyOptionsUnusable(options.unsubscribeAddress, options.unsubscribeLink,
                                           options.replyTo, options.unsubscribeLine);
}

// What each message carries besides the typed text.
inline void applyMessageSettings(const MessageSettings &options, SmtpDelivery *delivery)
{
    delivery->unsubscribeAddress = options.unsubscribeAddress;
    delivery->unsubscribeLink = options.unsubscribeLink;
    delivery->replyTo = options.replyTo;
    delivery->unsubscribeLine = options.unsubscribeLine;
    // On plain messages too: it names the list, whatever the message carries.
    delivery->listName = options.listId.isEmpty() ? QString() : options.listName;
    delivery->listId = options.listId;
}

// "name <id>", as List-Id carries it and the record keeps it; empty for none.
inline QString listIdLine(const MessageSettings &options)
{
    if (options.listId.isEmpty())
        return {};
    const QString id = QLatin1Char('<') + options.listId + QLatin1Char('>');
    return options.listName.isEmpty() ? id : options.listName + QLatin1Char(' ') + id;
}

// The keyring entry and the memory slot of a password: one per user and server.
inline QString passwordAccount(const ConnectionSettings &connection, const QString &server)
{
    return connection.userName + QLatin1Char('@') + server;
}

} // namespace ConnectionDelivery
