#pragma once

#include <QListView>

// A list box of addresses over a model: shown in the model's order, never
// sorted, every row one line high so that a million lay out at once.
class AddressListBox : public QListView
{
    Q_OBJECT

public:
    explicit AddressListBox(QWidget *parent = nullptr);

    // As a list widget answers: the rows stay in the store's order.
    bool isSortingEnabled() const { return false; }
};
