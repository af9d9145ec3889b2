#pragma once

#include <QDialog>
#include <QFont>

class QLabel;
class QLineEdit;
class QPixmap;
class TKelSettings;

// The windows' typeface at a pixel size; every launcher window is drawn in it.
QFont FormFont(int pixels, bool bold = false);

// Controls placed the way the windows are laid out: at a position, at their natural size.
QLabel* PlaceLabel(QWidget* parent, const QString& text, int x, int y);
// A 32 x 32 picture from the resources; transparent when it cannot be read.
QPixmap FormPicture(const QString& resource);
QLabel* PlacePicture(QWidget* parent, const QString& resource, int x, int y);
// A read-only text field in the button-face colour.
QLineEdit* PlaceReadOnlyField(QWidget* parent, int x, int y, int width);

// Base of every launcher window: hands the settings object and the owner's look down to the
// windows it creates.
class TFormTransmitter : public QDialog
{
    Q_OBJECT

public:
    // With a TFormTransmitter owner the new window takes over its settings object, background
    // colour, icon and main-form reference.
    explicit TFormTransmitter(QWidget* AOwner = nullptr);
    ~TFormTransmitter() override;

    void setSettings(TKelSettings* settings) { m_settings = settings; }
    TKelSettings* settings() const { return m_settings; }
    QWidget* formMain() const { return m_formMain; }

protected:
    void showEvent(QShowEvent* event) override;

    TKelSettings* m_settings = nullptr; // borrowed
    QWidget* m_formMain = nullptr;      // borrowed
};
