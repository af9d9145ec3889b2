/*
 * Fills the version table from the selected application and paints its header and body cells
 * through one routine, VersionGridDrawCell. Two row counts are in use: the table's own, where 0 is
 * the first version, and the grid's, where 0 is the header and versions start at 1; gridCell and
 * gridCurrentRow convert between them. The item texts are the shared state: fillVersionGrid writes
 * them, and the drawing reads them back to decide on icons and row colours. Enter and a double
 * click both end in VersionRunActionExecute.
 */
#include "catalogue/OrviVersionMgr.h"
#include "core/TransCodes.h"
#include "ui/StarterAppManager.h"
#include "ui/StarterAppManagerLook.h"

#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPen>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

// The version grid: its rows from the selected application, its drawing and its keys.

namespace {

const QColor SelectedRowColour(214, 214, 214);
const QColor NotInstalledRowColour(245, 245, 245);
constexpr int RowHeight = 20;

// Every grid cell goes through the window's own drawing routine.
class TVersionGridDelegate : public QStyledItemDelegate
{
public:
    TVersionGridDelegate(const TFormStarterManager* form, QObject* parent)
        : QStyledItemDelegate(parent), m_form(form)
    {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // The table's row 0 is the grid's row 1, since the grid counts the header.
        m_form->VersionGridDrawCell(painter, index.column(), index.row() + 1, option.rect);
        // Horizontal grid line under each row.
        painter->save();
        // The lines are drawn after the cell, because the cell's pixmap covers the whole rectangle
        // and would hide them.
        painter->setPen(QColor(200, 200, 200));
        painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
        // The keyboard's place: a frame around the current row while the grid has the focus.
        const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
        if (view && view->hasFocus() && view->currentIndex().row() == index.row()) {
            const QRect r = option.rect.adjusted(0, 0, -1, -1);
            painter->setPen(QPen(option.palette.color(QPalette::Highlight), 2));
            // A 2-pixel pen lies on both sides of its line, so the top line is moved one pixel
            // down to stay within the cell.
            painter->drawLine(r.topLeft() + QPoint(0, 1), r.topRight() + QPoint(0, 1));
            painter->drawLine(r.bottomLeft(), r.bottomRight());
            // Side strokes are drawn in the first and last columns alone, so the cells of the row
            // join into one frame.
            if (index.column() == 0)
                painter->drawLine(r.topLeft() + QPoint(1, 0), r.bottomLeft() + QPoint(1, 0));
            if (index.column() == index.model()->columnCount() - 1)
                painter->drawLine(r.topRight(), r.bottomRight());
        }
        painter->restore();
    }

private:
    const TFormStarterManager* m_form;
};

// The fixed header row is row 0 of the grid.
class TVersionGridHeader : public QHeaderView
{
public:
    TVersionGridHeader(const TFormStarterManager* form, QWidget* parent)
        : QHeaderView(Qt::Horizontal, parent), m_form(form)
    {}

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override
    {
        // The base class is not called, so the look of a header section comes entirely from here.
        m_form->VersionGridDrawCell(painter, logicalIndex, 0, rect);
        painter->save();
        painter->setPen(QColor(160, 160, 160));
        // drawRect with a thin pen covers one pixel more than the width and height, so the
        // rectangle is shrunk to keep its right and bottom lines inside the section.
        painter->drawRect(rect.adjusted(0, 0, -1, -1));
        painter->restore();
    }

private:
    const TFormStarterManager* m_form;
};

// Column order is shared by Headers, ColumnWidths and the `cells` array in fillVersionGrid; a
// column added or moved must change in each of them, and in the column tests of
// VersionGridDrawCell.
const char* const Headers[4] = {"Установл.", "По умолч.", "Версия", "Размер"};
// What a screen reader says for the two icon columns' marks.
const char* const MarkNames[2] = {"установлена", "по умолчанию"};

// Enter on a row does what a double click does.
class TReturnFilter : public QObject
{
public:
    TReturnFilter(std::function<void()> onReturn, QObject* parent)
        : QObject(parent), m_onReturn(std::move(onReturn))
    {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            // Enter on the numeric keypad carries KeypadModifier, so that one is ignored; with
            // Ctrl, Shift or Alt held the key goes on to the table.
            if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
                !(key->modifiers() & ~Qt::KeypadModifier)) {
                m_onReturn();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_onReturn;
};
constexpr int ColumnWidths[4] = {70, 70, 110, 100};

} // namespace

void TFormStarterManager::buildVersionGrid(QBoxLayout* right, QLabel* caption)
{
    auto* middle = new QWidget(this);
    auto* middleLayout = new QVBoxLayout(middle);
    middleLayout->setContentsMargins(14, 4, 14, 4);
    VersionGrid = new QTableWidget(middle);
    // Replaced before the header settings below, which would otherwise go to the header that this
    // call discards.
    VersionGrid->setHorizontalHeader(new TVersionGridHeader(this, VersionGrid));
    VersionGrid->horizontalHeader()->setFixedHeight(RowHeight);
    VersionGrid->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    VersionGrid->horizontalHeader()->setHighlightSections(false);
    VersionGrid->verticalHeader()->hide();
    VersionGrid->verticalHeader()->setDefaultSectionSize(RowHeight);
    VersionGrid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    VersionGrid->setShowGrid(false);
    VersionGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    VersionGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    VersionGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    VersionGrid->setItemDelegate(new TVersionGridDelegate(this, VersionGrid));
    VersionGrid->setEnabled(false);
    // Tab leaves the grid; the arrow keys move between its rows.
    VersionGrid->setTabKeyNavigation(false);
    VersionGrid->setFocusPolicy(Qt::StrongFocus);
    caption->setBuddy(VersionGrid);
    VersionGrid->setAccessibleName(QStringLiteral("Версии"));
    // The filter belongs to the grid, so it lives as long as the widget it watches.
    VersionGrid->installEventFilter(new TReturnFilter([this] { VersionRunActionExecute(); }, VersionGrid));
    VersionGrid->addAction(VersionDeleteAction);
    // Changes made by code are signalled too, so updateActionStates can also run in the middle of
    // fillVersionGrid.
    connect(VersionGrid, &QTableWidget::currentCellChanged, this, [this] { updateActionStates(); });
    connect(VersionGrid, &QTableWidget::cellClicked, this, [this] { VersionGridClick(); });
    connect(VersionGrid, &QTableWidget::cellDoubleClicked, this, [this] { VersionRunActionExecute(); });
    middleLayout->addWidget(VersionGrid);
    right->addWidget(middle, 1);
}

void TFormStarterManager::fillVersionGrid()
{
    // Drops the header items along with the cells, which is why the loop below sets the captions
    // each time.
    VersionGrid->clear();
    VersionGrid->setColumnCount(4);
    // This single blank row is what remains when there is no manager, no application or no valid
    // selection.
    VersionGrid->setRowCount(1);
    for (int c = 0; c < 4; ++c) {
        VersionGrid->setHorizontalHeaderItem(c, new QTableWidgetItem(QString::fromUtf8(Headers[c])));
        VersionGrid->setItem(0, c, new QTableWidgetItem(QString()));
        VersionGrid->setColumnWidth(c, ColumnWidths[c]);
    }
    if (!m_versionManager || m_versionManager->getAppsCount(false) == 0)
        return;
    // The combo box index is used directly as the application's index, so the combo box must list
    // the applications in the manager's order.
    TOrviApp* app = m_versionManager->getApp(AppSelect->currentIndex(), false);
    if (!app)
        return;
    const int versions = app->getVersionsCount(false);
    VersionGrid->setRowCount(versions);
    // Without a match for the remembered pair the first version becomes current.
    int remembered = 0;
    for (int i = 0; i < versions; ++i) {
        TOrviAppVersion* v = app->getVersion(i, false);
        const bool installed = v->isInstalled();
        // The default mark needs both conditions: a default version that is not installed shows no
        // mark.
        const QString cells[4] = {installed ? QStringLiteral("X") : QString(),
                                  v->isDefault() && installed ? QStringLiteral("X") : QString(),
                                  v->getVersion(), FormatFileSize(v->getTotalFilesSize())};
        for (int c = 0; c < 4; ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            // The marks are drawn as icons; "X" is nothing to read aloud.
            if (c < 2)
                item->setData(Qt::AccessibleTextRole,
                              cells[c].isEmpty() ? QString() : QString::fromUtf8(MarkNames[c]));
            VersionGrid->setItem(i, c, item);
        }
        // Both parts must match, so a remembered "2.1" of one application does not select the
        // "2.1" of another.
        if (app->getStartCode() == m_appStartName && v->getVersion() == m_appStartVersion)
            remembered = i;
    }
    if (versions > 0) {
        VersionGrid->setCurrentCell(remembered, 0);
        VersionGrid->selectRow(remembered);
    }
}

int TFormStarterManager::gridRowCount() const
{
    return VersionGrid->rowCount() + 1;
}

QString TFormStarterManager::gridCell(int col, int row) const
{
    // A missing item reads as empty text, which the drawing takes as no mark.
    if (row == 0) {
        const QTableWidgetItem* item = VersionGrid->horizontalHeaderItem(col);
        return item ? item->text() : QString();
    }
    const QTableWidgetItem* item = VersionGrid->item(row - 1, col);
    return item ? item->text() : QString();
}

int TFormStarterManager::gridCurrentRow() const
{
    // Qt gives -1 when nothing is current, which becomes 0, the header's number; the table's row 2
    // becomes 3.
    return VersionGrid->currentRow() + 1;
}

void TFormStarterManager::VersionGridDrawCell(QPainter* canvas, int ACol, int ARow, const QRect& Rect) const
{
    QPixmap bitmap(Rect.size());
    bitmap.fill(Qt::white);
    QPainter p(&bitmap);
    QFont arial(QStringLiteral("Arial"));
    arial.setPointSize(8);
    // The cell is painted from its own origin, (0, 0), and moved to its place in the window by the
    // last line.
    const QRect inside(0, 0, Rect.width(), Rect.height());
    const QString text = gridCell(ACol, ARow);
    const QPalette& pal = palette();

    if (ARow == 0) {
        arial.setBold(true);
        p.setFont(arial);
        p.setPen(pal.color(QPalette::Active, QPalette::ButtonText));
        p.drawText(inside.adjusted(6, 2, 0, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
    } else {
        // Read from column 0 whichever column is being drawn, so the whole row gets the same fill.
        const bool installed = !gridCell(0, ARow).isEmpty();
        // The current row's colour wins over the installed and not installed ones.
        const QColor fill = ARow == gridCurrentRow() && ARow > 0 ? SelectedRowColour
                            : installed                          ? QColor(Qt::white)
                                                                 : NotInstalledRowColour;
        p.fillRect(inside, fill);
        if (ACol <= 1) {
            if (!text.isEmpty()) {
                // The icons are stored in the opposite order to the columns: column 0, installed,
                // takes icon 1, and column 1 takes icon 0.
                const QPixmap& icon = m_smallIcons[ACol == 0 ? 1 : 0];
                // Centred: a 16-pixel icon in a 70-pixel column would start at (70 - 16) / 2 = 27.
                p.drawPixmap((Rect.width() - icon.width()) / 2, (Rect.height() - icon.height()) / 2, icon);
            }
        } else {
            QColor colour = pal.color(QPalette::Active, QPalette::ButtonText);
            // Singles out just the first version row, and only while that version is not
            // installed.
            if (ARow == 1 && !installed) {
                colour = NewVersionColour;
                arial.setBold(true);
            }
            // A version that is not installed is not disabled: its text reads in full (its row's
            // lighter fill tells it apart).
            p.setFont(arial);
            p.setPen(colour);
            p.drawText(inside.adjusted(6, 2, 0, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
        }
    }
    // Painting on the pixmap has to end before it serves as the source for another painter.
    p.end();
    canvas->drawPixmap(Rect.topLeft(), bitmap);
}
