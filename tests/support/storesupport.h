#pragma once

#include "store/subscriberstore.h"

#include <QByteArray>
#include <QSqlDatabase>
#include <QStringList>
#include <QVariantList>

namespace TestSupport {

// Stands for a record whose email holds no value.
extern const QString kNullEmail;

// A connection to data.mdb in the working directory (or to another file
// there, a backup say) that is not the program's: another program, or the
// test looking at the file.
class OtherProgram
{
public:
    explicit OtherProgram(const QString &fileName = QStringLiteral("data.mdb"));
    ~OtherProgram();
    OtherProgram(const OtherProgram &) = delete;
    OtherProgram &operator=(const OtherProgram &) = delete;

    QSqlDatabase db() const;
    bool exec(const QString &sql, const QVariantList &values = {});
    // The addresses in the store's order; kNullEmail for a record without one.
    QStringList emails();

private:
    QString m_name;
};

// Creates data.mdb (or the file named) with its table, holding these
// addresses in this order.
bool seedStore(const QStringList &emails, const QString &fileName = QStringLiteral("data.mdb"));

// Adds these addresses to data.mdb one by one through the store, as the Users
// window's Add does.
bool addThroughStore(const QStringList &emails);

// Reads on from the current record; copies share the position, so this moves
// the record set it is given to its end.
QStringList walk(SubscriberRecordset records);

// A file laid out like another engine's database (Jet 4).
QByteArray fileOfAnotherEngine();

// The newest broadcast in data.mdb's delivery record, "address outcome" a
// row ("none" for a row without one), with ": reason" after a skipped one
// if asked; "(no record)" if there is none.
QStringList recordedOutcomes(bool withSkipReasons = false);

// The table Field of data.mdb as another program reads it: "email|name|value"
// a row in the order written; {"(no table)"} when there is none.
QStringList fieldRows(const QString &fileName = QStringLiteral("data.mdb"));

} // namespace TestSupport
