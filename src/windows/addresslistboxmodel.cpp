/*
 * Serves a flat list of addresses to Qt views, with every change to it made between the begin and
 * end calls that keep those views in step.
 */
#include "windows/addresslistboxmodel.h"

AddressListBoxModel::AddressListBoxModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

void AddressListBoxModel::setAddresses(const AddressArray &addresses)
{
    beginResetModel();
    m_addresses = addresses;
    endResetModel();
}

void AddressListBoxModel::append(const QString &address)
{
    // The size before the append is the new row's number: with 3 addresses held, row 3 is
    // announced.
    const int row = int(m_addresses.size());
    beginInsertRows(QModelIndex(), row, row);
    m_addresses.append(address);
    endInsertRows();
}

void AddressListBoxModel::removeAt(int row)
{
    if (row < 0 || row >= m_addresses.size())
        return;
    beginRemoveRows(QModelIndex(), row, row);
    m_addresses.removeAt(row);
    endRemoveRows();
}

int AddressListBoxModel::rowCount(const QModelIndex &parent) const
{
    // Addresses have no child rows.
    return parent.isValid() ? 0 : int(m_addresses.size());
}

QVariant AddressListBoxModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_addresses.size()
        || (role != Qt::DisplayRole && role != Qt::EditRole))
        return {};
    return m_addresses.at(index.row());
}
