/*
 * Qt Test cases for turning the bytes of an address file into a list of importable addresses,
 * writing that list into the store, and exporting it as CSV. File bytes go through
 * AddressImport::preview(), whose result feeds addressesToAdd() and fieldImport(); from there the
 * addresses reach the store through a record set or through BulkWrites::importAddresses(). The
 * bulk tests use the record set's result as the yardstick for the bulk path, and CancelAtStep
 * stops a job at a chosen step to check that nothing has changed. Each test row runs in a
 * temporary folder made the current one, so fixed relative names such as data.mdb and list.csv
 * never meet those of another row. A store has to be seeded before a DataControl is refreshed, and
 * refreshed before its record set is used.
 */
#include "store/addressexport.h"
#include "store/addressimport.h"
#include "store/bulkjob.h"
#include "store/bulkwrites.h"
#include "store/subscriberstore.h"
#include "storesupport.h"
#include "testsupport.h"

#include <QDir>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QtTest>

using AddressImport::InvalidReason;
using TestSupport::OtherProgram;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

// WriteBom is needed because these encodings fix the byte order themselves, so the encoder would
// otherwise write no mark and the preview tests would lose the mark they mean to put in front of
// the text.
QByteArray utf16(QStringConverter::Encoding encoding, const QString &text)
{
    QStringEncoder encoder(encoding, QStringConverter::Flag::WriteBom);
    return encoder(text);
}

// The rows left out as the tables write them, in the file's order:
// "row:reason", a repeat as "row:repeats <earlier row>".
QStringList skipped(const AddressImport::Preview &preview)
{
    // The map is keyed by row number, so walking it merges the two separate lists into file order:
    // duplicates at rows 2 and 6 with an invalid row 4 come out as 2, 4, 6. A row reported in both
    // lists would show only its invalid reason, which is inserted last.
    QMap<qsizetype, QString> lines;
    for (const AddressImport::DuplicateRow &row : preview.duplicates) {
        // An earlierRow of 0 means the address matched the registered list, not a row of the file;
        // row numbers start at 1, so 0 cannot be a real row.
        lines.insert(row.row, row.earlierRow == 0
                                  ? QStringLiteral("listed")
                                  : QStringLiteral("repeats %1").arg(row.earlierRow));
    }
    for (const AddressImport::InvalidRow &row : preview.invalid) {
        // Every reason other than Empty and NoAt is shown as "control", so a reason added to the
        // enum later would appear under that word until it gets a branch here.
        const char *reason = row.reason == InvalidReason::Empty ? "empty"
            : row.reason == InvalidReason::NoAt                 ? "no @"
                                                                : "control";
        lines.insert(row.row, QLatin1String(reason));
    }
    QStringList shown;
    for (auto it = lines.cbegin(); it != lines.cend(); ++it)
        shown << QStringLiteral("%1:%2").arg(it.key()).arg(it.value());
    return shown;
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data supplies the rows for the slot
// of the same name without the suffix, and init() and cleanup() run around each row, so no row
// sees the files of the one before.
class AddressImportTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void preview_data();
    void preview();
    void previewLeavesOutTheDoNotMailList_data();
    void previewLeavesOutTheDoNotMailList();
    void previewListsTheOtherColumns_data();
    void previewListsTheOtherColumns();
    void exportIsPlainCsv();
    void exportGuardsFormulas_data();
    void exportGuardsFormulas();
    void exportThenImportGivesTheSameList();
    void exportThenImportKeepsTheFields();
    void failedExportLeavesNoFile();
    void importIsAllOrNothing_data();
    void importIsAllOrNothing();
    void bulkImportAsTheStoreOrNothing_data();
    void bulkImportAsTheStoreOrNothing();
    void bulkImportOfManyAsTheStore_data();
    void bulkImportOfManyAsTheStore();
    void exportCancelledLeavesTheFileAsItWas_data();
    void exportCancelledLeavesTheFileAsItWas();

private:
    // Owned by the test object: made in init(), deleted and set back to null in cleanup(). Tests
    // that switch to another folder return to this one by its path.
    QTemporaryDir *dir = nullptr;
    QString previousDir;
};

void AddressImportTest::init()
{
    dir = new QTemporaryDir;
    previousDir = QDir::currentPath();
    // Without this switch the relative names in the tests would point into the folder the program
    // was started from, so a failure here fails the test before it writes anything.
    QVERIFY(QDir::setCurrent(dir->path()));
}

void AddressImportTest::cleanup()
{
    // The old folder comes back first, because deleting the QTemporaryDir removes its folder, and
    // some platforms refuse to remove the current folder of a running process.
    QDir::setCurrent(previousDir);
    delete dir;
    dir = nullptr;
}

void AddressImportTest::preview_data()
{
    // Values streamed into a row must follow the order and exact types of these columns. The
    // counts are declared int so that plain literals such as 0 fit; preview() converts them to
    // qsizetype for the comparison.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("registered");
    QTest::addColumn<QStringList>("toAdd");
    QTest::addColumn<int>("alreadyListed");
    QTest::addColumn<int>("repeated");
    QTest::addColumn<QStringList>("skipped"); // duplicates and invalid rows
    QTest::addColumn<bool>("refused"); // nothing importable: a message instead

    const QStringList none;
    // The two rows holding only a semicolon are expected neither as invalid nor in the row count:
    // preview.rows has to be 2, for Ann and Bob.
    QTest::newRow("spreadsheet: byte-order mark, semicolons, trailing empty rows")
        << QByteArray("\xEF\xBB\xBFName;Email\r\nAnn;ann@x.org\r\nBob;bob@x.org\r\n;\r\n;\r\n")
        << none << QStringList{"ann@x.org", "bob@x.org"} << 0 << 0 << none << false;
    // The Note column has an @ in three rows and MAIL in only two, yet MAIL wins by its heading.
    // The heading counts as row 1, so the row without an address is reported as row 3.
    QTest::newRow("header in another column than the one with most @")
        << QByteArray("Note,MAIL\nsee a@b,ann@x.org\nsee c@d,\nsee e@f,bob@x.org\n")
        << none << QStringList{"ann@x.org", "bob@x.org"} << 0 << 0 << QStringList{"3:empty"}
        << false;
    // The third column has an @ in three rows and the second only in "Carl @home", so the third is
    // chosen. The first row is data here and must not be dropped as a heading.
    QTest::newRow("no header: the column with an @ in most rows")
        << QByteArray("1\tAnn\tann@x.org\n2\tBob\tbob@x.org\n3\tCarl @home\tcarl@x.org\n")
        << none << QStringList{"ann@x.org", "bob@x.org", "carl@x.org"} << 0 << 0 << none
        << false;
    QTest::newRow("quoted fields: commas, doubled quotes, a line break")
        << QByteArray("name,email\n\"Doe, Ann\",ann@x.org\n\"Say \"\"hi\"\"\",  \"bob@x.org\"  \n"
                      "\"two\nlines\",\"x,y@x.org\"\nDan,dan-at-x.org\n")
        << none << QStringList{"ann@x.org", "bob@x.org", "x,y@x.org"} << 0 << 0
        << QStringList{"5:no @"} << false;
    QTest::newRow("CR-only line ends")
        << QByteArray("email\rann@x.org\rbob@x.org\r") << none
        << QStringList{"ann@x.org", "bob@x.org"} << 0 << 0 << none << false;
    // Neither byte above 0x7F forms valid UTF-8 where it stands. The 0x80 tells Windows-1252 from
    // Latin-1, since only the former has the euro sign there.
    QTest::newRow("Windows-1252")
        << QByteArray("email\r\nj\xF6rg@x.org\r\n\x80uro@x.org\r\n") << none
        << QStringList{QString::fromUtf8("jörg@x.org"), QString::fromUtf8("€uro@x.org")} << 0 << 0
        << none << false;
    QTest::newRow("UTF-16 little-endian")
        << utf16(QStringConverter::Utf16LE, QString::fromUtf8("name;email\r\nZoë;zoë@x.org\r\n"))
        << none << QStringList{QString::fromUtf8("zoë@x.org")} << 0 << 0 << none << false;
    QTest::newRow("UTF-16 big-endian")
        << utf16(QStringConverter::Utf16BE, QString::fromUtf8("zoë@x.org\nann@x.org\n"))
        << none << QStringList{QString::fromUtf8("zoë@x.org"), "ann@x.org"} << 0 << 0 << none
        << false;
    QTest::newRow("one address a line, empty lines and a stray quote")
        << QByteArray("ann@x.org\n\n  \n\"bob@x.org\n'carl'@x.org\n") << none
        << QStringList{"ann@x.org", "bob@x.org", "'carl'@x.org"} << 0 << 0 << none << false;
    QTest::newRow("an apostrophe before a formula's first character goes, any other stays")
        << QByteArray("email\n'=1+1@x.org\n'@SUM(1+1)@x.org\n'-x@x.org\n'+y@x.org\n"
                      "'ann'@x.org\n''=z@x.org\n\"'\tz@x.org\"\n")
        << none
        << QStringList{"=1+1@x.org", "@SUM(1+1)@x.org", "-x@x.org", "+y@x.org", "'ann'@x.org",
                       "'=z@x.org"}
        << 0 << 0 << QStringList{"8:control"} << false;
    // The registered list takes precedence over repeats within the file: row 6 repeats row 2, but
    // both are counted as listed, giving 2 listed and 1 repeated.
    QTest::newRow("duplicates in the file and against the list")
        << QByteArray("email\nann@x.org\nbob@x.org\nBOB@x.org\ncarl@x.org\nann@X.ORG\n")
        << QStringList{"Ann@X.org"} << QStringList{"bob@x.org", "carl@x.org"} << 2 << 1
        << QStringList{"2:listed", "4:repeats 3", "6:listed"} << false;
    // A quoted empty cell is a row with an empty address and is reported as 4:empty, unlike a
    // blank line, which is passed over without mention.
    QTest::newRow("invalid rows with their row numbers")
        << QByteArray("email\nann@x.org\nnot-an-address\n\"\"\n\"tab\there@x.org\"\nbob@x.org\n")
        << none << QStringList{"ann@x.org", "bob@x.org"} << 0 << 0
        << QStringList{"3:no @", "4:empty", "5:control"} << false;
    QTest::newRow("empty file") << QByteArray() << none << none << 0 << 0 << none << true;
    // The literal is split after the byte-order mark because a hex escape takes in all hex digits
    // that follow, and the first letter of "email" is one.
    QTest::newRow("a header and nothing under it")
        << QByteArray("\xEF\xBB\xBF" "email\r\n") << none << none << 0 << 0 << none << true;
    // QByteArrayLiteral keeps the zero bytes inside the data; the QByteArray constructor for a
    // plain C string would stop at the first one and the case would lose its point.
    QTest::newRow("binary file")
        << QByteArrayLiteral("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10 a@b.c") << none << none << 0
        << 0 << none << true;
    QTest::newRow("binary file without a zero byte")
        << QByteArray("PK\x03\x04\x14\x06\x08\x01\x02\x03\x04\x05\x06\x07\x0e\x0f a@b.c") << none
        << none << 0 << 0 << none << true;
}

void AddressImportTest::preview()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, registered);
    QFETCH(QStringList, toAdd);
    QFETCH(int, alreadyListed);
    QFETCH(int, repeated);
    QFETCH(QStringList, skipped);
    QFETCH(bool, refused);

    const AddressImport::Preview preview = AddressImport::preview(file, registered);
    // A refusal is told by a non-empty problem text. The lists and counts are still compared for
    // refused files, where they have to be empty and zero.
    QCOMPARE(!preview.problem.isEmpty(), refused);
    QCOMPARE(preview.toAdd, toAdd);
    QCOMPARE(preview.alreadyListed, qsizetype(alreadyListed));
    QCOMPARE(preview.repeated, qsizetype(repeated));
    // The leading colons reach the helper function, since the local variable fetched above hides
    // its name.
    QCOMPARE(::skipped(preview), skipped);
    if (!refused) // every row that holds anything is added or said why not
        QCOMPARE(preview.rows, qsizetype(toAdd.size() + skipped.size()));
}

// The file these rows share is in the test itself: its heading is row 1, BOB is row 3, bob is row
// 5 and dan is row 6. The expected addresses keep the spelling of the file, not that of the
// do-not-mail list.
void AddressImportTest::previewLeavesOutTheDoNotMailList_data()
{
    QTest::addColumn<QStringList>("registered");
    QTest::addColumn<QStringList>("toAdd");
    QTest::addColumn<QStringList>("unsubscribed"); // "row:address"
    QTest::addColumn<QStringList>("withUnsubscribed"); // what "include them anyway" imports

    // The do-not-mail list holds bob@x.org and DAN@x.org.
    QTest::newRow("left out, letter case aside, each once")
        << QStringList{} << QStringList{"ann@x.org", "carl@x.org"}
        << QStringList{"3:BOB@x.org", "6:dan@x.org"}
        << QStringList{"ann@x.org", "BOB@x.org", "carl@x.org", "dan@x.org"};
    // Being registered outweighs the do-not-mail list. Rows 3 and 5 both count as duplicates, so
    // even the import that includes unsubscribed addresses leaves bob out.
    QTest::newRow("on the list again since: counted as listed")
        << QStringList{"bob@x.org"} << QStringList{"ann@x.org", "carl@x.org"}
        << QStringList{"6:dan@x.org"} << QStringList{"ann@x.org", "carl@x.org", "dan@x.org"};
}

void AddressImportTest::previewLeavesOutTheDoNotMailList()
{
    QFETCH(QStringList, registered);
    QFETCH(QStringList, toAdd);
    QFETCH(QStringList, unsubscribed);
    QFETCH(QStringList, withUnsubscribed);

    const QByteArray file("email\nann@x.org\nBOB@x.org\ncarl@x.org\nbob@x.org\ndan@x.org\n");
    const AddressImport::Preview preview =
        AddressImport::preview(file, registered, {"bob@x.org", "DAN@x.org"});
    QCOMPARE(preview.toAdd, toAdd);
    QStringList shown;
    for (const AddressImport::UnsubscribedRow &row : preview.unsubscribed)
        shown << QStringLiteral("%1:%2").arg(row.row).arg(row.address);
    QCOMPARE(shown, unsubscribed);
    QCOMPARE(AddressImport::addressesToAdd(preview, false), toAdd);
    QCOMPARE(AddressImport::addressesToAdd(preview, true), withUnsubscribed);
    // Every row is added, left out as unsubscribed or said why not.
    QCOMPARE(preview.rows,
             qsizetype(toAdd.size() + unsubscribed.size() + preview.duplicates.size()));
}

// The list's fields: ann@x.org has name Ann, bob@x.org name Robert.
void AddressImportTest::previewListsTheOtherColumns_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("registered");
    QTest::addColumn<QStringList>("columns"); // "name", or "name: why not" cut to its start
    QTest::addColumn<QStringList>("values");  // "address=cell|cell", sorted
    QTest::addColumn<int>("changedByAll");    // listed addresses changed, every usable column
    QTest::addColumn<int>("changedByFirst");  // only the first column

    QTest::newRow("a header names the columns; the first row of an address wins")
        << QByteArray("email,name,member number\nann@x.org,Ann,1\nbob@x.org, Bob ,\n"
                      "ANN@x.org,Other,9\n")
        << QStringList{} << QStringList{"name", "member number"}
        << QStringList{"ann@x.org=Ann|1", "bob@x.org=Bob|"} << 0 << 0;
    // The position counts the address column too: it is the second, so the others are named Column
    // 1 and Column 3. Bob's row has no third cell, which reads as an empty value.
    QTest::newRow("no header: named by their position")
        << QByteArray("Ann;ann@x.org;7\nBob;bob@x.org\n") << QStringList{}
        << QStringList{"Column 1", "Column 3"}
        << QStringList{"ann@x.org=Ann|7", "bob@x.org=Bob|"} << 0 << 0;
    QTest::newRow("only an address column: no columns")
        << QByteArray("email\nann@x.org\n") << QStringList{} << QStringList{}
        << QStringList{} << 0 << 0;
    // Columns that cannot be used stay in the preview with their reason, and their cells stay in
    // the values, so an index means the same column in both. The empty headings at the end of the
    // line yield no columns.
    QTest::newRow("columns that cannot be fields; a trailing delimiter is none")
        << QByteArray("name,email,NAME,bad{x}, email ,,\nAnn,ann@x.org,A,b,c,,\n")
        << QStringList{}
        << QStringList{"name", "NAME: An earlier column", "bad{x}: The field name",
                       "email: \"email\" is the address"}
        << QStringList{"ann@x.org=Ann|A|b|c"} << 0 << 0;
    // Over both columns ann gains n=5 and bob's Robert becomes Bob, so 2 change; carl's cells are
    // empty and dan is not listed. With the first column alone only bob changes. That ann does not
    // count there shows that the heading Name matches the stored field name whatever its case.
    QTest::newRow("listed addresses: a new or other value counts, the same or empty does not")
        << QByteArray("email,Name,n\nann@x.org,Ann,5\nBOB@x.org,Bob,\ncarl@x.org,,\n"
                      "dan@x.org,Dan,1\n")
        << QStringList{"ann@x.org", "bob@x.org", "carl@x.org"} << QStringList{"Name", "n"}
        << QStringList{"ann@x.org=Ann|5", "bob@x.org=Bob|", "carl@x.org=|", "dan@x.org=Dan|1"}
        << 2 << 1;
}

void AddressImportTest::previewListsTheOtherColumns()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, registered);
    QFETCH(QStringList, columns);
    QFETCH(QStringList, values);
    QFETCH(int, changedByAll);
    QFETCH(int, changedByFirst);

    const QHash<QString, FieldValues> fields{{"ann@x.org", {{"name", "Ann"}}},
                                             {"bob@x.org", {{"name", "Robert"}}}};
    const AddressImport::Preview preview = AddressImport::preview(file, registered, {}, fields);
    QVERIFY2(preview.problem.isEmpty(), qPrintable(preview.problem));
    QStringList shownColumns;
    // Holds positions in fieldColumns instead of names, because unusable columns leave gaps that
    // both listedChangedBy() and the lookup into fieldValues have to respect.
    QVector<qsizetype> usable;
    QStringList usableNames;
    for (qsizetype i = 0; i < preview.fieldColumns.size(); ++i) {
        const AddressImport::FieldColumn &column = preview.fieldColumns.at(i);
        shownColumns << (column.unusable.isEmpty() ? column.name
                                                   : column.name + ": " + column.unusable);
        if (column.unusable.isEmpty()) {
            usable << i;
            usableNames << column.name;
        }
    }
    // The sizes are compared first because the loop below indexes shownColumns by the positions of
    // the expected list, which would run past its end if a column were lacking.
    QCOMPARE(shownColumns.size(), columns.size());
    for (qsizetype i = 0; i < columns.size(); ++i)
        QVERIFY2(shownColumns.at(i).startsWith(columns.at(i)), qPrintable(shownColumns.at(i)));
    QStringList shownValues;
    for (auto it = preview.fieldValues.cbegin(); it != preview.fieldValues.cend(); ++it)
        shownValues << it.key() + "=" + it->join('|');
    // Sorting makes the comparison independent of the order in which the container hands out its
    // addresses.
    shownValues.sort();
    QCOMPARE(shownValues, values);
    QCOMPARE(AddressImport::listedChangedBy(preview, usable), qsizetype(changedByAll));
    QCOMPARE(AddressImport::listedChangedBy(preview, {0}), qsizetype(changedByFirst));

    // What the store is handed: the usable columns alone, every address's values.
    QVector<qsizetype> everyColumn;
    for (qsizetype i = 0; i < preview.fieldColumns.size(); ++i)
        everyColumn << i;
    // Unusable columns are passed in on purpose: fieldImport() has to leave them out itself, so
    // its names must equal usableNames and each address must carry one value per usable column.
    const FieldImport import = AddressImport::fieldImport(preview, everyColumn, true);
    QCOMPARE(import.names, usableNames);
    QVERIFY(import.updateListed);
    // With no usable column there is nothing to write, so the values must be empty and not one
    // empty list per address.
    QCOMPARE(import.values.size(), usable.isEmpty() ? 0 : preview.fieldValues.size());
    for (auto it = import.values.cbegin(); it != import.values.cend(); ++it) {
        QCOMPARE(it->size(), usable.size());
        // Position i among the imported values belongs to position usable.at(i) in the preview, so
        // usable columns 0 and 2 would become values 0 and 1.
        for (qsizetype i = 0; i < usable.size(); ++i)
            QCOMPARE(it->at(i), preview.fieldValues.value(it.key()).at(usable.at(i)));
    }
}

void AddressImportTest::exportIsPlainCsv()
{
    // A comma, a semicolon or a quote puts the cell in quotes, and inner quotes are doubled. The
    // empty address is written as a pair of quotes, so its row does not look like a blank line,
    // which the import would pass over.
    const QStringList addresses{"ann@x.org", "a,b@x.org", "say \"hi\"@x.org", "semi;colon@x.org",
                                QString::fromUtf8("jörg@x.org"), ""};
    QCOMPARE(AddressExport::csv(addresses),
             QByteArray("email\r\nann@x.org\r\n\"a,b@x.org\"\r\n\"say \"\"hi\"\"@x.org\"\r\n"
                        "\"semi;colon@x.org\"\r\nj\xC3\xB6rg@x.org\r\n\"\"\r\n"));
}

void AddressImportTest::exportGuardsFormulas_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QByteArray>("cell");
    QTest::newRow("=") << "=1+1@x.example" << QByteArray("'=1+1@x.example");
    QTest::newRow("+") << "+cmd|' /C calc'!A0@x.example"
                       << QByteArray("'+cmd|' /C calc'!A0@x.example");
    QTest::newRow("-") << "-2+3@x.example" << QByteArray("'-2+3@x.example");
    QTest::newRow("@") << "@SUM(1+1)@x.example" << QByteArray("'@SUM(1+1)@x.example");
    // A tab or carriage return in front is treated like a formula character and also has the cell
    // quoted, with the apostrophe inside the quotes.
    QTest::newRow("tab") << "\t=1@x.example" << QByteArray("\"'\t=1@x.example\"");
    QTest::newRow("CR") << "\r=1@x.example" << QByteArray("\"'\r=1@x.example\"");
    QTest::newRow("apostrophes before =") << "''=1@x.example" << QByteArray("'''=1@x.example");
    QTest::newRow("apostrophe before a letter") << "'ann@x.example" << QByteArray("'ann@x.example");
    QTest::newRow("= inside") << "a=b@x.example" << QByteArray("a=b@x.example");
}

void AddressImportTest::exportGuardsFormulas()
{
    QFETCH(QString, address);
    QFETCH(QByteArray, cell);
    QCOMPARE(AddressExport::csv({address}), "email\r\n" + cell + "\r\n");
}

void AddressImportTest::exportThenImportGivesTheSameList()
{
    const QStringList importable{
        "ann@x.org", "Ann@X.org.uk", "\"john doe\"@x.org", "a,b@x.org", "semi;colon@x.org",
        "tab-free\"quote@x.org", QString::fromUtf8("zoë@bücher.example"), "o'brien@x.org",
        "=1+1@x.example", "@SUM(1+1)@x.example", "+cmd|' /C calc'!A0@x.example", "-x@x.example",
        "'ann@x.example", "'=1@x.example", "''@x.example",
    };
    // Addresses the store can hold but the import refuses: one without an @, one with a line
    // break, an empty one and one starting with a tab. They are exported all the same, and each
    // must come back as one invalid row.
    const QStringList others{"no-at-sign", "line\nbreak@x.org", "", "\t=1@x.example"};
    QStringList stored;
    // Mixes the refused addresses in among the first importable ones, so a refused row that
    // disturbed its neighbours would show in the order of toAdd.
    for (int i = 0; i < importable.size(); ++i) {
        stored << importable.at(i);
        if (i < others.size())
            stored << others.at(i);
    }
    QVERIFY(TestSupport::seedStore(stored));

    DataControl control;
    QVERIFY(!control.Refresh().isError());
    QStringList listed = TestSupport::walk(control.Recordset());
    const AddressExport::WriteResult written = AddressExport::writeFile("list.csv", listed);
    QVERIFY2(written.ok, qPrintable(written.error));

    // Into a new, empty list.
    QVERIFY(QFile::rename("data.mdb", "old.mdb"));
    const AddressImport::FileContents contents = AddressImport::readFile("list.csv");
    QVERIFY2(contents.error.isEmpty(), qPrintable(contents.error));
    const AddressImport::Preview preview = AddressImport::preview(contents.bytes, {});
    QVERIFY2(preview.problem.isEmpty(), qPrintable(preview.problem));
    QCOMPARE(preview.toAdd, importable);
    QCOMPARE(preview.invalid.size(), others.size());

    // With data.mdb renamed, this second control starts without records, so everything in toAdd
    // counts as new and the store must end up holding importable in the same order.
    DataControl fresh;
    QVERIFY(!fresh.Refresh().isError());
    qsizetype added = 0;
    const StoreError error = fresh.Recordset().addAllUnlessRegistered(preview.toAdd, &added);
    QVERIFY2(!error.isError(), qPrintable(error.message()));
    QCOMPARE(added, qsizetype(importable.size()));
    OtherProgram other;
    QCOMPARE(other.emails(), importable);
}

void AddressImportTest::exportThenImportKeepsTheFields()
{
    QVERIFY(TestSupport::seedStore({"ann@x.org", "bob@x.org", "carl@x.org", "ANN@x.org"}));
    DataControl control;
    QVERIFY(!control.Refresh().isError());
    SubscriberRecordset records = control.Recordset();
    // The values exercise the quoting and the formula guard for fields: "=1+1" and "-5" gain an
    // apostrophe on export and lose it on import, while 'quoted' passes unchanged. The line break,
    // refused in an address, is allowed in a field.
    const QList<QStringList> set{
        {"ann@x.org", "name", "Doe, Ann"},      {"ann@x.org", "note", "say \"hi\"; bye\nsoon"},
        {"bob@x.org", "name", "=1+1"},          {"bob@x.org", "member number", "-5"},
        {"bob@x.org", "note", "'quoted'"},      {"ann@x.org", "member number", "7"},
    };
    for (const QStringList &field : set)
        QVERIFY(!records.setField(field.at(0), field.at(1), field.at(2)).isError());
    QStringList names;
    QHash<QString, FieldValues> fields;
    QVERIFY(!control.fieldNames(&names).isError());
    QVERIFY(!control.allFields(&fields).isError());
    // Names come in the order in which they were first set, not by alphabet; the export takes its
    // columns from this list, so the order has to survive the round trip too.
    QCOMPARE(names, (QStringList{"name", "note", "member number"}));

    const QStringList listed = TestSupport::walk(control.Recordset());
    const QByteArray bytes = AddressExport::csv(listed, names, fields);
    // Every record a row, its address's fields in it; empty cells where none.
    QCOMPARE(bytes, QByteArray("email,name,note,member number\r\n"
                               "ann@x.org,\"Doe, Ann\",\"say \"\"hi\"\"; bye\nsoon\",7\r\n"
                               "bob@x.org,'=1+1,'quoted','-5\r\n"
                               "carl@x.org,,,\r\n"
                               "ANN@x.org,\"Doe, Ann\",\"say \"\"hi\"\"; bye\nsoon\",7\r\n"));
    QVERIFY(AddressExport::writeFile("list.csv", listed, names, fields).ok);

    // Into a new, empty list.
    QVERIFY(QFile::rename("data.mdb", "old.mdb"));
    const AddressImport::Preview preview =
        AddressImport::preview(AddressImport::readFile("list.csv").bytes, {});
    QVERIFY2(preview.problem.isEmpty(), qPrintable(preview.problem));
    QVector<qsizetype> all;
    for (qsizetype i = 0; i < preview.fieldColumns.size(); ++i) {
        QVERIFY2(preview.fieldColumns.at(i).unusable.isEmpty(),
                 qPrintable(preview.fieldColumns.at(i).unusable));
        all << i;
    }
    DataControl fresh;
    QVERIFY(!fresh.Refresh().isError());
    qsizetype added = 0;
    qsizetype updated = 0;
    const StoreError error = fresh.Recordset().addAllUnlessRegistered(
        preview.toAdd, &added, AddressImport::fieldImport(preview, all, false), &updated);
    QVERIFY2(!error.isError(), qPrintable(error.message()));
    QCOMPARE(added, qsizetype(3));
    QStringList namesAfter;
    QHash<QString, FieldValues> fieldsAfter;
    QVERIFY(!fresh.fieldNames(&namesAfter).isError());
    QVERIFY(!fresh.allFields(&fieldsAfter).isError());
    QCOMPARE(namesAfter, names);
    QCOMPARE(fieldsAfter, fields);
}

void AddressImportTest::failedExportLeavesNoFile()
{
    // A folder where the file should go, and a folder that is not there.
    QVERIFY(QDir().mkdir("taken.csv"));
    for (const QString &path : {QStringLiteral("taken.csv"), QStringLiteral("missing/list.csv")}) {
        const AddressExport::WriteResult written = AddressExport::writeFile(path, {"a@x.org"});
        QVERIFY(!written.ok);
        QVERIFY(!written.error.isEmpty());
    }
    // Only the folder made above may remain: no half-written or temporary file beside it, and the
    // folder named in the second path must not have been created.
    QCOMPARE(QDir().entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"taken.csv"});
    QVERIFY(QDir("taken.csv").isEmpty());
}

void AddressImportTest::importIsAllOrNothing_data()
{
    QTest::addColumn<QString>("meanwhile");
    // Stored as int so that the enum need not be known to the meta-type system in order to be a
    // column of test data.
    QTest::addColumn<int>("kind"); // StoreError::Kind
    QTest::addColumn<QStringList>("storedAfter");

    const QStringList before{"old@x.org"};
    QTest::newRow("written in the file's order")
        << "" << int(StoreError::NoError)
        << QStringList{"old@x.org", "b@x.org", "a@x.org", "c@x.org", "d@x.org"};
    QTest::newRow("one added by another program since the preview")
        << "added" << int(StoreError::NoError)
        << QStringList{"old@x.org", "A@X.ORG", "b@x.org", "c@x.org", "d@x.org"};
    // In both failing cases the store must hold just what it held before, including where two
    // inserts had already succeeded.
    QTest::newRow("locked by another writer") << "locked" << int(StoreError::Locked) << before;
    QTest::newRow("refused half-way") << "refused" << int(StoreError::Failed) << before;
}

void AddressImportTest::importIsAllOrNothing()
{
    QFETCH(QString, meanwhile);
    QFETCH(int, kind);
    QFETCH(QStringList, storedAfter);

    QVERIFY(TestSupport::seedStore({"old@x.org"}));
    DataControl control;
    QVERIFY(!control.Refresh().isError());
    const QStringList toAdd{"b@x.org", "a@x.org", "c@x.org", "d@x.org"};

    // The other program steps in only after the control has read the list, so the import meets a
    // store that has changed since then.
    OtherProgram other;
    if (meanwhile == "added") {
        QVERIFY(other.exec("INSERT INTO Notify (email) VALUES ('A@X.ORG')"));
    } else if (meanwhile == "locked") {
        QVERIFY(other.exec("BEGIN EXCLUSIVE"));
    } else if (meanwhile == "refused") {
        // The third insert fails, after two went in.
        QVERIFY(other.exec("CREATE TRIGGER refuse BEFORE INSERT ON Notify WHEN NEW.email = "
                           "'c@x.org' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }

    SubscriberRecordset records = control.Recordset();
    // Starts at -1 so that the 0 expected after an error must have been written by the call.
    qsizetype added = -1;
    const StoreError error = records.addAllUnlessRegistered(toAdd, &added);
    QVERIFY2(int(error.kind()) == kind, qPrintable(error.message()));
    if (error.isError()) {
        QCOMPARE(added, qsizetype(0));
        QVERIFY(error.message().contains("could not import the addresses into data.mdb"));
        QVERIFY(error.message().endsWith("Nothing was changed."));
        QCOMPARE(records.RecordCount(), 1);
    } else {
        QCOMPARE(added, qsizetype(storedAfter.size() - (meanwhile == "added" ? 2 : 1)));
    }
    // The exclusive lock has to go before the control is refreshed, which would otherwise find the
    // database locked.
    if (meanwhile == "locked")
        QVERIFY(other.exec("ROLLBACK"));
    QCOMPARE(other.emails(), storedAfter);
    QVERIFY(!control.Refresh().isError());
    QCOMPARE(TestSupport::walk(control.Recordset()), storedAfter);
}

namespace {

// Cancels the job at its nth step (begin or advance); 0: never.
class CancelAtStep
{
public:
    // The hook captures this and the job, so both must outlive it. The tests create the object in
    // an inner block, after the job, so that it goes first.
    CancelAtStep(BulkJob *job, int step)
    {
        BulkJob::setBeforeStep([this, job, step] {
            // The count is raised before the comparison, so the first step is 1 and a wanted step
            // of 0 never matches.
            if (++steps == step)
                job->cancel();
        });
    }
    // Clears the hook, which is shared by all jobs; left in place, the next job's steps would call
    // into a destroyed object.
    ~CancelAtStep() { BulkJob::setBeforeStep({}); }
    int steps = 0;
};

// The list of the import tests with a field, as the store writes it.
bool seedWithField()
{
    if (!TestSupport::seedStore({"old@x.org", "Keep@x.org"}))
        return false;
    // The control lives only in this function, so it is gone by the time a caller reads data.mdb
    // byte by byte or opens it again.
    DataControl control;
    return !control.Refresh().isError()
        && !control.Recordset().setField("old@x.org", "Name", "Old").isError();
}

} // namespace

void AddressImportTest::bulkImportAsTheStoreOrNothing_data()
{
    QTest::addColumn<int>("cancelAt"); // the step; 0: never

    // Steps: reading the list (1, then a record each: 2, 3), importing (4,
    // then an address each: 5 to 8), the fields (9, then 10, 11), the
    // updates of listed ones (12, 13).
    QTest::newRow("to the end, as the store imports") << 0;
    QTest::newRow("cancelled while reading the list") << 2;
    QTest::newRow("cancelled after some inserts") << 6;
    QTest::newRow("cancelled while writing fields") << 10;
    // Step 13 is the last one of a full run, so cancelling there shows that even a nearly finished
    // import is taken back as a whole.
    QTest::newRow("cancelled at the last update") << 13;
}

void AddressImportTest::bulkImportAsTheStoreOrNothing()
{
    QFETCH(int, cancelAt);

    const QStringList toAdd{"ann@x.org", "OLD@x.org", "bob@x.org", "Ann@x.org"};
    FieldImport fields;
    fields.names = QStringList{"name"};
    fields.values.insert("ann@x.org", {"Ann"});
    fields.values.insert("old@x.org", {"Older"});
    fields.updateListed = true;

    // Today's result, through the record set, in a folder of its own.
    QStringList expectedEmails;
    QStringList expectedFields;
    {
        QTemporaryDir other;
        QVERIFY(QDir::setCurrent(other.path()));
        QVERIFY(seedWithField());
        DataControl control;
        QVERIFY(!control.Refresh().isError());
        qsizetype added = 0;
        qsizetype updated = 0;
        QVERIFY(!control.Recordset().addAllUnlessRegistered(toAdd, &added, fields, &updated).isError());
        QCOMPARE(added, qsizetype(2));
        QCOMPARE(updated, qsizetype(1));
        expectedEmails = OtherProgram().emails();
        expectedFields = TestSupport::fieldRows();
        // Back to the test's own folder before the block ends and removes the other one; the
        // relative names below depend on it.
        QVERIFY(QDir::setCurrent(dir->path()));
    }

    QVERIFY(seedWithField());
    // Taken as raw bytes, so that a cancelled import is held to leaving the whole file unchanged,
    // not just the same addresses in it.
    const QByteArray before = readFile("data.mdb");
    BulkJob job;
    qsizetype added = -1;
    qsizetype updated = -1;
    StoreError error;
    {
        const CancelAtStep cancel(&job, cancelAt);
        error = BulkWrites::importAddresses(QDir::current().absoluteFilePath("data.mdb"), toAdd,
                                            fields, &job, &added, &updated);
        // A cancelled job must take no further step, so the count stops at the step that cancelled
        // it. A full run takes 13: 3 for reading, 5 for importing, 3 for fields and 2 for updates.
        QCOMPARE(cancel.steps, cancelAt ? cancelAt : 13);
    }
    // Cancelling is not an error: the call returns none, and only wasStopped() tells the two
    // outcomes apart.
    QVERIFY2(!error.isError(), qPrintable(error.message()));
    QCOMPARE(job.wasStopped(), cancelAt != 0);
    if (cancelAt) {
        QCOMPARE(added, qsizetype(0));
        QCOMPARE(readFile("data.mdb"), before);
        return;
    }
    QCOMPARE(added, qsizetype(2));
    QCOMPARE(updated, qsizetype(1));
    QCOMPARE(OtherProgram().emails(), expectedEmails);
    QCOMPARE(TestSupport::fieldRows(), expectedFields);
}

void AddressImportTest::bulkImportOfManyAsTheStore_data()
{
    // The number of field rows is twice the count less one for each seventh address, counted from
    // the first: for 108 that is 216 less 16, so 200.
    QTest::addColumn<int>("count");        // new addresses, each with two fields
    QTest::addColumn<bool>("updateListed");

    // The field rows go to SQLite 200 at a time (two an address, one where
    // the code is empty): short of a batch, a batch exactly, just over,
    // several and a part.
    QTest::newRow("one address, one field row") << 1 << false;
    QTest::newRow("198 field rows") << 107 << true;
    QTest::newRow("200 field rows, a batch exactly") << 108 << false;
    QTest::newRow("202 field rows") << 109 << true;
    // 900 less 65 empty codes makes 835 field rows, which is four batches of 200 and a last one of
    // 35.
    QTest::newRow("several batches and a part") << 450 << true;
}

void AddressImportTest::bulkImportOfManyAsTheStore()
{
    QFETCH(int, count);
    QFETCH(bool, updateListed);

    // Each new address with a name and a code (every seventh code empty),
    // the same ones again in capitals, and the listed ones among them.
    QStringList toAdd;
    FieldImport fields;
    fields.names = QStringList{"Name", "Code"};
    fields.updateListed = updateListed;
    for (int i = 0; i < count; ++i) {
        const QString address = QStringLiteral("p%1@x.org").arg(i);
        toAdd << address;
        fields.values.insert(address, {QStringLiteral("Person %1").arg(i),
                                       i % 7 ? QString::number(i) : QString()});
    }
    // Every third address comes again in capitals. These repeats must not raise the count, so
    // added has to equal count exactly.
    for (int i = 0; i < count; i += 3)
        toAdd << QStringLiteral("P%1@X.ORG").arg(i);
    toAdd << "OLD@x.org" << "keep@x.org";
    fields.values.insert("old@x.org", {"Older", "1"});

    QStringList expectedEmails;
    QStringList expectedFields;
    // Filled by the record set's run and compared with the bulk run below, so the two paths are
    // held to each other and not to a fixed number.
    qsizetype expectedUpdated = -1;
    {
        QTemporaryDir other;
        QVERIFY(QDir::setCurrent(other.path()));
        QVERIFY(seedWithField());
        DataControl control;
        QVERIFY(!control.Refresh().isError());
        qsizetype added = 0;
        QVERIFY(!control.Recordset()
                     .addAllUnlessRegistered(toAdd, &added, fields, &expectedUpdated)
                     .isError());
        QCOMPARE(added, qsizetype(count));
        expectedEmails = OtherProgram().emails();
        expectedFields = TestSupport::fieldRows();
        QVERIFY(QDir::setCurrent(dir->path()));
    }

    QVERIFY(seedWithField());
    BulkJob job;
    qsizetype added = -1;
    qsizetype updated = -1;
    const StoreError error = BulkWrites::importAddresses(
        QDir::current().absoluteFilePath("data.mdb"), toAdd, fields, &job, &added, &updated);
    QVERIFY2(!error.isError(), qPrintable(error.message()));
    QCOMPARE(added, qsizetype(count));
    QCOMPARE(updated, expectedUpdated);
    QCOMPARE(OtherProgram().emails(), expectedEmails);
    QCOMPARE(TestSupport::fieldRows(), expectedFields);
}

void AddressImportTest::exportCancelledLeavesTheFileAsItWas_data()
{
    QTest::addColumn<QByteArray>("before"); // empty: no file
    QTest::addColumn<int>("cancelAt");      // the step; 0: never

    // Its content differs from what the export would write, so a file that was replaced or partly
    // overwritten cannot pass for the old one.
    const QByteArray older("email\r\nstale@x.org\r\n");
    QTest::newRow("no file, cancelled at the start") << QByteArray() << 1;
    QTest::newRow("no file, cancelled half-way") << QByteArray() << 3;
    QTest::newRow("an older export, cancelled half-way") << older << 3;
    // Step 1 starts the job and each of the four addresses takes one more, so step 5 is the last
    // row.
    QTest::newRow("an older export, cancelled at the last row") << older << 5;
    QTest::newRow("an older export, to the end") << older << 0;
}

void AddressImportTest::exportCancelledLeavesTheFileAsItWas()
{
    QFETCH(QByteArray, before);
    QFETCH(int, cancelAt);

    // One address needs the formula guard and one needs quoting, so the finished file is compared
    // on more than plain cells.
    const QStringList listed{"ann@x.org", "=bob@x.org", "Doe, Jane <jane@x.org>", "dan@x.org"};
    const QStringList names{"Name"};
    QHash<QString, FieldValues> fields;
    fields.insert("ann@x.org", FieldValues{{"name", "Ann"}});
    if (!before.isEmpty())
        QVERIFY(writeFile("list.csv", before));
    BulkJob job;
    AddressExport::WriteResult written;
    {
        const CancelAtStep cancel(&job, cancelAt);
        written = AddressExport::writeFile("list.csv", listed, names, fields, &job);
    }
    QCOMPARE(written.ok, cancelAt == 0);
    // A cancelled export reports ok as false with an empty error, whereas a failed one carries a
    // message; a caller can tell them apart by that.
    QVERIFY(written.error.isEmpty());
    QCOMPARE(job.wasStopped(), cancelAt != 0);
    // Empty bytes stand for "no file" here: a cancelled run with nothing there before must leave
    // nothing, and otherwise list.csv must hold either the old bytes or the complete new export.
    const QByteArray expected = cancelAt ? before : AddressExport::csv(listed, names, fields);
    QCOMPARE(QFile::exists("list.csv"), !expected.isEmpty());
    if (!expected.isEmpty())
        QCOMPARE(readFile("list.csv"), expected);
    // Nothing of a cancelled file stays beside it.
    QCOMPARE(QDir().entryList(QDir::Files), expected.isEmpty() ? QStringList{} : QStringList{"list.csv"});
}

// Runs the tests with a core application only, so no display is needed. The .moc file included
// after it holds the meta-object code for the class, which has to be compiled here because the
// class is declared in a source file.
QTEST_GUILESS_MAIN(AddressImportTest)
#include "tst_addressimport.moc"
