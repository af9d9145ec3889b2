#pragma once

#include "ui/FormTransmitter.h"

class QCheckBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

// How the launcher looks for updates and reaches the network: the update reminder, the update
// server address (read-only unless unlocked with Ctrl+E), the server's CA file, an optional
// HTTP proxy and the public keys the web catalogue must be signed with. Edits the owner's
// settings object and writes its file on OK. A key the administrator's policy locks shows
// read-only and is never stored.
class TFormConnectionSett : public TFormTransmitter
{
    Q_OBJECT

public:
    explicit TFormConnectionSett(QWidget* AOwner = nullptr);
    ~TFormConnectionSett() override;

    // The letter that, with Ctrl, makes the server address editable; the key at the same place
    // on a Russian layout counts too.
    static constexpr Qt::Key UnlockKey = Qt::Key_E;
    static constexpr int UnlockKeyRussian = 0x0423; // У

    QCheckBox* ConnOptCheckUpdates;
    QLineEdit* ConnOptUpdatesAddress;
    QLineEdit* EnterCaFile;
    QPushButton* ChooseCaFile;
    QRadioButton* CheckNoProxy;
    QRadioButton* CheckUseProxy;
    QLineEdit* EnterProxyAddress;
    QLineEdit* EnterProxyPort;
    QLabel* SigningState;
    QLabel* SigningKeyIds;
    // Shown when the administrator's policy locks any of the settings.
    QLabel* LockedNote;
    QLineEdit* EnterSigningKeys;
    QPushButton* OKButton;
    QPushButton* CancelButton;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

    void FormShow();
    void CheckNoProxyClick();
    void ChooseCaFileClick();
    // Read-only fields, with the reason in their tooltips, for the keys the policy locks.
    void ShowLockedKeys();
    bool IsLocked(const QString& key) const;
    void ShowSigningState();
    // True when the key unlocked the address field (the key is then used up).
    bool ConnOptUpdatesAddressKeyDown(const QKeyEvent& key);
    void OKButtonClick();
    void CancelButtonClick();
};
