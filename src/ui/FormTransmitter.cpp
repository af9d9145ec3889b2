/*
 * Supplies the base dialog and the helpers that place labels, pictures and read-only fields at
 * fixed pixel positions. A window whose owner is another TFormTransmitter copies the owner's
 * pointers and look once, in its constructor, so later changes to the owner do not reach it. The
 * helpers give each control to its parent, which deletes it.
 */
#include "ui/FormTransmitter.h"

#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <QShowEvent>

QFont FormFont(int pixels, bool bold)
{
    QFont f(QStringLiteral("Tahoma"));
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

TFormTransmitter::TFormTransmitter(QWidget* AOwner) : QDialog(AOwner)
{
    if (auto* owner = qobject_cast<TFormTransmitter*>(AOwner)) {
        m_settings = owner->m_settings;
        m_formMain = owner->m_formMain;
        QPalette p = palette();
        p.setColor(QPalette::Window, owner->palette().color(QPalette::Window));
        setPalette(p);
        setWindowIcon(owner->windowIcon());
    }
}

TFormTransmitter::~TFormTransmitter() = default;

void TFormTransmitter::showEvent(QShowEvent* event)
{
    // Read before the base class runs, since QDialog places the dialog itself and clears the
    // attribute. A position set before the first show is thus kept.
    const bool placed = testAttribute(Qt::WA_Moved);
    QDialog::showEvent(event);
    // Every window opens centred on the screen; Qt would centre an owned dialog on its owner.
    if (event->spontaneous() || placed)
        return;
    if (QScreen* s = screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(s->availableGeometry().center());
        move(frame.topLeft());
        // move() has set the attribute; left on, it would stop the next show from centring again.
        setAttribute(Qt::WA_Moved, false); // not a position anybody chose
    }
}

QLabel* PlaceLabel(QWidget* parent, const QString& text, int x, int y)
{
    auto* label = new QLabel(text, parent);
    label->move(x, y);
    label->adjustSize();
    return label;
}

QPixmap FormPicture(const QString& resource)
{
    QImageReader reader(resource);
    // Scaled inside the reader, so an SVG is drawn at this size instead of being resized as a
    // bitmap.
    reader.setScaledSize(QSize(32, 32));
    const QImage image = reader.read();
    if (image.isNull()) {
        QPixmap blank(32, 32);
        blank.fill(Qt::transparent);
        return blank;
    }
    return QPixmap::fromImage(image);
}

QLabel* PlacePicture(QWidget* parent, const QString& resource, int x, int y)
{
    auto* label = new QLabel(parent);
    label->setPixmap(FormPicture(resource));
    label->setGeometry(x, y, 32, 32);
    return label;
}

QLineEdit* PlaceReadOnlyField(QWidget* parent, int x, int y, int width)
{
    auto* edit = new QLineEdit(parent);
    edit->setReadOnly(true);
    edit->setGeometry(x, y, width, 21);
    QPalette p = edit->palette();
    p.setColor(QPalette::Base, p.color(QPalette::Button));
    edit->setPalette(p);
    return edit;
}
