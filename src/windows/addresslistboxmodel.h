#pragma once

#include "store/addressarray.h"

#include <QAbstractListModel>

// The rows of the Users window's list: one address each, in the store's
// order, read from the record set's packed addresses (a copy that shares
// them) rather than an item per row. Add and Remove change one row.
class AddressListBoxModel : public QAbstractListModel
{
    Q_OBJECT

public:
    explicit AddressListBoxModel(QObject *parent = nullptr);

    void setAddresses(const AddressArray &addresses);
    void append(const QString &address);
    void removeAt(int row);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

private:
    AddressArray m_addresses;
};
