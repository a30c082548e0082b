// The import reader: any bytes read without a crash into a preview whose
// counts add up to its rows, whose addresses to add are usable, trimmed and
// each once (letter case aside), and whose repeats and invalid rows come in
// file order.
// Exporting the addresses it would add and reading that file again gives
// them back unchanged, and against a list that holds them, none is added;
// with them all on the do-not-mail list, all are left out, and put back in
// their order when included. Each address's field values line up with the
// columns beside the address column. Addresses found in the text for a
// removal are usable, each once, and found again as they are.
#include "fuzzsupport.h"
#include "store/addressexport.h"
#include "store/addressimport.h"
#include "store/addressremoval.h"
#include "store/subscriberaddress.h"

#include <QSet>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QStringList found = AddressRemoval::findAddresses(AddressImport::decodedText(bytes));
    QSet<QString> foundKeys;
    for (const QString &address : found) {
        FUZZ_CHECK(SubscriberAddress::isUsable(address), "only usable addresses are found");
        FUZZ_CHECK(!foundKeys.contains(SubscriberAddress::matchKey(address)),
                   "each address found once");
        foundKeys.insert(SubscriberAddress::matchKey(address));
    }
    FUZZ_CHECK(AddressRemoval::findAddresses(found.join(QLatin1Char('\n'))) == found,
               "found addresses are found again as they are");

    const AddressImport::Preview preview = AddressImport::preview(bytes, {});
    if (!preview.problem.isEmpty()) {
        FUZZ_CHECK(preview.toAdd.isEmpty() && preview.invalid.isEmpty(),
                   "a refused file adds nothing");
        return 0;
    }
    FUZZ_CHECK(preview.rows == preview.toAdd.size() + preview.alreadyListed + preview.repeated
                   + preview.invalid.size(),
               "every row counted once");
    FUZZ_CHECK(preview.alreadyListed == 0, "nothing on an empty list");
    QSet<QString> keys;
    for (const QString &address : preview.toAdd) {
        FUZZ_CHECK(SubscriberAddress::isUsable(address), "only usable addresses are added");
        FUZZ_CHECK(address == address.trimmed(), "added addresses are trimmed");
        FUZZ_CHECK(!keys.contains(SubscriberAddress::matchKey(address)), "each address added once");
        keys.insert(SubscriberAddress::matchKey(address));
    }
    for (qsizetype i = 0; i < preview.invalid.size(); ++i) {
        FUZZ_CHECK(preview.invalid.at(i).row >= 1, "rows count from 1");
        FUZZ_CHECK(i == 0 || preview.invalid.at(i).row > preview.invalid.at(i - 1).row,
                   "invalid rows in file order");
    }
    FUZZ_CHECK(preview.duplicates.size() == preview.repeated, "each repeat listed");
    for (qsizetype i = 0; i < preview.duplicates.size(); ++i) {
        const AddressImport::DuplicateRow &row = preview.duplicates.at(i);
        FUZZ_CHECK(row.earlierRow >= 1 && row.earlierRow < row.row, "a repeat names an earlier row");
        FUZZ_CHECK(i == 0 || row.row > preview.duplicates.at(i - 1).row, "repeats in file order");
    }
    for (const AddressImport::FieldColumn &column : preview.fieldColumns)
        FUZZ_CHECK(column.position != preview.column && !column.name.isEmpty(),
                   "a field column is another column, named");
    for (auto it = preview.fieldValues.cbegin(); it != preview.fieldValues.cend(); ++it)
        FUZZ_CHECK(it->size() == preview.fieldColumns.size(), "a value for each field column");
    if (preview.toAdd.isEmpty())
        return 0;

    // What UTF-8 carries of each (a lone surrogate becomes U+FFFD); the
    // letter in front keeps a leading U+FEFF from reading as a byte-order mark.
    QStringList expected;
    for (const QString &address : preview.toAdd)
        expected.append(FuzzSupport::encodable(QLatin1Char('x') + address).mid(1));
    const AddressImport::Preview again =
        AddressImport::preview(AddressExport::csv(preview.toAdd), {});
    FUZZ_CHECK(again.problem.isEmpty() && again.invalid.isEmpty(), "an export reads cleanly");
    FUZZ_CHECK(again.toAdd == expected, "an export reads back as it was");

    const AddressImport::Preview listed = AddressImport::preview(bytes, preview.toAdd);
    FUZZ_CHECK(listed.toAdd.isEmpty(), "nothing new against a list that holds it all");
    FUZZ_CHECK(listed.alreadyListed == preview.toAdd.size() + preview.repeated,
               "every usable row found on the list");

    const AddressImport::Preview unsubscribed = AddressImport::preview(bytes, {}, preview.toAdd);
    FUZZ_CHECK(unsubscribed.toAdd.isEmpty()
                   && unsubscribed.unsubscribed.size() == preview.toAdd.size(),
               "every address on the do-not-mail list left out");
    FUZZ_CHECK(AddressImport::addressesToAdd(unsubscribed, true) == preview.toAdd,
               "included anyway, in the file's order");
    return 0;
}
