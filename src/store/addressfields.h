#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

// What each address carries besides itself: named values such as a name or a
// member number, in the table Field of data.mdb (email, name, value). The
// fields belong to the address, not to one record of it: several records of
// an address share them, and they go when the last of its records does.
namespace AddressFields {

// The address itself; never a field of its own.
inline QString reservedName() { return QStringLiteral("email"); }

// A name as the user gave it: letters, digits, "_", "-" and spaces, not
// blank, not "email". Empty when usable, else why not, for the user.
QString whyNameUnusable(const QString &name);

// A name as names are matched: ASCII letters folded to lower case, as the
// store compares addresses (SubscriberAddress::matchKey).
QString nameKey(const QString &name);

} // namespace AddressFields

// One address's fields: the value under each name's key (AddressFields::nameKey).
using FieldValues = QHash<QString, QString>;

// Fields an import brings: the names of its ticked columns and, for each
// address of the file, its values in that order.
struct FieldImport
{
    QStringList names;
    // By the address's match key (SubscriberAddress::matchKey); a shorter
    // list leaves the rest of that address's fields as they are.
    QHash<QString, QStringList> values;
    // Addresses on the list already get these values too; without it only
    // the addresses added get fields.
    bool updateListed = false;
};
