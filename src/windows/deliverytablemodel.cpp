/*
 * Serves the deliveries of one broadcast to a view, reading them in pages of 256 rows when a cell
 * is asked for. load() opens a record and reads the index, which gives the row count; rowAt() then
 * finds the page of a row or reads it, and data() turns the row's fields into text. nextPage()
 * walks the rows beside the pages kept. load() and clear() replace the whole state inside a model
 * reset, so the view does not mix rows of two broadcasts.
 */
#include "windows/deliverytablemodel.h"

#include "store/visibletext.h"

#include <algorithm>

namespace {

// A screenful and more per read; enough kept for a view scrolled back and
// forth, and for the header's look at a thousand rows to size its columns.
constexpr int kPageRows = 256;
// Eight pages hold 2048 rows. A thousand rows in a run touch at most five pages, so measuring the
// columns does not push out its own pages.
constexpr int kPagesKept = 8;

QString shownTime(const QDateTime &time)
{
    return time.isValid() ? time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                          : QString();
}

// "bounced 5.1.1", "complained": what came back, beside the outcome.
QString eventText(const ReturnedEvent &event)
{
    const QString kind = ReturnedKinds::name(event.kind);
    return event.status.isEmpty() ? kind : kind + QLatin1Char(' ') + event.status;
}

// Where "Came back" goes, right after Outcome; Step and the columns after it move one to the
// right. load() and data() must agree on it.
constexpr int kCameBack = 2;

} // namespace

DeliveryTableModel::DeliveryTableModel(QObject *parent)
    : QAbstractTableModel(parent), m_columns(plainColumns())
{
}

DeliveryTableModel::~DeliveryTableModel() = default;

QStringList DeliveryTableModel::plainColumns()
{
    return {QStringLiteral("Address"), QStringLiteral("Outcome"), QStringLiteral("Step"),
            QStringLiteral("Code"),    QStringLiteral("Reply"),   QStringLiteral("Time")};
}

// On success the record stays open, as rowAt() and nextPage() read from it later.
StoreError DeliveryTableModel::load(qint64 broadcast, qint64 runningBroadcast, bool showsReturned,
                                    QHash<qint64, QVector<ReturnedEvent>> events)
{
    beginResetModel();
    m_pages.clear();
    m_recent.clear();
    m_index = {};
    m_showsReturned = showsReturned;
    m_events = std::move(events);
    m_columns = plainColumns();
    if (showsReturned)
        m_columns.insert(kCameBack, QStringLiteral("Came back"));
    m_record = std::make_unique<DeliveryRecord>();
    m_record->setRunningBroadcast(runningBroadcast);
    StoreError failure = m_record->open();
    if (!failure.isError())
        failure = m_record->deliveryIndex(broadcast, &m_index);
    // Without a record no row could be read, so the index goes too and the row count becomes 0.
    // The reset is still ended, so the view lets go of its old rows.
    if (failure.isError()) {
        m_index = {};
        m_record.reset();
    }
    endResetModel();
    return failure;
}

void DeliveryTableModel::clear()
{
    beginResetModel();
    m_pages.clear();
    m_recent.clear();
    m_index = {};
    m_events.clear();
    m_showsReturned = false;
    m_columns = plainColumns();
    m_record.reset();
    endResetModel();
}

// The pointer leads into a kept page and is good only until the next call, which may drop that
// page. With 600 rows, row 599 is on page 2, which holds 88 rows, at place 87.
const RecordedDelivery *DeliveryTableModel::rowAt(int row) const
{
    if (row < 0 || row >= m_index.count || !m_record)
        return nullptr;
    const int page = row / kPageRows;
    auto found = m_pages.find(page);
    if (found == m_pages.end()) {
        QVector<RecordedDelivery> rows;
        const StoreError failure =
            m_record->deliveryRows(m_index, page * kPageRows, kPageRows, &rows);
        if (failure.isError()) {
            rows.clear();
            emit readFailed(failure);
        }
        // Never short: a failed page shows empty rows rather than asking again
        // at every paint.
        rows.resize(std::min(kPageRows, m_index.count - page * kPageRows));
        // The front of m_recent is the page unused for longest. Both containers hold the same page
        // numbers, so they must be changed together.
        if (m_recent.size() >= kPagesKept)
            m_pages.remove(m_recent.takeFirst());
        found = m_pages.insert(page, rows);
    } else {
        // Taken out here and appended below, so a page in use moves to the end and is dropped
        // last.
        m_recent.removeOne(page);
    }
    m_recent.append(page);
    return &found->at(row - page * kPageRows);
}

RecordedDelivery DeliveryTableModel::delivery(int row) const
{
    const RecordedDelivery *found = rowAt(row);
    return found ? *found : RecordedDelivery();
}

// The position is the caller's, starting at 0. It moves on even when the read fails, and an empty
// page without an error means the end or that no record is open.
StoreError DeliveryTableModel::nextPage(int *from, QVector<RecordedDelivery> *page) const
{
    page->clear();
    if (!m_record || *from >= m_index.count)
        return {};
    // Straight from the record: a walk through every row leaves the pages
    // kept for the view as they were.
    const int count = std::min(kPageRows * 16, m_index.count - *from);
    const StoreError failure = m_record->deliveryRows(m_index, *from, count, page);
    *from += count;
    return failure;
}

// Rows have no children: answering with the full count under a row would make a tree view nest the
// table inside itself.
int DeliveryTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_index.count;
}

int DeliveryTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_columns.size());
}

QVariant DeliveryTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::ToolTipRole))
        return {};
    const RecordedDelivery *row = rowAt(index.row());
    if (!row)
        return {};
    int column = index.column();
    // The one column with a tooltip: the cell lists the events, the tooltip their diagnostics, a
    // line each. With no diagnostics it returns an invalid value, so that no empty tip pops up.
    if (m_showsReturned && column == kCameBack) {
        QStringList texts;
        const auto events = m_events.constFind(row->seq);
        if (events != m_events.cend()) {
            for (const ReturnedEvent &event : *events) {
                if (role == Qt::DisplayRole)
                    texts << eventText(event);
                else if (!event.diagnostic.isEmpty())
                    texts << VisibleText::escaped(event.diagnostic);
            }
        }
        if (role == Qt::DisplayRole)
            return texts.join(QStringLiteral(", "));
        return texts.isEmpty() ? QVariant() : QVariant(texts.join(QLatin1Char('\n')));
    }
    if (role != Qt::DisplayRole)
        return {};
    // Back to the plain numbering used below: with the extra column shown, Step is column 3 and
    // becomes 2, while Address and Outcome keep their places.
    if (m_showsReturned && column > kCameBack)
        --column;
    switch (column) {
    case 0:
        return row->address;
    case 1:
        return row->outcome ? RecordedOutcomes::name(*row->outcome) : QString();
    case 2:
        return row->step;
    case 3:
        return row->code;
    case 4:
        return VisibleText::escaped(row->reply); // as the record shows it
    case 5:
        return shownTime(row->time);
    }
    return {};
}

QVariant DeliveryTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0
        || section >= m_columns.size())
        return QAbstractTableModel::headerData(section, orientation, role);
    return m_columns.at(section);
}
