/*
 * A list view that measures one row and takes the others as equal.
 */
#include "windows/widgets/addresslistbox.h"

AddressListBox::AddressListBox(QWidget *parent)
    : QListView(parent)
{
    setUniformItemSizes(true);
}
