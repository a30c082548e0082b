#pragma once

#include "store/addresstable.h"

#include <QAbstractTableModel>
#include <QVector>

#include <atomic>
#include <memory>

class DataControl;
class QThread;

// The Address List's table over an AddressTable: the rows the search shows,
// in the order of the column sorted by. The fields are read on a thread of
// their own after the addresses; a search or an order asked for meanwhile is
// applied again when they are in. A field's cell edited here is
// written at once through the store (the window's DataControl); the address
// column is not editable.
class AddressListModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit AddressListModel(DataControl *store, QObject *parent = nullptr);
    ~AddressListModel() override;

    // Reads the list anew, with the search and the order kept: the addresses
    // at once, their fields behind (fieldsRead or fieldsFailed at the end).
    StoreError load();
    bool readingFields() const { return m_table.fieldsPending(); }
    // Shows only the rows that hold the query (letter case aside).
    void setSearch(const QString &query);
    QString search() const { return m_search; }

    int addressCount() const { return m_table.rowCount(); }
    int shownCount() const { return int(m_shown.size()); }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

signals:
    // An edit the store refused; the cell still shows the value it had.
    void editFailed(const StoreError &error);
    void shownCountChanged();
    // Every field is in: the search and the order hold over them.
    void fieldsRead();
    // The fields could not be read whole; the rows shown are still looked up.
    void fieldsFailed(const StoreError &error);

private:
    void showMatching();
    void startReading();
    void stopReading();
    void takeFields(const AddressTable::Fields &fields, int reading);
    // The order and the search applied anew, the selection kept.
    void relayout();

    DataControl *m_store;
    bool m_storeRead = false;
    bool m_writing = false;
    AddressTable m_table;
    QVector<int> m_order; // every row, in the sorted order
    QVector<int> m_shown; // the rows the search shows, in that order
    QString m_search;
    int m_sortColumn = -1;
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;
    std::unique_ptr<QThread> m_reader;
    std::shared_ptr<std::atomic<bool>> m_cancel;
    int m_reading = 0;
};
