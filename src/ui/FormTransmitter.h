#pragma once

#include <QDialog>
#include <QFont>

class TKelSettings;

// The windows' typeface at a pixel size; every launcher window is drawn in it.
QFont FormFont(int pixels, bool bold = false);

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
