#pragma once

#include "store/deliveryrecord.h"
#include "store/returnedrecord.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QList>
#include <QStringList>
#include <QVector>

#include <memory>

// The Delivery Report's rows of one broadcast, read from the record a page
// at a time as they come into view: a million addresses cost their index
// (a few bytes a run of seqs) and the pages last shown, never a row each.
// The texts are those the report has always shown.
class DeliveryTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit DeliveryTableModel(QObject *parent = nullptr);
    ~DeliveryTableModel() override;

    // The columns without what came back, as the report names them.
    static QStringList plainColumns();

    // That broadcast's rows, on a connection of the model's own; with
    // showsReturned, the "Came back" column from these events (by seq).
    StoreError load(qint64 broadcast, qint64 runningBroadcast, bool showsReturned,
                    QHash<qint64, QVector<ReturnedEvent>> events);
    // No rows, the plain columns.
    void clear();

    // The row as the record reads it; an empty one outside the list.
    RecordedDelivery delivery(int row) const;
    // Its refused rows (address, step and code), read with the index.
    const QVector<RecordedDelivery> &refusedRows() const { return m_index.refused; }
    // The rows in order, a page at a time from the first: empty after the last.
    StoreError nextPage(int *from, QVector<RecordedDelivery> *page) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

signals:
    // A page could not be read: its rows show empty.
    void readFailed(const StoreError &error) const;

private:
    const RecordedDelivery *rowAt(int row) const;

    std::unique_ptr<DeliveryRecord> m_record;
    DeliveryIndex m_index;
    QStringList m_columns;
    bool m_showsReturned = false;
    QHash<qint64, QVector<ReturnedEvent>> m_events;
    // The pages read lately, by number, the most recent last in m_recent.
    mutable QHash<int, QVector<RecordedDelivery>> m_pages;
    mutable QList<int> m_recent;
};
