/*
 * Reads addresses into a table at once and their fields on a second thread, then shows, searches,
 * sorts and edits them. Two lists of row numbers stand between the views and the table: m_order
 * holds the table's rows as sorted, and m_shown those of them that match the search, so a view's
 * row must pass through m_shown before it reaches m_table. Edits go to the store first and to the
 * table once it accepts them.
 */
#include "windows/addresslistmodel.h"

#include "store/subscriberstore.h"

#include <QScopedValueRollback>
#include <QThread>

#include <numeric>

AddressListModel::AddressListModel(DataControl *store, QObject *parent)
    : QAbstractTableModel(parent), m_store(store)
{
}

AddressListModel::~AddressListModel()
{
    // The thread's function uses this object, and a QThread must not be destroyed while it runs,
    // so the destructor waits for it.
    stopReading();
}

StoreError AddressListModel::load()
{
    stopReading();
    beginResetModel();
    const StoreError error = m_table.read();
    // A field column sorts once the fields are in.
    if (m_sortColumn >= 0 && m_sortColumn < m_table.columnCount()) {
        m_order = m_table.sortedBy(m_sortColumn, m_sortOrder == Qt::DescendingOrder);
    } else {
        m_order.resize(m_table.rowCount());
        std::iota(m_order.begin(), m_order.end(), 0);
    }
    showMatching();
    endResetModel();
    if (m_table.fieldsPending())
        startReading();
    emit shownCountChanged();
    return error;
}

void AddressListModel::startReading()
{
    // Each reading gets a flag of its own; one that stopReading has set stays true.
    m_cancel = std::make_shared<std::atomic<bool>>(false);
    const auto read = m_table.fieldReader(m_cancel);
    const int reading = ++m_reading;
    m_reader.reset(QThread::create([this, read, reading] {
        const std::shared_ptr<AddressTable::Fields> fields = read();
        if (!fields)
            return; // given up
        // Only the main thread touches the table and the views.
        QMetaObject::invokeMethod(
            this, [this, fields, reading] { takeFields(*fields, reading); }, Qt::QueuedConnection);
    }));
    m_reader->start();
}

void AddressListModel::stopReading()
{
    if (!m_reader)
        return;
    m_cancel->store(true);
    m_reader->wait();
    m_reader.reset();
    ++m_reading; // what it may have sent is dropped
}

void AddressListModel::takeFields(const AddressTable::Fields &fields, int reading)
{
    // A call queued before stopReading can still arrive after it. With reading 1 stopped, the
    // counter goes to 2 and the next reading gets 3, so a late call carrying 1 is dropped.
    if (reading != m_reading || !m_table.fieldsPending())
        return;
    m_reader->wait(); // it has sent its last
    m_reader.reset();
    if (fields.error.isError()) {
        m_table.takeFields(fields);
        emit shownCountChanged();
        emit fieldsFailed(fields.error);
        return;
    }
    const QStringList before = m_table.fieldNames();
    // New columns can be announced as a plain insertion only when the old names still lead the
    // list. With A, B before, A, B, C passes, while A, C, B needs a reset.
    if (fields.names.mid(0, before.size()) != before) {
        // A name of the first rows is gone meanwhile: the columns moved.
        beginResetModel();
        m_table.takeFields(fields);
        m_order = m_table.sortedBy(m_sortColumn, m_sortOrder == Qt::DescendingOrder);
        showMatching();
        endResetModel();
    } else {
        if (fields.names.size() > before.size()) {
            // Column 0 is the address, so field names start at column 1: with 2 names before and 5
            // now, columns 3 to 5 are inserted.
            beginInsertColumns({}, int(before.size()) + 1, int(fields.names.size()));
            m_table.takeFields(fields);
            endInsertColumns();
        } else {
            m_table.takeFields(fields);
        }
        relayout();
    }
    emit shownCountChanged();
    emit fieldsRead();
}

void AddressListModel::showMatching()
{
    // Rebuilds m_shown from m_order without any signal, so callers run it inside a model reset or
    // a layout change.
    m_shown.clear();
    if (m_search.isEmpty()) {
        m_shown = m_order;
        return;
    }
    const QVector<bool> matches = m_table.matching(m_search);
    for (const int row : std::as_const(m_order)) {
        if (matches[row])
            m_shown.append(row);
    }
}

void AddressListModel::setSearch(const QString &query)
{
    if (query == m_search)
        return;
    beginResetModel();
    m_search = query;
    showMatching();
    endResetModel();
    emit shownCountChanged();
}

void AddressListModel::sort(int column, Qt::SortOrder order)
{
    // A column outside the table, such as the -1 of a header with no sort indicator, leaves the
    // order as it was.
    if (column < 0 || column >= m_table.columnCount())
        return;
    m_sortColumn = column;
    m_sortOrder = order;
    relayout();
}

void AddressListModel::relayout()
{
    // Selection models store their persistent indexes on this signal, so the list is taken only
    // after it.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = persistentIndexList();
    QVector<int> rowsBefore;
    rowsBefore.reserve(before.size());
    // Positions are noted as table rows because m_shown is about to be rebuilt. If table row 1
    // stood at view row 1 and m_shown becomes 2, 0, 1, then place[1] is 2 and its index moves to
    // view row 2.
    for (const QModelIndex &index : before)
        rowsBefore.append(m_shown[index.row()]);
    if (m_sortColumn >= 0) {
        m_order = m_table.sortedBy(m_sortColumn, m_sortOrder == Qt::DescendingOrder);
    } else {
        m_order.resize(m_table.rowCount());
        std::iota(m_order.begin(), m_order.end(), 0);
    }
    showMatching();
    if (!before.isEmpty()) {
        // Where each row stands now, for the selection and the current cell.
        QVector<int> place(m_table.rowCount(), -1);
        for (int i = 0; i < m_shown.size(); ++i)
            place[m_shown[i]] = i;
        QModelIndexList after;
        after.reserve(before.size());
        // A row the search no longer shows has place -1, which index() turns into an invalid
        // index, so its selection is dropped.
        for (int i = 0; i < before.size(); ++i)
            after.append(index(place[rowsBefore[i]], before[i].column()));
        changePersistentIndexList(before, after);
    }
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

int AddressListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_shown.size());
}

int AddressListModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_table.columnCount();
}

QVariant AddressListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole))
        return {};
    return m_table.text(m_shown[index.row()], index.column());
}

QVariant AddressListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Horizontal)
        return m_table.columnName(section);
    return section + 1;
}

Qt::ItemFlags AddressListModel::flags(const QModelIndex &index) const
{
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
    // Addresses change through Users, Import and Remove Addresses, which
    // keep the do-not-mail list.
    if (index.isValid() && index.column() > 0)
        flags |= Qt::ItemIsEditable;
    return flags;
}

bool AddressListModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || index.column() == 0 || role != Qt::EditRole)
        return false;
    const int row = m_shown[index.row()];
    const QString text = value.toString();
    // The editor losing its focus to the message about a failure commits
    // again, from inside that message.
    if (m_writing || text == m_table.text(row, index.column()))
        return false;
    const QScopedValueRollback<bool> writing(m_writing, true);
    // The store's record set is read once, at the first edit: opening the
    // window needs none of it.
    if (!m_storeRead) {
        if (const StoreError error = m_store->Refresh(); error.isError()) {
            emit editFailed(error);
            return false;
        }
        m_storeRead = true;
    }
    const StoreError error = m_store->Recordset().setField(
        m_table.text(row, 0), m_table.columnName(index.column()), text);
    if (error.isError()) {
        m_storeRead = false; // connect anew next time: the file may have been replaced
        emit editFailed(error);
        return false;
    }
    // The order and the search are not applied again here, so the row stays put even if its new
    // text no longer matches.
    m_table.setText(row, index.column(), text);
    emit dataChanged(index, index);
    return true;
}
