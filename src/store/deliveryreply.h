#pragma once

#include <QString>

// What the delivery record keeps of a server's reply. A delivered address's
// 250 reply of the usual form ("250", maybe an enhanced status, then text
// ending in a queue id after "queued as", "id=" or "OK") is kept as its
// queue id alone, so that a million deliveries stay small; any other reply
// is kept in full. The kept id is stored behind an "@", a mark no reply kept
// in full by an earlier version starts with (each starts with its code);
// a reply kept in full that does start with it is stored with it doubled.
// Whatever reads Delivery's reply column shows it through shown().
namespace DeliveryReply {

// The text to store for this reply (its code beside it in a column of its own).
QString stored(const QString &code, const QString &reply);

// The reply as the report and the exports show it: a kept queue id as
// "250 queued as ID", anything else as stored.
QString shown(const QString &code, const QString &stored);

} // namespace DeliveryReply
