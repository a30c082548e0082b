// The Address List over 100,000 addresses with three fields: the count, the
// search, sorting by a field, a field edited in place (kept in data.mdb), an
// edit the store refuses, the address column that stays as it is, and the
// command in the Tools menu. Also a file another program made, and what the
// window does before the fields read behind it are in.
#include "windows/addresslistmodel.h"
#include "windows/addresslistwindow.h"
#include "windows/mainwindow.h"
#include "storesupport.h"
#include "testsupport.h"
#include "windowsupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSemaphore>
#include <QSqlQuery>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

using TestSupport::OtherProgram;

namespace {

// Counts distinct addresses: Notify holds 100,001 records, because address 0 is stored in two
// spellings that the window shows as one row.
constexpr int kAddresses = 100000;
const QString kMemberNumber = QStringLiteral("member number");

QString addressOf(int i)
{
    // The first is stored with capitals, and once more in other letters.
    return i == 0 ? QStringLiteral("Ann.Upper@Example.ORG")
                  : QStringLiteral("member%1@example.org").arg(i, 6, 10, QLatin1Char('0'));
}

// data.mdb as the store makes it, then every address with its name, member
// number and class (the last address has none), in one transaction.
bool buildList(const QString &fileName)
{
    OtherProgram other(fileName);
    // NOCASE folds ASCII letters in both key columns, so the two spellings of address 0 share one
    // set of fields and a lookup works with either. The transaction starts after the tables are
    // made and holds the 400,000 or so inserts, which SQLite would otherwise commit one by one.
    if (!other.exec(QStringLiteral("CREATE TABLE Notify (ID INTEGER PRIMARY KEY, email TEXT)"))
        || !other.exec(QStringLiteral("CREATE TABLE Field (email TEXT NOT NULL COLLATE NOCASE, "
                                      "name TEXT NOT NULL COLLATE NOCASE, value TEXT, "
                                      "PRIMARY KEY (email, name))"))
        || !other.db().transaction())
        return false;
    QSqlQuery address(other.db());
    QSqlQuery field(other.db());
    address.prepare(QStringLiteral("INSERT INTO Notify (email) VALUES (?)"));
    field.prepare(QStringLiteral("INSERT INTO Field (email, name, value) VALUES (?, ?, ?)"));
    const QStringList classes{"Gold", "Silver", "Bronze"};
    // Positions 0 to 2 are bound anew on each call, so one prepared statement serves all the field
    // rows.
    const auto addField = [&](const QString &email, const QString &name, const QString &value) {
        field.bindValue(0, email);
        field.bindValue(1, name);
        field.bindValue(2, value);
        return field.exec();
    };
    for (int i = 0; i < kAddresses; ++i) {
        address.bindValue(0, addressOf(i));
        if (!address.exec())
            return false;
        // The last address gets a Notify record but no Field rows. The sort test expects its empty
        // cell first, and an edit test gives it its first value.
        if (i == kAddresses - 1)
            break;
        // The class goes by i % 3: 0 is Gold, 1 Silver, 2 Bronze. With i from 0 to 99,998 that
        // makes 33,333 addresses of each.
        const QString name = i == 0 ? QStringLiteral("Ann Æbelø") : QStringLiteral("Person %1").arg(i);
        if (!addField(addressOf(i), QStringLiteral("name"), name)
            || !addField(addressOf(i), kMemberNumber,
                         QStringLiteral("M%1").arg(i))
            || !addField(addressOf(i), QStringLiteral("class"), classes[i % 3]))
            return false;
    }
    // Added last, so if the window failed to join the spellings there would be one row too many at
    // the end.
    address.bindValue(0, QStringLiteral("ann.upper@example.org"));
    return address.exec() && other.db().commit();
}

// Reads through a connection of its own, so the answer is what data.mdb holds and not what a
// window keeps in memory. A missing row gives "(none)", which keeps it apart from a value stored
// as empty text.
QString storedField(const QString &address, const QString &name)
{
    OtherProgram other;
    QSqlQuery query(other.db());
    query.prepare(QStringLiteral("SELECT value FROM Field WHERE email = ? AND name = ?"));
    query.addBindValue(address);
    query.addBindValue(name);
    if (!query.exec() || !query.next())
        return QStringLiteral("(none)");
    return query.value(0).toString();
}

// Reads through the model, so rows count as searched and sorted at that moment. A cell outside the
// model has no data and gives an empty text, which the searches that find nothing rely on.
QString cellText(const AddressListWindow &window, int row, int column)
{
    return window.model->index(row, column).data().toString();
}

// Looks a field's column up by its header, with letter case significant. Column 0 holds the
// address, so a field is found at 1 or above; -1 means that no column has the name.
int columnNamed(const AddressListWindow &window, const QString &name)
{
    for (int column = 0; column < window.model->columnCount(); ++column) {
        if (window.model->headerData(column, Qt::Horizontal).toString() == name)
            return column;
    }
    return -1;
}

// Types into the cell's editor and presses Enter, as a user edits a cell.
void typeIntoCell(AddressListWindow &window, int row, int column, const QString &text)
{
    const QModelIndex index = window.model->index(row, column);
    window.addressTable->setCurrentIndex(index);
    window.addressTable->edit(index);
    // An open editor is a child of the table's viewport. Callers show the window first and pass
    // the row as it stands after any search.
    auto *editor = window.addressTable->viewport()->findChild<QLineEdit *>();
    // QVERIFY leaves this helper alone: the failure is recorded, but the calling test goes on to
    // its next line.
    QVERIFY(editor);
    // Selects the old value so that the typed text replaces it instead of being added to it.
    editor->selectAll();
    QTest::keyClicks(editor, text);
    QTest::keyClick(editor, Qt::Key_Return);
    QCoreApplication::processEvents(); // the editor commits from the event loop
}

// The window read, its fields too.
bool loadWhole(AddressListWindow &window)
{
    // load() returns with the addresses while the fields may still be on their way, so the wait
    // runs the event loop until they are in. A failed load skips the wait, and qWaitFor gives up
    // after its default of five seconds.
    return window.load() && QTest::qWaitFor([&] { return !window.model->readingFields(); });
}

// Holds the fields read back from the window until opened (or gone): what
// is saved meanwhile is not in them.
class FieldReadGate
{
public:
    // The hook is static and must be set before load() starts a read, so tests make the gate
    // first. The semaphore starts at zero, which makes the reader block in acquire() until a
    // release.
    FieldReadGate()
    {
        AddressTable::setBeforeFieldRead([this] { m_open.acquire(); });
    }
    // Takes the hook away first, since it holds a pointer to this gate, then lets a waiting read
    // go. A test that fails before its own open() therefore does not leave the reader stuck. A
    // gate declared after the window is destroyed before it.
    ~FieldReadGate()
    {
        AddressTable::setBeforeFieldRead({});
        open();
    }
    // The permit stays in the semaphore, so it makes no difference whether the reader arrives
    // before or after this call.
    void open() { m_open.release(); }

private:
    QSemaphore m_open;
};

} // namespace

// QtTest calls init() and cleanup() around every data row, not just around every test function.
// Each row thus works on its own copy of the large list, which is built a single time in
// initTestCase().
class AddressListTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void countAndSearch_data();
    void countAndSearch();
    void sortByAFieldColumn_data();
    void sortByAFieldColumn();
    void editAFieldInPlace_data();
    void editAFieldInPlace();
    void searchFollowsAnEditOfItsLetters_data();
    void searchFollowsAnEditOfItsLetters();
    void editOfAnAddressRemovedMeanwhile();
    void addressColumnIsNotEditable();
    void fileOfAnotherProgram_data();
    void fileOfAnotherProgram();
    void toolsMenuOpensIt();
    void beforeTheFieldsAreIn_data();
    void beforeTheFieldsAreIn();
    void aNameOnlyLaterRowsCarry();
    void repeatedValuesEachAsStored_data();
    void repeatedValuesEachAsStored();

private:
    // Holds the finished list for the whole run; tests copy from it and do not open it.
    QTemporaryDir listDir;
    // A new directory for each data row and its current directory meanwhile, so that the relative
    // name data.mdb means this row's copy.
    QTemporaryDir *dir = nullptr;
    QString previousDir;
    // Collects in its shown list the texts of message boxes that come up during a row; an empty
    // list means nothing was reported to the user.
    ScriptedMessageBoxes *boxes = nullptr;
};

void AddressListTest::initTestCase()
{
    QVERIFY(listDir.isValid());
    QVERIFY(buildList(listDir.filePath(QStringLiteral("data.mdb"))));
}

void AddressListTest::init()
{
    dir = new QTemporaryDir;
    // Remembered before the change, as cleanup() has to return there.
    previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir->path()));
    boxes = new ScriptedMessageBoxes;
    // QFile::copy does not overwrite, which is no obstacle here because the directory is new.
    QVERIFY(QFile::copy(listDir.filePath(QStringLiteral("data.mdb")), QStringLiteral("data.mdb")));
}

void AddressListTest::cleanup()
{
    delete boxes;
    // The directory is left before it is deleted, since some platforms refuse to remove a
    // process's current directory.
    QDir::setCurrent(previousDir);
    delete dir;
}

void AddressListTest::countAndSearch_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("shown");
    QTest::addColumn<QString>("first");

    QTest::newRow("nothing typed: every address once") << "" << kAddresses << addressOf(0);
    QTest::newRow("part of an address") << "member099998" << 1 << addressOf(99998);
    QTest::newRow("address in other letters") << "ANN.UPPER@example" << 1 << addressOf(0);
    // Person 9999 and Person 99990 to 99998 match: 1 + 9 = 10. Person 99999 does not exist,
    // because the last address has no fields.
    QTest::newRow("a field, in capitals") << "PERSON 9999" << 10 << addressOf(9999);
    QTest::newRow("letters beyond ASCII, other case") << "ÆBELØ" << 1 << addressOf(0);
    QTest::newRow("a value every third address has") << "gold" << 33333 << addressOf(0);
    // An address ends in "org" and the name in the next cell starts with "Person", so a search
    // over the row's joined text would wrongly match here.
    QTest::newRow("not across two cells") << "orgperson" << 0 << "";
    QTest::newRow("nowhere") << "nobody@" << 0 << "";
}

void AddressListTest::countAndSearch()
{
    QFETCH(QString, query);
    QFETCH(int, shown);
    QFETCH(QString, first);

    AddressListWindow window;
    QVERIFY(loadWhole(window));
    // QString::arg replaces every %1 in the text, so one argument fills both numbers.
    QCOMPARE(window.countLabel->text(), QString("%1 addresses, %1 shown").arg(kAddresses));
    QTest::keyClicks(window.searchBox, query);
    // Compared straight after the typing without waiting, so the search has to take effect at once
    // when the fields are in.
    QCOMPARE(window.model->rowCount(), shown);
    QCOMPARE(window.countLabel->text(), QString("%1 addresses, %2 shown").arg(kAddresses).arg(shown));
    QCOMPARE(cellText(window, 0, 0), first);
    QVERIFY(boxes->shown.isEmpty());
}

void AddressListTest::sortByAFieldColumn_data()
{
    QTest::addColumn<QString>("column");
    QTest::addColumn<Qt::SortOrder>("order");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("firstThree");

    // Member numbers by their value, not as text (M2 before M10).
    QTest::newRow("member number, ascending")
        << kMemberNumber << Qt::AscendingOrder << "" << QStringList{"", "M0", "M1"};
    QTest::newRow("member number, descending")
        << kMemberNumber << Qt::DescendingOrder << "" << QStringList{"M99998", "M99997", "M99996"};
    // The search leaves M1000 and M10000 to M10009, and the sort has to order just these. By
    // value, 1000 comes before 10000.
    QTest::newRow("member number, ascending, searched")
        << kMemberNumber << Qt::AscendingOrder << "m1000"
        << QStringList{"M1000", "M10000", "M10001"};
    QTest::newRow("class, descending: equal values keep the list's order")
        << "class" << Qt::DescendingOrder << "" << QStringList{"Silver", "Silver", "Silver"};
}

void AddressListTest::sortByAFieldColumn()
{
    QFETCH(QString, column);
    QFETCH(Qt::SortOrder, order);
    QFETCH(QString, query);
    QFETCH(QStringList, firstThree);

    AddressListWindow window;
    QVERIFY(loadWhole(window));
    window.searchBox->setText(query);
    const int sorted = columnNamed(window, column);
    // Rules out both -1, a header that was not found, and 0, the address column.
    QVERIFY(sorted > 0);
    window.addressTable->horizontalHeader()->setSortIndicator(sorted, order); // a header's click
    QStringList shown;
    for (int row = 0; row < 3; ++row)
        shown << cellText(window, row, sorted);
    QCOMPARE(shown, firstThree);
    // Silver sorts above Gold and Bronze, so the Silver rows lead. Equal values must stay in list
    // order, which puts address 1 in row 0 and address 4 in row 1.
    if (column == QLatin1String("class"))
        QCOMPARE(cellText(window, 1, 0), addressOf(4)); // rows 1, 4, 7 ... are Silver
}

void AddressListTest::editAFieldInPlace_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("value");

    QTest::newRow("a value changed") << 5 << "name" << "Eve Example";
    // No Field row exists for this address and name, so saving has to insert one where the other
    // cases change one.
    QTest::newRow("a value where the address had none") << kAddresses - 1 << "class" << "Gold";
    QTest::newRow("an address stored twice in other letters") << 0 << kMemberNumber << "M-7";
}

void AddressListTest::editAFieldInPlace()
{
    QFETCH(int, address);
    QFETCH(QString, column);
    QFETCH(QString, value);

    {
        // This window goes out of scope before the checks below, so they can rest on nothing but
        // the file.
        AddressListWindow window;
        QVERIFY(loadWhole(window));
        window.show();
        window.searchBox->setText(addressOf(address));
        // A single row left means that row 0 is the address under test in the lines that follow.
        QCOMPARE(window.model->rowCount(), 1);
        typeIntoCell(window, 0, columnNamed(window, column), value);
        QCOMPARE(boxes->shown, QStringList());
        QCOMPARE(cellText(window, 0, columnNamed(window, column)), value);
        // The search goes by the new text at once.
        window.searchBox->setText(value);
        // At least one, not exactly one: "Gold" is also the class of 33,333 other addresses.
        QVERIFY(window.model->rowCount() >= 1);
    }
    QCOMPARE(storedField(addressOf(address), column), value);

    // A second window reads everything afresh, which shows that the edit is found again by the
    // normal way of loading.
    AddressListWindow reopened;
    QVERIFY(loadWhole(reopened));
    reopened.searchBox->setText(addressOf(address));
    QCOMPARE(cellText(reopened, 0, columnNamed(reopened, column)), value);
}

void AddressListTest::searchFollowsAnEditOfItsLetters_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("oldQuery");
    QTest::addColumn<int>("oldFound");
    QTest::addColumn<QString>("newQuery");

    // The literal is split after \xa6 because a hex escape takes all the hex digits that follow,
    // and the b and e of "bel" are such digits.
    QTest::newRow("letters beyond ASCII replaced by plain ones")
        << 0 << "Ann Abelo" << QString::fromUtf8("\xc3\xa6" "bel\xc3\xb8") << 0 << "ANN ABELO";
    // Person 7, 70 to 79, 700 to 799 and so on, less the one edited.
    QTest::newRow("plain letters replaced by ones beyond ASCII")
        << 7 << QString::fromUtf8("P\xc3\xa9rs\xc3\xb8n Seven") << "person 7" << 11110
        << QString::fromUtf8("p\xc3\x89RS\xc3\x98N seven");
}

void AddressListTest::searchFollowsAnEditOfItsLetters()
{
    QFETCH(int, address);
    QFETCH(QString, value);
    QFETCH(QString, oldQuery);
    QFETCH(int, oldFound);
    QFETCH(QString, newQuery);

    AddressListWindow window;
    QVERIFY(loadWhole(window));
    window.show();
    window.searchBox->setText(addressOf(address));
    QCOMPARE(window.model->rowCount(), 1);
    // Through the model, as the cell's editor commits: key clicks are ASCII.
    QVERIFY(window.model->setData(window.model->index(0, columnNamed(window, "name")), value));
    QCOMPARE(boxes->shown, QStringList());
    // The old letters must no longer find the row and the new ones must, in another letter case,
    // without reloading the window.
    window.searchBox->setText(oldQuery);
    QCOMPARE(window.model->rowCount(), oldFound);
    window.searchBox->setText(newQuery);
    QCOMPARE(window.model->rowCount(), 1);
    QCOMPARE(cellText(window, 0, 0), addressOf(address));
}

void AddressListTest::editOfAnAddressRemovedMeanwhile()
{
    AddressListWindow window;
    QVERIFY(loadWhole(window));
    window.show();
    window.searchBox->setText(addressOf(7));
    const int name = columnNamed(window, QStringLiteral("name"));
    {
        OtherProgram other;
        // Deletes the Notify record alone. The address's Field rows stay, so the check at the end
        // can still read Person 7 from the file.
        QVERIFY(other.exec(QStringLiteral("DELETE FROM Notify WHERE email = ?"), {addressOf(7)}));
    }
    // The window still shows the row, so the editor opens as usual and the refusal comes when the
    // value is saved.
    typeIntoCell(window, 0, name, QStringLiteral("Too Late"));

    QCOMPARE(boxes->shown.size(), 1);
    QVERIFY2(boxes->shown.first().startsWith(
                 QStringLiteral("Quillora could not save the field in data.mdb in")),
             qPrintable(boxes->shown.first()));
    // After a refused save the cell shows the old value again and agrees with the file.
    QCOMPARE(cellText(window, 0, name), QString("Person 7"));
    QCOMPARE(storedField(addressOf(7), QStringLiteral("name")), QString("Person 7"));
}

void AddressListTest::addressColumnIsNotEditable()
{
    AddressListWindow window;
    QVERIFY(loadWhole(window));
    window.show();
    const QModelIndex address = window.model->index(3, 0);
    QVERIFY(!(window.model->flags(address) & Qt::ItemIsEditable));
    // The neighbouring cell can be edited, so the refusal above is due to the column and not to
    // the row or the whole model.
    QVERIFY(window.model->flags(window.model->index(3, 1)) & Qt::ItemIsEditable);
    // Three ways in are tried: the flags, the view's editor and setData() directly. Each has to
    // refuse by itself, because setData() can be called without asking for the flags.
    window.addressTable->edit(address);
    QVERIFY(!window.addressTable->viewport()->findChild<QLineEdit *>());
    QVERIFY(!window.model->setData(address, QStringLiteral("new@example.org")));
    QCOMPARE(cellText(window, 3, 0), addressOf(3));
    QCOMPARE(OtherProgram().emails().at(3), addressOf(3));
}

void AddressListTest::fileOfAnotherProgram_data()
{
    QTest::addColumn<QString>("create");
    QTest::addColumn<QString>("insert");
    QTest::addColumn<QString>("expected");

    // The record with a NULL address is left out of both the rows and the count, so three records
    // give two addresses.
    QTest::newRow("no Field table, a record without an address")
        << "CREATE TABLE Notify (email TEXT)"
        << "INSERT INTO Notify VALUES ('b@x.org'), (NULL), ('a@x.org')" << "b@x.org a@x.org";
    QTest::newRow("no row identity: the table's own order")
        << "CREATE TABLE Notify (email TEXT PRIMARY KEY) WITHOUT ROWID"
        << "INSERT INTO Notify VALUES ('b@x.org'), ('a@x.org')" << "a@x.org b@x.org";
    QTest::newRow("its own column named rowid: still the order of the records")
        << "CREATE TABLE Notify (rowid INTEGER, email TEXT)"
        << "INSERT INTO Notify VALUES (2, 'b@x.org'), (1, 'a@x.org')" << "b@x.org a@x.org";
}

void AddressListTest::fileOfAnotherProgram()
{
    QFETCH(QString, create);
    QFETCH(QString, insert);
    QFETCH(QString, expected);

    // The copied list has to go first, or CREATE TABLE Notify would fail on the table already
    // there.
    QVERIFY(QFile::remove(QStringLiteral("data.mdb")));
    {
        OtherProgram other;
        QVERIFY(other.exec(create));
        QVERIFY(other.exec(insert));
    }
    AddressListWindow window;
    QVERIFY(loadWhole(window));
    // Without a Field table the address is the single column.
    QCOMPARE(window.model->columnCount(), 1);
    QStringList rows;
    for (int row = 0; row < window.model->rowCount(); ++row)
        rows << cellText(window, row, 0);
    QCOMPARE(rows.join(QLatin1Char(' ')), expected);
    QCOMPARE(window.countLabel->text(), QString("2 addresses, 2 shown"));
    // Reading made nothing.
    OtherProgram other;
    QSqlQuery tables(QStringLiteral("SELECT count(*) FROM sqlite_master"), other.db());
    QVERIFY(tables.next());
    // The Notify table is the one entry in the schema; a Field table created on the way would make
    // it two.
    QCOMPARE(tables.value(0).toInt(), 1);
}

void AddressListTest::toolsMenuOpensIt()
{
    Main main;
    main.setEndsProgramOnClose(false);
    QString title;
    // Stays -1, and the title empty, if the window never came up, so the comparisons at the end
    // fail in that case.
    int rows = -1;
    // Queued before the command runs, because trigger() does not return until the modal window is
    // closed. The window's own event loop runs this function, which notes the title and row count
    // and then closes it.
    QTimer::singleShot(0, &main, [&] {
        auto *shown = qobject_cast<AddressListWindow *>(QApplication::activeModalWidget());
        QVERIFY(shown);
        title = shown->windowTitle();
        rows = shown->model->rowCount();
        shown->closeButton->click();
    });
    main.AddressList->trigger();
    QCOMPARE(title, QString("Address List"));
    QCOMPARE(rows, kAddresses);
}

void AddressListTest::beforeTheFieldsAreIn_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("sortBy");
    QTest::addColumn<QString>("edit");
    QTest::addColumn<int>("shown");
    QTest::addColumn<QString>("first");

    QTest::newRow("nothing asked: the cells painted are looked up")
        << "" << "" << "" << kAddresses << addressOf(0);
    QTest::newRow("a field searched: applied when they are in")
        << "PERSON 9999" << "" << "" << 10 << addressOf(9999);
    // Sorted descending, M99998 leads, and it belongs to address kAddresses - 2, the last one with
    // fields.
    QTest::newRow("a field sorted by: applied when they are in")
        << "" << kMemberNumber << "" << kAddresses << addressOf(kAddresses - 2);
    QTest::newRow("an edit saved: kept when they are in")
        << "" << "" << "Eve Example" << kAddresses << addressOf(0);
}

void AddressListTest::beforeTheFieldsAreIn()
{
    QFETCH(QString, query);
    QFETCH(QString, sortBy);
    QFETCH(QString, edit);
    QFETCH(int, shown);
    QFETCH(QString, first);

    AddressListWindow window;
    FieldReadGate gate; // opened before the window goes
    // The gate keeps the read waiting from here on, so the checks up to gate.open() see the
    // unfinished state on every run and do not depend on speed.
    QVERIFY(window.load());
    window.show();
    QVERIFY(window.model->readingFields());
    QCOMPARE(window.countLabel->text(),
             QString("%1 addresses, reading their fields...").arg(kAddresses));
    const int name = columnNamed(window, QStringLiteral("name"));
    // The address, name, member number and class: the columns are known before all the fields are
    // in.
    QCOMPARE(window.model->columnCount(), 4);
    QCOMPARE(cellText(window, 0, name), QString("Ann Æbelø"));
    QCOMPARE(cellText(window, 5, columnNamed(window, kMemberNumber)), QString("M5"));
    // The last address has no fields, so its cell is empty even while the others are looked up.
    QCOMPARE(cellText(window, kAddresses - 1, name), QString());

    window.searchBox->setText(query);
    if (!sortBy.isEmpty())
        window.addressTable->horizontalHeader()->setSortIndicator(columnNamed(window, sortBy),
                                                                  Qt::DescendingOrder);
    if (!edit.isEmpty()) {
        // Row 5 is address 5, because the data row with an edit neither searches nor sorts.
        typeIntoCell(window, 5, name, edit);
        QCOMPARE(cellText(window, 5, name), edit);
        // The edit reaches the file while the read is still held back, so saving does not wait for
        // it.
        QCOMPARE(storedField(addressOf(5), QStringLiteral("name")), edit);
    }
    gate.open();
    QTRY_VERIFY(!window.model->readingFields());
    QCOMPARE(window.model->rowCount(), shown);
    QCOMPARE(window.countLabel->text(),
             QString("%1 addresses, %2 shown").arg(kAddresses).arg(shown));
    QCOMPARE(cellText(window, 0, 0), first);
    if (!edit.isEmpty()) {
        // The fields that have just come in must not put Person 5 back over the edit.
        QCOMPARE(cellText(window, 5, name), edit);
        window.searchBox->setText(edit); // the search goes by it too
        QCOMPARE(window.model->rowCount(), 1);
    }
    QVERIFY(boxes->shown.isEmpty());
}

void AddressListTest::aNameOnlyLaterRowsCarry()
{
    // 2,000 rows of two names, then a third: a column that comes with the
    // fields, after the window showed.
    QVERIFY(QFile::remove(QStringLiteral("data.mdb")));
    {
        OtherProgram other;
        QVERIFY(other.exec(QStringLiteral("CREATE TABLE Notify (ID INTEGER PRIMARY KEY, email TEXT)")));
        QVERIFY(other.exec(QStringLiteral("CREATE TABLE Field (email TEXT NOT NULL COLLATE NOCASE, "
                                          "name TEXT NOT NULL COLLATE NOCASE, value TEXT, "
                                          "PRIMARY KEY (email, name))")));
        QVERIFY(other.exec(QStringLiteral(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
            "INSERT INTO Notify (email) SELECT 'a' || i || '@x.org' FROM n")));
        QVERIFY(other.exec(QStringLiteral(
            "INSERT INTO Field (email, name, value) SELECT email, 'name', 'N' || ID FROM Notify")));
        QVERIFY(other.exec(QStringLiteral(
            "INSERT INTO Field (email, name, value) SELECT email, 'class', 'C' || ID FROM Notify")));
        QVERIFY(other.exec(QStringLiteral(
            "INSERT INTO Field VALUES ('a999@x.org', 'Late', 'L'), ('a2@x.org', 'Late', 'M')")));
    }
    AddressListWindow window;
    FieldReadGate gate;
    QVERIFY(window.load());
    window.show();
    // The address, name and class; Late is not known yet.
    QCOMPARE(window.model->columnCount(), 3);
    // Edited before the extra column arrives, to show that adding it neither moves nor undoes a
    // saved cell.
    typeIntoCell(window, 2, 2, QStringLiteral("Edited")); // class of a2@x.org
    gate.open();
    QTRY_VERIFY(!window.model->readingFields());
    QCOMPARE(window.addressTable->horizontalHeader()->count(), 4); // the view was told
    // The new column is put at the end, so columns 1 and 2 keep their places.
    QCOMPARE(window.model->headerData(3, Qt::Horizontal).toString(), QString("Late"));
    QCOMPARE(cellText(window, 999, 3), QString("L"));
    QCOMPARE(cellText(window, 2, 3), QString("M"));
    QCOMPARE(cellText(window, 2, 2), QString("Edited"));
    QCOMPARE(cellText(window, 2, 1), QString("N3"));
    QVERIFY(boxes->shown.isEmpty());
}

void AddressListTest::repeatedValuesEachAsStored_data()
{
    QTest::addColumn<QStringList>("values"); // one an address, in its order

    // Values that share a beginning, differ in a trailing space or in capitals, or are empty must
    // each come back exactly and not as a similar one seen before.
    QTest::newRow("values that begin alike or differ in case")
        << QStringList{"Gold", "Gol", "Gold ", "Gold", "gold", "", "Gol", "Golden", "Gold"};
    const QString longValue(60, QLatin1Char('x'));
    QTest::newRow("a long value repeated")
        << QStringList{longValue, longValue + "y", longValue, "x", longValue};
    // V0 to V4999 come once, then V0 to V999 again in rows 5000 to 5999.
    QStringList many;
    for (int i = 0; i < 6000; ++i)
        many << QStringLiteral("V%1").arg(i % 5000);
    QTest::newRow("more values than are kept to be shared, then again") << many;
}

void AddressListTest::repeatedValuesEachAsStored()
{
    QFETCH(QStringList, values);

    QVERIFY(QFile::remove(QStringLiteral("data.mdb")));
    {
        OtherProgram other;
        QVERIFY(other.exec(QStringLiteral("CREATE TABLE Notify (ID INTEGER PRIMARY KEY, email TEXT)")));
        QVERIFY(other.exec(QStringLiteral("CREATE TABLE Field (email TEXT NOT NULL COLLATE NOCASE, "
                                          "name TEXT NOT NULL COLLATE NOCASE, value TEXT, "
                                          "PRIMARY KEY (email, name))")));
        QVERIFY(other.db().transaction());
        QSqlQuery address(other.db());
        QSqlQuery field(other.db());
        address.prepare(QStringLiteral("INSERT INTO Notify (email) VALUES (?)"));
        // One statement writes both fields of an address: "value" takes the list in order and
        // "other" takes it reversed. Equal values thus meet across rows and across columns.
        field.prepare(QStringLiteral("INSERT INTO Field VALUES (?, 'value', ?), (?, 'other', ?)"));
        for (int i = 0; i < values.size(); ++i) {
            const QString email = QStringLiteral("a%1@x.org").arg(i);
            address.addBindValue(email);
            QVERIFY(address.exec());
            field.addBindValue(email);
            field.addBindValue(values[i]);
            field.addBindValue(email);
            field.addBindValue(values[values.size() - 1 - i]);
            QVERIFY(field.exec());
        }
        QVERIFY(other.db().commit());
    }
    AddressListWindow window;
    QVERIFY(loadWhole(window));
    window.show();
    QCOMPARE(window.model->columnCount(), 3);
    for (int i = 0; i < values.size(); ++i) {
        QCOMPARE(cellText(window, i, 1), values[i]);
        QCOMPARE(cellText(window, i, 2), values[values.size() - 1 - i]);
    }
    // An edit of a value others share changes that cell alone.
    const int shared = int(values.lastIndexOf(values[0]));
    QVERIFY(shared > 0);
    typeIntoCell(window, 0, 1, QStringLiteral("Edited"));
    QCOMPARE(cellText(window, 0, 1), QString("Edited"));
    QCOMPARE(cellText(window, shared, 1), values[0]);
    // Column 2 holds the list reversed, so its last row has values[0] as well: the edit must not
    // reach the other column either.
    QCOMPARE(cellText(window, values.size() - 1, 2), values[0]);
    QVERIFY(boxes->shown.isEmpty());
}

// Starts a full QApplication, which the widgets in these tests need.
QTEST_MAIN(AddressListTest)
#include "tst_addresslist.moc"
