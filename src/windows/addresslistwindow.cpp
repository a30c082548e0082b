/*
 * Builds the dialog that shows the address table with a search box above it and a count below, and
 * leaves the reading, searching, sorting and saving to its model. Typed text goes to the model's
 * setSearch, and the model's signals come back to renew the count, size new columns or show an
 * error. The constructor only builds the controls; load must then be called to fill the table.
 */
#include "windows/addresslistwindow.h"

#include "store/subscriberstore.h"
#include "windows/addresslistmodel.h"
#include "windows/widgets/messageboxes.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

AddressListWindow::AddressListWindow(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("AddressListWindow"));
    setWindowTitle(QStringLiteral("Address List"));
    setModal(true);
    buildControls();
    resize(760, 520);
}

AddressListWindow::~AddressListWindow() = default;

void AddressListWindow::buildControls()
{
    // The model keeps a plain pointer to User, so User is made first; the window is the parent of
    // both.
    User = new DataControl(this);
    User->setObjectName(QStringLiteral("User"));
    model = new AddressListModel(User, this);
    model->setObjectName(QStringLiteral("model"));

    searchLabel = new QLabel(QStringLiteral("&Search:"), this);
    searchLabel->setObjectName(QStringLiteral("searchLabel"));
    searchBox = new QLineEdit(this);
    searchBox->setObjectName(QStringLiteral("searchBox"));
    searchBox->setClearButtonEnabled(true);
    searchBox->setPlaceholderText(QStringLiteral("Part of an address or of any field"));
    searchLabel->setBuddy(searchBox);

    addressTable = new QTableView(this);
    addressTable->setObjectName(QStringLiteral("addressTable"));
    addressTable->setModel(model);
    addressTable->setWordWrap(false);
    addressTable->setSelectionBehavior(QAbstractItemView::SelectItems);
    // These triggers open an editor only where the model's flags allow it, which leaves out column
    // 0.
    addressTable->setEditTriggers(QAbstractItemView::DoubleClicked
                                  | QAbstractItemView::EditKeyPressed
                                  | QAbstractItemView::SelectedClicked);
    addressTable->verticalHeader()->hide();
    addressTable->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    addressTable->horizontalHeader()->setStretchLastSection(true);
    // The store's order until a header is clicked.
    addressTable->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    // Enabling sorting sorts at once by the header's indicator, so the indicator must be cleared
    // before this call.
    addressTable->setSortingEnabled(true);

    countLabel = new QLabel(this);
    countLabel->setObjectName(QStringLiteral("countLabel"));
    countLabel->setTextFormat(Qt::PlainText);
    closeButton = new QPushButton(QStringLiteral("Close"), this);
    closeButton->setObjectName(QStringLiteral("closeButton"));

    auto *layout = new QVBoxLayout(this);
    // The row layouts are made without a parent; addLayout hands them to the main one.
    auto *searchRow = new QHBoxLayout;
    searchRow->addWidget(searchLabel);
    searchRow->addWidget(searchBox, 1);
    layout->addLayout(searchRow);
    layout->addWidget(addressTable, 1);
    auto *bottomRow = new QHBoxLayout;
    bottomRow->addWidget(countLabel, 1);
    bottomRow->addWidget(closeButton);
    layout->addLayout(bottomRow);

    connect(searchBox, &QLineEdit::textChanged, this, &AddressListWindow::searchBox_Change);
    connect(closeButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(model, &AddressListModel::shownCountChanged, this, &AddressListWindow::showCount);
    // The message is shown from inside the model's setData, which has not returned yet.
    connect(model, &AddressListModel::editFailed, this,
            [this](const StoreError &error) { MessageBoxes::inform(this, error.message()); });
    connect(model, &AddressListModel::fieldsFailed, this,
            [this](const StoreError &error) { MessageBoxes::inform(this, error.message()); });
    // Names only the later fields carry.
    connect(model, &QAbstractItemModel::columnsInserted, this,
            [this](const QModelIndex &, int first, int last) {
                // load sizes the columns it finds; those inserted with the fields are sized here,
                // and the others keep their width.
                for (int column = first; column <= last; ++column)
                    addressTable->resizeColumnToContents(column);
            });
}

bool AddressListWindow::load()
{
    // The model sends shownCountChanged during this call, so the count is already set when it
    // returns, even on failure.
    if (const StoreError error = model->load(); error.isError()) {
        MessageBoxes::inform(parentWidget(), error.message());
        return false;
    }
    addressTable->resizeColumnsToContents();
    return true;
}

void AddressListWindow::searchBox_Change(const QString &text)
{
    model->setSearch(text);
}

void AddressListWindow::showCount()
{
    const int all = model->addressCount();
    // The shown count waits for the fields, since a match in one of them can still add rows.
    if (model->readingFields()) {
        countLabel->setText(QStringLiteral("%1 %2, reading their fields...")
                                .arg(all)
                                .arg(QLatin1String(all == 1 ? "address" : "addresses")));
        return;
    }
    // The first number takes in the rows the search hides: 1 match among 250 gives "250 addresses,
    // 1 shown".
    countLabel->setText(QStringLiteral("%1 %2, %3 shown")
                            .arg(all)
                            .arg(QLatin1String(all == 1 ? "address" : "addresses"))
                            .arg(model->shownCount()));
}
