/*
 * Builds the manager window's widgets: a fixed-width left panel with the global actions, and a
 * right column with the application selector, the grid and the version buttons. The actions must
 * exist before buildLayout runs, because the tool buttons and the grid attach to them. Controls
 * inside the panels sit at fixed pixel positions, while the box layouts around them give spare
 * height to the grid and the upper part of the left panel. The panel builders return their
 * focusable controls, which buildLayout joins into one Tab order.
 */
#include "ui/StarterAppManager.h"
#include "ui/StarterAppManagerLook.h"

#include <QAction>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

// Where the manager window's controls sit, and the order Tab walks them in.

namespace {

QLabel* MakeLabel(QWidget* parent, const QString& text, int x, int y, const QFont& font)
{
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->move(x, y);
    // No layout manages these labels, so the size is fixed here from the text and font. A label
    // made with empty text has to be sized again when its text is set.
    label->adjustSize();
    return label;
}

// A label that acts like a link: a click, or Enter and Space once Tab has reached it.
class TClickLabel : public QLabel
{
public:
    explicit TClickLabel(QWidget* parent) : QLabel(parent) { setFocusPolicy(Qt::StrongFocus); }
    std::function<void()> onClick;

protected:
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        // The release must happen over the label, so pressing and dragging away cancels the click.
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onClick)
            onClick();
    }
    void keyPressEvent(QKeyEvent* e) override
    {
        if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) &&
            onClick) {
            // Returning without the base class leaves the event accepted, so Enter does not travel
            // on to the window and act there as well.
            onClick();
            return;
        }
        QLabel::keyPressEvent(e);
    }
    void paintEvent(QPaintEvent* e) override
    {
        // The text is painted first, so that the dotted focus frame lies on top of it.
        QLabel::paintEvent(e);
        if (hasFocus()) {
            QPainter p(this);
            p.setPen(QPen(palette().color(QPalette::Highlight), 1, Qt::DotLine));
            p.drawRect(rect().adjusted(0, 0, -1, -1));
        }
    }
};

// A transparent border that the focus colours: the keyboard's place is seen, nothing moves.
const QString ToolStyle =
    QStringLiteral("QToolButton { border: 2px solid transparent; border-radius: 6px; padding: 0px; }"
                   "QToolButton:hover { background: rgb(199, 199, 202); }"
                   "QToolButton:pressed { background: rgb(210, 211, 216); }"
                   "QToolButton:focus { border-color: palette(highlight); }");

QToolButton* MakeToolButton(QWidget* parent, QAction* action, int x, int y, int w, int h)
{
    auto* b = new QToolButton(parent);
    // From here the button follows the action's caption, icon, tooltip and enabled state, and a
    // click triggers the action. The accessible name below is read once and does not follow.
    b->setDefaultAction(action);
    b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    b->setIconSize(QSize(32, 32));
    b->setAutoRaise(true);
    b->setStyleSheet(ToolStyle);
    b->setFont(FormFont(10)); // "По умолчанию" fits its 76 pixels
    b->setGeometry(x, y, w, h);
    b->setFocusPolicy(Qt::StrongFocus);
    // Distinct where two buttons share a caption ("Установить", "Удалить").
    b->setAccessibleName(action->toolTip());
    return b;
}

QFrame* MakeBevel(QWidget* parent, QFrame::Shape shape)
{
    auto* bevel = new QFrame(parent);
    bevel->setFrameShape(shape);
    bevel->setFrameShadow(QFrame::Sunken);
    return bevel;
}

} // namespace

void TFormStarterManager::buildLayout()
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    QFrame* bevel = MakeBevel(this, QFrame::HLine);
    bevel->setFixedHeight(2);
    outer->addWidget(bevel);

    auto* body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    outer->addLayout(body, 1);
    const QList<QWidget*> globalControls = buildLeftPanel(body);
    body->addWidget(MakeBevel(this, QFrame::VLine));

    // Right part: application selector, version grid, version actions.
    auto* right = new QVBoxLayout;
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(0);
    body->addLayout(right, 1);
    // buildAppPanel fills this pointer through its reference parameter and buildVersionGrid makes
    // the grid its buddy, so the two calls must keep this order.
    QLabel* versionCaption = nullptr;
    const QList<QWidget*> appControls = buildAppPanel(right, versionCaption);
    buildVersionGrid(right, versionCaption);
    const QList<QWidget*> versionButtons = buildVersionButtons(right);

    // Tab goes as one reads the task: application, its versions, their actions, then the rest.
    const QList<QWidget*> order =
        appControls + QList<QWidget*>{VersionGrid} + versionButtons + globalControls;
    // Each call links one neighbouring pair: the 3 application controls, the grid, 5 version
    // buttons and 3 global controls make 12 widgets and 11 links.
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);

    // Comes last because it reads AppSelect and writes to VersionGrid. With no version manager set
    // yet it leaves the captions and one blank row.
    fillVersionGrid();
}

QList<QWidget*> TFormStarterManager::buildLeftPanel(QBoxLayout* body)
{
    // Left panel: logo, global actions, version and attribution lines.
    auto* left = new QFrame(this);
    left->setObjectName(QStringLiteral("LeftPanel"));
    left->setFixedWidth(185);
    // A plain frame does not paint its own background, so without this the white palette below
    // would not show.
    left->setAutoFillBackground(true);
    QPalette white = left->palette();
    white.setColor(QPalette::Window, Qt::white);
    left->setPalette(white);
    left->setFrameShape(QFrame::NoFrame);
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->setSpacing(0);
    auto* leftTop = new QWidget(left);
    // Leaves room for the lower button, which ends at 271 + 61 = 332.
    leftTop->setMinimumHeight(335);
    auto* logo = new QLabel(leftTop);
    logo->setPixmap(RenderSvg(QStringLiteral(":/orvi/logo.svg"), 150));
    logo->setGeometry(19, 17, 150, 150);
    QToolButton* updateButton = MakeToolButton(leftTop, GlobalUpdateAction, 45, 204, 99, 61);
    m_updateButton = updateButton;
    QToolButton* settingsButton = MakeToolButton(leftTop, GlobalSettingsAction, 45, 271, 99, 61);
    leftLayout->addWidget(leftTop, 1);
    auto* strip = new QWidget(left);
    strip->setFixedHeight(56);
    auto* updateLabel = new TClickLabel(strip);
    updateLabel->setFont(FormFont(11, true));
    // Taken back from the label and set again, so the underline is added to the font chosen above.
    QFont underlined = updateLabel->font();
    underlined.setUnderline(true);
    updateLabel->setFont(underlined);
    QPalette green = updateLabel->palette();
    green.setColor(QPalette::WindowText, NewVersionColour);
    updateLabel->setPalette(green);
    updateLabel->setCursor(Qt::PointingHandCursor);
    updateLabel->move(11, 3);
    // The label is a descendant of this window, so the captured `this` is valid whenever it can be
    // clicked.
    updateLabel->onClick = [this] { UpdateLabelClick(); };
    UpdateLabel = updateLabel;
    VersionLabel = MakeLabel(strip, QString(), 11, 21, font());
    CRLabel = MakeLabel(strip, QString(), 11, 40, font());
    leftLayout->addWidget(strip);
    body->addWidget(left);
    // The logo and the two text lines take no focus, so they are left out of the Tab order.
    return {updateButton, settingsButton, UpdateLabel};
}

QList<QWidget*> TFormStarterManager::buildAppPanel(QBoxLayout* right, QLabel*& versionCaption)
{
    auto* top = new QWidget(this);
    top->setFixedHeight(153);
    QLabel* appLabel = MakeLabel(top, QStringLiteral("Приложение:"), 14, 16, FormFont(13, true));
    AppSelect = new QComboBox(top);
    appLabel->setBuddy(AppSelect);
    AppSelect->setEditable(false);
    AppSelect->setFont(FormFont(16));
    AppSelect->setGeometry(14, 35, 391, 28);
    // `activated` comes from the user's choice and not from setCurrentIndex, so filling the list
    // by code does not call AppSelectChange.
    connect(AppSelect, &QComboBox::activated, this, [this] { AppSelectChange(); });
    QToolButton* appInstallButton = MakeToolButton(top, AppInstallAction, 248, 68, 74, 63);
    QToolButton* appUninstallButton = MakeToolButton(top, AppUninstallAction, 328, 68, 73, 63);
    // Placed at the bottom of the 153-pixel panel, directly above the grid it captions.
    versionCaption = MakeLabel(top, QStringLiteral("Версия:"), 14, 134, FormFont(13, true));
    right->addWidget(top);
    return {AppSelect, appInstallButton, appUninstallButton};
}

QList<QWidget*> TFormStarterManager::buildVersionButtons(QBoxLayout* right)
{
    auto* bottom = new QWidget(this);
    bottom->setFixedHeight(84);
    // `xs` and `actions` run in parallel, and their order is both the order on screen and the
    // order for Tab.
    const int xs[5] = {14, 90, 167, 247, 327};
    QAction* const actions[5] = {VersionWhatsNewAction, VersionInstallAction, VersionDefaultAction,
                                 VersionDeleteAction, VersionRunAction};
    QList<QWidget*> buttons;
    // The 2-pixel border of ToolStyle on each side leaves 76 of the 80 pixels for the caption.
    for (int i = 0; i < 5; ++i)
        buttons << MakeToolButton(bottom, actions[i], xs[i], 10, 80, 63);
    right->addWidget(bottom);
    return buttons;
}
