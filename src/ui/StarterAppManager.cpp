/*
 * Builds the launcher's main dialog, where the user picks an application, sees its versions in a
 * grid and runs, installs, removes or refreshes them. The version manager and the pair to
 * preselect are handed in from outside; the first show fills the selector, then the grid, then
 * works out which actions are allowed. That order recurs after later changes, because the grid
 * depends on the selector's index and the selection helpers depend on which widgets are enabled.
 * Installing and removing share one path: run the installer dialog, refresh the catalogue, look
 * the application up again, redraw and save. Running a version starts no process here: the choice
 * is recorded in the start fields and the dialog is accepted.
 */
#include "ui/StarterAppManager.h"

#include "catalogue/OrviVersionMgr.h"
#include "catalogue/Versions.h"
#include "core/FileVersion.h"
#include "core/KelSettings.h"
#include "core/SettingsKeys.h"
#include "core/SettingsSchema.h"
#include "core/TransCodes.h"
#include "installer/CatalogueRefresh.h"
#include "net/Wait.h"
#include "platform/DataPath.h"
#include "ui/FormUpdater.h"
#include "ui/MessageBoxes.h"
#include "ui/UpdateSettings.h"
#include "ui/WaitDialog.h"
#include "ui/WhatsNew.h"

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <system_error>

namespace {

const QColor SelectedRowColour(214, 214, 214);
const QColor NotInstalledRowColour(245, 245, 245);
const QColor NewVersionColour(0, 128, 0);
// Shared by the header and the body rows, so that row 0 of the drawing routine is as high as the
// rest.
constexpr int RowHeight = 20;

// Through Qt's SVG image plugin, loaded only when a window is built: the launch of an
// application from the command line does not pay for the SVG library.
QPixmap RenderSvg(const QString& resource, int size)
{
    QImageReader reader(resource);
    // Set before read(), so that the vector image is rasterised at the wanted size rather than
    // scaled afterwards.
    reader.setScaledSize(QSize(size, size));
    const QImage image = reader.read();
    // A resource that cannot be read gives a transparent square of the same size, so callers need
    // no null check and icon positions stay the same.
    if (image.isNull()) {
        QPixmap blank(size, size);
        blank.fill(Qt::transparent);
        return blank;
    }
    return QPixmap::fromImage(image);
}

// Places a label by coordinates, outside any layout. Nothing resizes such a label by itself, so
// whoever changes its text later must call adjustSize() again or the new text is cut off.
QLabel* MakeLabel(QWidget* parent, const QString& text, int x, int y, const QFont& font)
{
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->move(x, y);
    label->adjustSize();
    return label;
}

// A label that acts like a link: a click, or Enter and Space once Tab has reached it.
class TClickLabel : public QLabel
{
public:
    // A QLabel takes no focus by default; without this policy Tab would skip it and keyPressEvent
    // would not be reached.
    explicit TClickLabel(QWidget* parent) : QLabel(parent) { setFocusPolicy(Qt::StrongFocus); }
    // May be left empty: both handlers test it before calling.
    std::function<void()> onClick;

protected:
    // Acts on release, and only if the pointer is still over the label, so a press can be
    // cancelled by dragging away.
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onClick)
            onClick();
    }
    void keyPressEvent(QKeyEvent* e) override
    {
        if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) &&
            onClick) {
            onClick();
            return;
        }
        // Other keys go on to QLabel, so that one the label has no use for, such as Escape, can
        // still reach the dialog.
        QLabel::keyPressEvent(e);
    }
    void paintEvent(QPaintEvent* e) override
    {
        QLabel::paintEvent(e);
        if (hasFocus()) {
            QPainter p(this);
            p.setPen(QPen(palette().color(QPalette::Highlight), 1, Qt::DotLine));
            // drawRect with a 1-pixel pen covers one pixel more than the rectangle's width and
            // height. On a label 100 pixels wide the reduced width of 99 puts the right edge on
            // pixel 99, the last visible one.
            p.drawRect(rect().adjusted(0, 0, -1, -1));
        }
    }
};

// Every grid cell goes through the window's own drawing routine.
class TVersionGridDelegate : public QStyledItemDelegate
{
public:
    // The form is held as a bare pointer. The delegate is a child of the grid, which itself sits
    // inside the form.
    TVersionGridDelegate(const TFormStarterManager* form, QObject* parent)
        : QStyledItemDelegate(parent), m_form(form)
    {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // Model rows count from 0 while the drawing routine keeps 0 for the header, so model row 0
        // is drawn as row 1.
        m_form->VersionGridDrawCell(painter, index.column(), index.row() + 1, option.rect);
        // Horizontal grid line under each row.
        painter->save();
        painter->setPen(QColor(200, 200, 200));
        painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
        // The keyboard's place: a frame around the current row while the grid has the focus.
        const auto* view = qobject_cast<const QAbstractItemView*>(option.widget);
        // Each cell paints only its own piece of the frame: top and bottom in every column, the
        // left side in column 0, the right side in the last column. Together they read as one
        // frame around the row.
        if (view && view->hasFocus() && view->currentIndex().row() == index.row()) {
            // Shrunk by one pixel so that the frame's lower edge leaves the grid line drawn above
            // visible. The further one-pixel shifts below keep the 2-pixel pen, which straddles
            // its line, inside the cell.
            const QRect r = option.rect.adjusted(0, 0, -1, -1);
            painter->setPen(QPen(option.palette.color(QPalette::Highlight), 2));
            painter->drawLine(r.topLeft() + QPoint(0, 1), r.topRight() + QPoint(0, 1));
            painter->drawLine(r.bottomLeft(), r.bottomRight());
            if (index.column() == 0)
                painter->drawLine(r.topLeft() + QPoint(1, 0), r.bottomLeft() + QPoint(1, 0));
            if (index.column() == index.model()->columnCount() - 1)
                painter->drawLine(r.topRight(), r.bottomRight());
        }
        // The view uses the same painter for the following cells, so the pens set here must not
        // leak into them.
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
        // Header sections are drawn as row 0, whose text gridCell takes from the horizontal header
        // items.
        m_form->VersionGridDrawCell(painter, logicalIndex, 0, rect);
        painter->save();
        painter->setPen(QColor(160, 160, 160));
        painter->drawRect(rect.adjusted(0, 0, -1, -1));
        painter->restore();
    }

private:
    const TFormStarterManager* m_form;
};

// Column order of the grid: installed mark, default mark, version, size. ColumnWidths, the cells
// array in fillVersionGrid and the column tests in VersionGridDrawCell rely on the same order. The
// strings are decoded with QString::fromUtf8.
const char* const Headers[4] = {"Установл.", "По умолч.", "Версия", "Размер"};
// What a screen reader says for the two icon columns' marks.
const char* const MarkNames[2] = {"установлена", "по умолчанию"};

// Enter on a row does what a double click does.
class TReturnFilter : public QObject
{
public:
    // The filter is owned by `parent`, so the callback may use whatever lives at least as long as
    // that object.
    TReturnFilter(std::function<void()> onReturn, QObject* parent)
        : QObject(parent), m_onReturn(std::move(onReturn))
    {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            // Enter on the numeric pad carries KeypadModifier, so that one is masked out. With any
            // other modifier, such as Ctrl+Enter, the key is not taken here.
            if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
                !(key->modifiers() & ~Qt::KeypadModifier)) {
                m_onReturn();
                // True ends the event here, so neither the grid nor the dialog handles the same
                // key press again.
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_onReturn;
};
// Pixels per column, 350 in total. The header sections are fixed, so the user cannot change them,
// and fillVersionGrid applies them on every fill.
constexpr int ColumnWidths[4] = {70, 70, 110, 100};

} // namespace

void TFormStarterManager::setOwnExecutablePath(const QString& path)
{
    SetOwnExecutablePath(path);
}

// The order of the steps matters: the actions and their tooltips must exist before buildLayout,
// which puts them on buttons and copies each tooltip into the accessible name. The labels can be
// filled only after it, since it creates them.
TFormStarterManager::TFormStarterManager(QWidget* AOwner) : TFormTransmitter(AOwner)
{
    setWindowTitle(QStringLiteral("Управление приложениями \"ОрВи\""));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFont(FormFont(11));
    resize(604, 391);
    // Only the height can change: most controls stand at fixed coordinates, and the grid takes up
    // the extra height.
    setFixedWidth(604);
    setMinimumHeight(391);
    setWindowIcon(QIcon(RenderSvg(QStringLiteral(":/orvi/logo.svg"), 64)));
    // Index 0 is the default mark and 1 the installed mark, the reverse of the grid's columns;
    // VersionGridDrawCell swaps them when it picks an icon.
    m_smallIcons[0] = RenderSvg(QStringLiteral(":/orvi/mark_default.svg"), 16);
    m_smallIcons[1] = RenderSvg(QStringLiteral(":/orvi/mark_installed.svg"), 16);

    AppInstallAction =
        makeAction(QStringLiteral("Установить"), QStringLiteral("Application"), QStringLiteral("app_install"),
                   &TFormStarterManager::AppInstallActionExecute);
    AppUninstallAction =
        makeAction(QStringLiteral("Удалить"), QStringLiteral("Application"), QStringLiteral("app_uninstall"),
                   &TFormStarterManager::AppUninstallActionExecute);
    GlobalUpdateAction =
        makeAction(QStringLiteral("Обновить"), QStringLiteral("Global"), QStringLiteral("global_update"),
                   &TFormStarterManager::GlobalUpdateActionExecute);
    GlobalSettingsAction =
        makeAction(QStringLiteral("Настройки"), QStringLiteral("Global"), QStringLiteral("global_settings"),
                   &TFormStarterManager::GlobalSettingsActionExecute);
    VersionRunAction =
        makeAction(QStringLiteral("Запустить"), QStringLiteral("Version"), QStringLiteral("version_run"),
                   &TFormStarterManager::VersionRunActionExecute);
    VersionDefaultAction =
        makeAction(QStringLiteral("По умолчанию"), QStringLiteral("Version"),
                   QStringLiteral("version_default"), &TFormStarterManager::VersionDefaultActionExecute);
    VersionDeleteAction =
        makeAction(QStringLiteral("Удалить"), QStringLiteral("Version"), QStringLiteral("version_delete"),
                   &TFormStarterManager::VersionDeleteActionExecute);
    VersionInstallAction =
        makeAction(QStringLiteral("Установить"), QStringLiteral("Version"), QStringLiteral("version_install"),
                   &TFormStarterManager::VersionInstallActionExecute);
    VersionWhatsNewAction =
        makeAction(QStringLiteral("Что Нового?"), QStringLiteral("Version"),
                   QStringLiteral("version_whatsnew"), &TFormStarterManager::VersionWhatsNewActionExecute);

    // Tool buttons show the action's caption; the screen reader needs what it acts on.
    AppInstallAction->setToolTip(QStringLiteral("Установить приложение"));
    AppUninstallAction->setToolTip(QStringLiteral("Удалить приложение"));
    VersionInstallAction->setToolTip(QStringLiteral("Установить версию"));
    VersionDeleteAction->setToolTip(QStringLiteral("Удалить версию"));
    GlobalUpdateAction->setShortcut(QKeySequence(Qt::Key_F5));
    GlobalUpdateAction->setShortcutContext(Qt::WindowShortcut);
    // A window shortcut works through a widget that holds the action; attached to the form itself,
    // F5 does not depend on where the focus is.
    addAction(GlobalUpdateAction);
    VersionDeleteAction->setShortcut(QKeySequence::Delete);
    // Delete acts on the version the grid (or the button itself) has in focus.
    VersionDeleteAction->setShortcutContext(Qt::WidgetShortcut);

    buildLayout();
    VersionLabel->setText(QStringLiteral("Версия: ") + OwnFileVersion());
    VersionLabel->adjustSize();
    // Stays hidden until setNewMgrVersion finds a version to announce.
    UpdateLabel->hide();
}

TFormStarterManager::~TFormStarterManager() = default;

// Makes an action owned by the form. `image` is a bare resource name: "app_install" becomes
// ":/orvi/app_install.svg", rendered at 32 pixels. An action that gets no tooltip of its own
// reports its caption as one, which then serves as the button's accessible name.
QAction* TFormStarterManager::makeAction(const QString& caption, const QString& category,
                                         const QString& image, void (TFormStarterManager::*handler)())
{
    auto* action = new QAction(caption, this);
    action->setIcon(QIcon(RenderSvg(QStringLiteral(":/orvi/%1.svg").arg(image), 32)));
    action->setProperty("category", category);
    // Through a lambda so that the virtual handlers of later windows are reached.
    connect(action, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
    return action;
}

// Called once, from the constructor. Creates the widgets that the other methods reach through
// fields (AppSelect, VersionGrid, the labels, m_updateButton), so none of those methods may run
// before it.
void TFormStarterManager::buildLayout()
{
    // A transparent border that the focus colours: the keyboard's place is seen, nothing moves.
    const QString toolStyle =
        QStringLiteral("QToolButton { border: 2px solid transparent; border-radius: 6px; padding: 0px; }"
                       "QToolButton:hover { background: rgb(199, 199, 202); }"
                       "QToolButton:pressed { background: rgb(210, 211, 216); }"
                       "QToolButton:focus { border-color: palette(highlight); }");
    auto tool = [&](QWidget* parent, QAction* action, int x, int y, int w, int h) {
        auto* b = new QToolButton(parent);
        // The button follows its action's caption, icon and enabled state, which is why
        // updateActionStates switches the actions and does not touch the buttons.
        b->setDefaultAction(action);
        b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        b->setIconSize(QSize(32, 32));
        b->setAutoRaise(true);
        b->setStyleSheet(toolStyle);
        b->setFont(FormFont(10)); // "По умолчанию" fits its 76 pixels
        b->setGeometry(x, y, w, h);
        // A tool button takes focus by Tab only; this adds focus by click, so the focus border
        // also follows the mouse.
        b->setFocusPolicy(Qt::StrongFocus);
        // Distinct where two buttons share a caption ("Установить", "Удалить").
        b->setAccessibleName(action->toolTip());
        return b;
    };

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* bevel = new QFrame(this);
    bevel->setFrameShape(QFrame::HLine);
    bevel->setFrameShadow(QFrame::Sunken);
    bevel->setFixedHeight(2);
    outer->addWidget(bevel);

    auto* body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    outer->addLayout(body, 1);

    // Left panel: logo, global actions, version and attribution lines.
    auto* left = new QFrame(this);
    left->setObjectName(QStringLiteral("LeftPanel"));
    left->setFixedWidth(185);
    // A child widget does not paint its palette's window colour unless asked; without this the
    // white set below would not show.
    left->setAutoFillBackground(true);
    QPalette white = left->palette();
    white.setColor(QPalette::Window, Qt::white);
    left->setPalette(white);
    left->setFrameShape(QFrame::NoFrame);
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->setSpacing(0);
    auto* leftTop = new QWidget(left);
    // Leaves room for the lowest button, which ends at 271 + 61 = 332. This part takes the
    // stretch, so the strip with the labels stays at the bottom.
    leftTop->setMinimumHeight(335);
    auto* logo = new QLabel(leftTop);
    logo->setPixmap(RenderSvg(QStringLiteral(":/orvi/logo.svg"), 150));
    logo->setGeometry(19, 17, 150, 150);
    QToolButton* updateButton = tool(leftTop, GlobalUpdateAction, 45, 204, 99, 61);
    m_updateButton = updateButton;
    QToolButton* settingsButton = tool(leftTop, GlobalSettingsAction, 45, 271, 99, 61);
    leftLayout->addWidget(leftTop, 1);
    auto* strip = new QWidget(left);
    strip->setFixedHeight(56);
    auto* updateLabel = new TClickLabel(strip);
    updateLabel->setFont(FormFont(11, true));
    QFont underlined = updateLabel->font();
    underlined.setUnderline(true);
    updateLabel->setFont(underlined);
    QPalette green = updateLabel->palette();
    green.setColor(QPalette::WindowText, NewVersionColour);
    updateLabel->setPalette(green);
    updateLabel->setCursor(Qt::PointingHandCursor);
    updateLabel->move(11, 3);
    updateLabel->onClick = [this] { UpdateLabelClick(); };
    UpdateLabel = updateLabel;
    // Created empty: the constructor fills this label and FormShow fills the next one, each
    // followed by adjustSize().
    VersionLabel = MakeLabel(strip, QString(), 11, 21, font());
    CRLabel = MakeLabel(strip, QString(), 11, 40, font());
    leftLayout->addWidget(strip);
    body->addWidget(left);
    auto* leftBevel = new QFrame(this);
    leftBevel->setFrameShape(QFrame::VLine);
    leftBevel->setFrameShadow(QFrame::Sunken);
    body->addWidget(leftBevel);

    // Right part: application selector, version grid, version actions.
    auto* right = new QVBoxLayout;
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(0);
    body->addLayout(right, 1);

    auto* top = new QWidget(this);
    top->setFixedHeight(153);
    QLabel* appLabel = MakeLabel(top, QStringLiteral("Приложение:"), 14, 16, FormFont(13, true));
    AppSelect = new QComboBox(top);
    appLabel->setBuddy(AppSelect);
    AppSelect->setEditable(false);
    AppSelect->setFont(FormFont(16));
    AppSelect->setGeometry(14, 35, 391, 28);
    // `activated` reports only the user's own choice. Filling the list from code therefore does
    // not reach AppSelectChange, and code that refills it must refresh the grid itself.
    connect(AppSelect, &QComboBox::activated, this, [this] { AppSelectChange(); });
    QToolButton* appInstallButton = tool(top, AppInstallAction, 248, 68, 74, 63);
    QToolButton* appUninstallButton = tool(top, AppUninstallAction, 328, 68, 73, 63);
    QLabel* versionLabel = MakeLabel(top, QStringLiteral("Версия:"), 14, 134, FormFont(13, true));
    right->addWidget(top);

    auto* middle = new QWidget(this);
    auto* middleLayout = new QVBoxLayout(middle);
    middleLayout->setContentsMargins(14, 4, 14, 4);
    VersionGrid = new QTableWidget(middle);
    // Installed before the header settings below, which belong to the header object and would be
    // lost if it were replaced after them.
    VersionGrid->setHorizontalHeader(new TVersionGridHeader(this, VersionGrid));
    VersionGrid->horizontalHeader()->setFixedHeight(RowHeight);
    VersionGrid->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    VersionGrid->horizontalHeader()->setHighlightSections(false);
    VersionGrid->verticalHeader()->hide();
    VersionGrid->verticalHeader()->setDefaultSectionSize(RowHeight);
    VersionGrid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // The delegate draws its own horizontal lines, so the table's built-in grid is off.
    VersionGrid->setShowGrid(false);
    VersionGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    VersionGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    // Double click and typing must not open a cell editor; the double click runs the version
    // instead.
    VersionGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    VersionGrid->setItemDelegate(new TVersionGridDelegate(this, VersionGrid));
    // Disabled until updateActionStates finds an application with versions. While it is disabled,
    // selectedVersion returns null.
    VersionGrid->setEnabled(false);
    // Tab leaves the grid; the arrow keys move between its rows.
    VersionGrid->setTabKeyNavigation(false);
    VersionGrid->setFocusPolicy(Qt::StrongFocus);
    versionLabel->setBuddy(VersionGrid);
    VersionGrid->setAccessibleName(QStringLiteral("Версии"));
    VersionGrid->installEventFilter(new TReturnFilter([this] { VersionRunActionExecute(); }, VersionGrid));
    VersionGrid->addAction(VersionDeleteAction);
    // Also fires while fillVersionGrid changes the current cell, so updateActionStates can run in
    // the middle of a fill. It must not refill the grid itself, and callers run it again once the
    // fill is complete.
    connect(VersionGrid, &QTableWidget::currentCellChanged, this, [this] { updateActionStates(); });
    connect(VersionGrid, &QTableWidget::cellClicked, this, [this] { VersionGridClick(); });
    connect(VersionGrid, &QTableWidget::cellDoubleClicked, this, [this] { VersionRunActionExecute(); });
    middleLayout->addWidget(VersionGrid);
    right->addWidget(middle, 1);

    auto* bottom = new QWidget(this);
    bottom->setFixedHeight(84);
    // Matched by index with bottomActions: the third button, VersionDefaultAction, stands at x =
    // 167. The tab order below uses the same indexes.
    const int xs[5] = {14, 90, 167, 247, 327};
    QAction* const bottomActions[5] = {VersionWhatsNewAction, VersionInstallAction, VersionDefaultAction,
                                       VersionDeleteAction, VersionRunAction};
    QToolButton* bottomButtons[5];
    for (int i = 0; i < 5; ++i)
        bottomButtons[i] = tool(bottom, bottomActions[i], xs[i], 10, 80, 63);
    right->addWidget(bottom);

    // Tab goes as one reads the task: application, its versions, their actions, then the rest.
    QWidget* const order[] = {AppSelect,        appInstallButton, appUninstallButton, VersionGrid,
                              bottomButtons[0], bottomButtons[1], bottomButtons[2],   bottomButtons[3],
                              bottomButtons[4], updateButton,     settingsButton,     UpdateLabel};
    // Links each widget to the one before it, hence the start at 1: 12 widgets need 11 links. All
    // of them must already exist.
    for (size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);

    // Gives the grid its headers and column widths before any application is known.
    fillVersionGrid();
}

// Stores the pointer and updates the new-version label, but leaves the lists alone: they are
// filled on the first show or by updateVisibleApps. Null is accepted and leaves the label as it
// was.
void TFormStarterManager::setVersionManager(TOrviVersionMgr* mgr)
{
    m_versionManager = mgr;
    if (mgr)
        setNewMgrVersion(mgr->mgrVersion());
}

// Names the application, by start code, and the version to preselect. It takes effect at the next
// fill; running a version or making it the default overwrites the pair.
void TFormStarterManager::setAppVersion(const QString& name, const QString& version)
{
    m_appStartName = name;
    m_appStartVersion = version;
}

void TFormStarterManager::updateVisibleApps()
{
    // The grid reads the selector's current index, and the action states read both, so the three
    // calls cannot be reordered.
    fillAppList();
    fillVersionGrid();
    updateActionStates();
}

void TFormStarterManager::setNewMgrVersion(const QString& newVer)
{
    // Empty unless the comparison of the launcher's own version with `newVer` gives 1. Visibility
    // is decided on this string because the label's text always has the prefix and is never empty.
    const QString shown = CompareVersions(OwnFileVersion(), newVer) == 1 ? newVer : QString();
    UpdateLabel->setText(QStringLiteral("Новая версия: ") + shown);
    UpdateLabel->adjustSize();
    UpdateLabel->setVisible(!shown.isEmpty());
    UpdateLabel->setAccessibleName(UpdateLabel->text());
}

void TFormStarterManager::showEvent(QShowEvent* event)
{
    TFormTransmitter::showEvent(event);
    // A window can be shown repeatedly. The flag keeps a later show from refilling the lists,
    // moving the focus and asking about the download again.
    if (!m_shown) {
        m_shown = true;
        FormShow();
    }
}

void TFormStarterManager::FormShow()
{
    CRLabel->setText(QStringLiteral("© ОрВи Онлайн, ") + GetYearsLabel());
    CRLabel->adjustSize();
    fillAppList();
    fillVersionGrid();
    // Must come before the focus choice below, which tests the enabled states set here.
    updateActionStates();
    // The keyboard starts where the work is: the versions, else the applications, else the refresh.
    if (VersionGrid->isEnabled())
        VersionGrid->setFocus();
    else if (AppSelect->isEnabled())
        AppSelect->setFocus();
    else
        m_updateButton->setFocus();
    if (!m_versionManager || m_versionManager->getAppsCount(false) == 0) {
        // Asked once the window is on screen, so the question has its window behind it.
        QTimer::singleShot(0, this, [this] {
            if (AskMessageBox(QStringLiteral("Приложения не обнаружены.\rЖелаете обновить с сайта?"),
                              QStringLiteral("Установка"), MB::YESNO) == MB::IDYES)
                GlobalUpdateAction->trigger();
        });
    }
}

void TFormStarterManager::fillAppList()
{
    // The display name is saved before clear() wipes it, so that the user's choice can survive a
    // refresh that changes the application's position.
    const QString remembered = AppSelect->count() > 0 ? AppSelect->currentText() : QString();
    AppSelect->clear();
    if (!m_versionManager)
        return;
    int select = -1;
    const int count = m_versionManager->getAppsCount(false);
    // Item i of the selector is application i of the manager, and the selector's index is later
    // passed straight to getApp. Sorting or skipping items here would break that link.
    for (int i = 0; i < count; ++i) {
        TOrviApp* app = m_versionManager->getApp(i, false);
        AppSelect->addItem(app->getDisplayName());
        // The first application that matches either the start code or the remembered name is
        // taken. An empty string on the remembered side counts as no preference.
        if (select < 0 && ((!m_appStartName.isEmpty() && m_appStartName == app->getStartCode()) ||
                           (!remembered.isEmpty() && remembered == app->getDisplayName())))
            select = i;
    }
    // Without a match the first application is chosen. In an empty list index 0 does not exist and
    // the selector is left with no current item.
    AppSelect->setCurrentIndex(select < 0 ? 0 : select);
}

// Rebuilds the whole grid for the application in the selector. It ends with headers and one blank
// row if there is no application, and with no body rows if the application has no versions.
void TFormStarterManager::fillVersionGrid()
{
    VersionGrid->clear();
    VersionGrid->setColumnCount(4);
    VersionGrid->setRowCount(1);
    // clear() removes the headers as well as the cells, so both are put back on every fill.
    for (int c = 0; c < 4; ++c) {
        VersionGrid->setHorizontalHeaderItem(c, new QTableWidgetItem(QString::fromUtf8(Headers[c])));
        VersionGrid->setItem(0, c, new QTableWidgetItem(QString()));
        VersionGrid->setColumnWidth(c, ColumnWidths[c]);
    }
    if (!m_versionManager || m_versionManager->getAppsCount(false) == 0)
        return;
    // Reads the selector directly rather than through selectedApp, which returns null while the
    // selector is disabled, as it may still be before updateActionStates has run.
    TOrviApp* app = m_versionManager->getApp(AppSelect->currentIndex(), false);
    if (!app)
        return;
    const int versions = app->getVersionsCount(false);
    VersionGrid->setRowCount(versions);
    int remembered = 0;
    for (int i = 0; i < versions; ++i) {
        TOrviAppVersion* v = app->getVersion(i, false);
        const bool installed = v->isInstalled();
        // A non-empty first cell is what VersionGridDrawCell takes as "installed". The default
        // mark needs both conditions, so a default version that is not installed shows no mark.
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
        // Both the application and the version must match, otherwise row 0 stays selected. If the
        // match is the third version, i = 2 becomes the current table row and gridCurrentRow then
        // gives 3.
        if (app->getStartCode() == m_appStartName && v->getVersion() == m_appStartVersion)
            remembered = i;
    }
    if (versions > 0) {
        VersionGrid->setCurrentCell(remembered, 0);
        VersionGrid->selectRow(remembered);
    }
}

// Brings the widgets and actions in line with the current selection. The order is essential: the
// selector must be enabled before selectedApp is asked, and the grid before selectedVersion,
// because each returns null while its widget is disabled.
void TFormStarterManager::updateActionStates()
{
    AppSelect->setEnabled(m_versionManager && m_versionManager->getAppsCount(false) > 0);
    TOrviApp* app = selectedApp();
    VersionGrid->setEnabled(app && app->getVersionsCount(false) > 0);
    TOrviAppVersion* version = selectedVersion();
    // True only with a version, and a version comes only from an application, so the lines below
    // may use `app` without testing it again.
    const bool versionInstalled = version && version->isInstalled();

    AppInstallAction->setEnabled(app && app->getVersionsCount(true) == 0);
    AppUninstallAction->setEnabled(app && app->getVersionsCount(true) > 0);
    GlobalUpdateAction->setEnabled(true);
    GlobalSettingsAction->setEnabled(true);
    VersionRunAction->setEnabled(versionInstalled);
    VersionDefaultAction->setEnabled(versionInstalled && app->getStartVersion() != version);
    // With getVersionsCount(true) equal to 1 this action is off while AppUninstallAction is on;
    // from 2 upwards both are available.
    VersionDeleteAction->setEnabled(versionInstalled && app->getVersionsCount(true) > 1);
    // Adding a single version needs an application that is already installed; the first
    // installation goes through AppInstallAction.
    VersionInstallAction->setEnabled(version && !versionInstalled && app->isInstalled());
    VersionWhatsNewAction->setEnabled(version && !version->getWhatsNewText().isEmpty());
    // The delegate colours whole rows from the form's state, while the view repaints only the
    // cells it knows have changed, so a full repaint is requested.
    VersionGrid->viewport()->update();
}

TOrviApp* TFormStarterManager::selectedApp() const
{
    if (!m_versionManager || !AppSelect->isEnabled())
        return nullptr;
    return m_versionManager->getApp(AppSelect->currentIndex(), false);
}

TOrviAppVersion* TFormStarterManager::selectedVersion() const
{
    TOrviApp* app = selectedApp();
    if (!app || !VersionGrid->isEnabled())
        return nullptr;
    // Grid rows count from 1 and versions from 0: current row 1 is version 0.
    return app->getVersion(gridCurrentRow() - 1, false);
}

void TFormStarterManager::AppSelectChange()
{
    fillVersionGrid();
    updateActionStates();
}

void TFormStarterManager::VersionGridClick()
{
    updateActionStates();
}

void TFormStarterManager::UpdateLabelClick()
{
    QDesktopServices::openUrl(QUrl(SettingsKeys::DownloadPageAddress));
}

// Downloads the catalogue and merges it into the version manager, repeating until it succeeds, the
// signature is refused or the user declines another try. Every pass builds a new request.
void TFormStarterManager::GlobalUpdateActionExecute()
{
    for (;;) {
        TCatalogueRefresh refresh;
        {
            // The inner block closes the wait dialog before a message box can appear. `request` is
            // read inside it, while `wait` still exists.
            TFormWait wait(this);
            // Without settings handed to the form, the network settings are read for the data
            // path, and the catalogue address is built from an empty server address.
            const TNetworkSettings network =
                m_settings ? TNetworkSettings::Of(*m_settings) : TNetworkSettings::Now(GetDataPath(false));
            TRequest* request =
                wait.add_request(QStringLiteral("Загрузка информации о программах и версиях..."),
                                 WebCatalogueUrl(m_settings ? network.serverAddress : QString()), QString());
            wait.exec();
            // A text request is a form POST; a static host answers it only to GET.
            refresh = MergeWebCatalogue(
                m_versionManager,
                CompleteWebCatalogueAnswer(TWebCatalogueAnswer::FromRequest(*request), true, network),
                network);
        }
        if (refresh.ok()) {
            fillAppList();
            fillVersionGrid();
            updateActionStates();
            setNewMgrVersion(m_versionManager->mgrVersion());
            return;
        }
        // What the user can do about it goes with the details.
        const TError<TRefreshError>& error = refresh.error();
        // Joins the advice and the technical details with a blank line between them; with no
        // details the message stands alone, without trailing line breaks.
        const QString details =
            error.details.isEmpty() ? error.message : error.message + QStringLiteral("\n\n") + error.details;
        if (IsSignatureRefusal(error.kind)) {
            // Asking the same server again would not make its answer trustworthy.
            ShowMessageBox(QStringLiteral("Каталог обновлений не прошёл проверку подписи"),
                           QStringLiteral("Установка"), MB::OK | MB::ICONERROR, details);
            return;
        }
        if (AskMessageBox(QStringLiteral("Ошибка загрузки данных.\rПовторить запрос?"),
                          QStringLiteral("Установка"), MB::YESNO, details) != MB::IDYES)
            return;
    }
}

// Takes over the package and lends the dialog a plain pointer to it; as a parameter the package
// outlives the dialog declared below. Returns whether the installation was completed, not how the
// dialog was closed. A null package counts as not completed.
bool TFormStarterManager::runInstaller(bool isInstall, std::unique_ptr<TOrviInstallPackage> package)
{
    if (!package)
        return false;
    TFormUpdater dialog(this);
    if (m_updaterEnvironment)
        dialog.setEnvironment(*m_updaterEnvironment);
    dialog.setInstallPackage(isInstall, package.get());
    dialog.exec();
    return dialog.installCompleted();
}

void TFormStarterManager::saveCatalogue()
{
    if (m_versionManager)
        m_versionManager->saveConfig(GetDataPath(true));
}

// Common path for installing and removing. It stops without changes to the lists if the installer
// did not complete. `afterRefresh` may be empty; it gets the application as found after the
// refresh. Callers have already checked that there is a version manager.
void TFormStarterManager::runPackageAction(const TOrviApp* app, bool isInstall,
                                           std::unique_ptr<TOrviInstallPackage> package,
                                           const std::function<void(TOrviApp*)>& afterRefresh)
{
    if (!app)
        return;
    // Copied first: the refresh below changes the catalogue, so the application is found again by
    // its code instead of through the old pointer.
    const QString startCode = app->getStartCode();
    if (!runInstaller(isInstall, std::move(package)))
        return;
    // Runs the refresh, with its dialogs, to the end before the next line. If it fails and the
    // user declines a retry, the steps below still run on the catalogue as it stands.
    GlobalUpdateAction->trigger();
    TOrviApp* again = m_versionManager->getApp(startCode);
    if (again && afterRefresh)
        afterRefresh(again);
    // The refresh has already filled the grid, but `afterRefresh` may have changed the default
    // version since, so the marks are rebuilt before the catalogue is saved.
    fillVersionGrid();
    updateActionStates();
    saveCatalogue();
}

void TFormStarterManager::AppInstallActionExecute()
{
    if (!m_versionManager || AppSelect->count() == 0)
        return;
    // The default version is settled in the callback, after the refresh, on the application looked
    // up anew.
    if (TOrviApp* app = selectedApp())
        runPackageAction(app, true, app->createInstallPackage(),
                         [](TOrviApp* a) { a->defaultAfterInstall(); });
}

void TFormStarterManager::AppUninstallActionExecute()
{
    if (!m_versionManager || AppSelect->count() == 0)
        return;
    if (TOrviApp* app = selectedApp())
        runPackageAction(app, false, app->createUninstallPackage());
}

void TFormStarterManager::VersionInstallActionExecute()
{
    // gridCurrentRow() gives 0 when no row is current, so `<= 0` means that there is nothing to
    // act on.
    if (!m_versionManager || AppSelect->count() == 0 || gridCurrentRow() <= 0)
        return;
    // Passes no callback: adding a version does not itself ask for a new default, unlike
    // installing the application.
    if (TOrviAppVersion* version = selectedApp() ? selectedVersion() : nullptr)
        runPackageAction(selectedApp(), true, version->createInstallPackage());
}

void TFormStarterManager::VersionDeleteActionExecute()
{
    if (!m_versionManager || AppSelect->count() == 0 || gridCurrentRow() <= 0)
        return;
    // The package is for one version only; the default is settled after the refresh, when the
    // removal can be taken into account.
    if (TOrviAppVersion* version = selectedApp() ? selectedVersion() : nullptr)
        runPackageAction(selectedApp(), false, version->createUninstallPackage(),
                         [](TOrviApp* a) { a->defaultAfterRemoval(); });
}

void TFormStarterManager::GlobalSettingsActionExecute()
{
    TFormConnectionSett dialog(this);
    dialog.exec();
}

void TFormStarterManager::VersionRunActionExecute()
{
    // Enter and double click call this method directly, past the action's enabled state. The
    // states are worked out again and tested here, so a version that is not installed cannot be
    // chosen that way.
    updateActionStates();
    if (!VersionRunAction->isEnabled())
        return;
    TOrviApp* app = selectedApp();
    TOrviAppVersion* version = selectedVersion();
    if (!version)
        return;
    // The result is left in fields before accept() closes the dialog, so that it is in place when
    // control returns to whoever opened it.
    m_appStartName = app->getStartCode();
    m_appStartVersion = version->getVersion();
    m_doRun = true;
    accept();
}

void TFormStarterManager::VersionWhatsNewActionExecute()
{
    if (!m_versionManager || AppSelect->count() == 0 || gridCurrentRow() <= 0)
        return;
    TOrviApp* app = selectedApp();
    TOrviAppVersion* version = selectedVersion();
    if (!app || !version || version->getWhatsNewText().isEmpty())
        return;
    TWhatsNewForm dialog(this);
    dialog.InitData(app->getDisplayName(), version->getVersion(), version->getWhatsNewText());
    dialog.exec();
}

void TFormStarterManager::VersionDefaultActionExecute()
{
    TOrviApp* app = selectedApp();
    TOrviAppVersion* version = selectedVersion();
    if (!version || version->isDefault())
        return;
    version->setDefault();
    // The start pair moves to this version so that the refill below selects the same row again;
    // otherwise the selection would go back to the previously stored version.
    m_appStartName = app->getStartCode();
    m_appStartVersion = version->getVersion();
    fillVersionGrid();
    updateActionStates();
}

// Counts the header as a row: three versions give 4.
int TFormStarterManager::gridRowCount() const
{
    return VersionGrid->rowCount() + 1;
}

// Text by grid row, where 0 is the header and row 1 is table row 0. A missing item reads as an
// empty string, the same as an empty cell.
QString TFormStarterManager::gridCell(int col, int row) const
{
    if (row == 0) {
        const QTableWidgetItem* item = VersionGrid->horizontalHeaderItem(col);
        return item ? item->text() : QString();
    }
    const QTableWidgetItem* item = VersionGrid->item(row - 1, col);
    return item ? item->text() : QString();
}

int TFormStarterManager::gridCurrentRow() const
{
    // The table reports -1 for no current row, which becomes 0 here; real rows start at 1.
    return VersionGrid->currentRow() + 1;
}

// Draws one cell for both the delegate and the header. The cell is composed in an off-screen
// pixmap with its origin at 0,0 and copied to its place at the end, so coordinates inside are
// relative to the cell.
void TFormStarterManager::VersionGridDrawCell(QPainter* canvas, int ACol, int ARow, const QRect& Rect) const
{
    QPixmap bitmap(Rect.size());
    bitmap.fill(Qt::white);
    QPainter p(&bitmap);
    QFont arial(QStringLiteral("Arial"));
    arial.setPointSize(8);
    const QRect inside(0, 0, Rect.width(), Rect.height());
    const QString text = gridCell(ACol, ARow);
    const QPalette& pal = palette();

    if (ARow == 0) {
        arial.setBold(true);
        p.setFont(arial);
        // The Active colour group is named explicitly so that the text does not turn grey when the
        // grid is disabled or the window is in the background.
        p.setPen(pal.color(QPalette::Active, QPalette::ButtonText));
        p.drawText(inside.adjusted(6, 2, 0, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
    } else {
        // Read from column 0 whichever column is being drawn, since the fill and the text style
        // belong to the whole row.
        const bool installed = !gridCell(0, ARow).isEmpty();
        // The selection takes precedence: a current row that is not installed gets the selected
        // colour, not the lighter one.
        const QColor fill = ARow == gridCurrentRow() && ARow > 0 ? SelectedRowColour
                            : installed                          ? QColor(Qt::white)
                                                                 : NotInstalledRowColour;
        p.fillRect(inside, fill);
        if (ACol <= 1) {
            if (!text.isEmpty()) {
                // Column 0 shows the installed mark, stored at index 1, and column 1 the default
                // mark, stored at index 0.
                const QPixmap& icon = m_smallIcons[ACol == 0 ? 1 : 0];
                // Centres the icon: with a 70 by 20 cell and a 16-pixel icon it goes to x = 27, y
                // = 2.
                p.drawPixmap((Rect.width() - icon.width()) / 2, (Rect.height() - icon.height()) / 2, icon);
            }
        } else {
            QColor colour = pal.color(QPalette::Active, QPalette::ButtonText);
            // Only the top row is emphasised in green and bold, and only while its version is not
            // installed; other versions that are not installed keep the normal text.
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
    // Painting on the pixmap must be finished before the pixmap is drawn onto the canvas.
    p.end();
    canvas->drawPixmap(Rect.topLeft(), bitmap);
}
