#pragma once

#include "ui/FormTransmitter.h"

#include <QList>
#include <QString>

class QCheckBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace SettingsSchema {
struct TKey;
}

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
    // "UPDATES_MIRRORS": further addresses of the same tree.
    QLineEdit* EnterMirrors;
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
    // One setting the dialog edits. Loading, the locked look, the check and the store all go by
    // these rows; the key's type comes from the schema.
    struct TField
    {
        QString key;
        // A check box or radio button for a flag, a line edit otherwise.
        QWidget* control = nullptr;
        // Locked together with the control (the file chooser, the other radio button).
        QList<QWidget*> companions;
        // What the message calls a changed value the schema refuses; empty: not checked so.
        QString refused;
        // Enabled and stored only while the proxy is used.
        bool withProxyOnly = false;
        // The value stored for the text typed; null: the text as typed.
        QString (*stored)(const QString& typed) = nullptr;
        // A check made at the row's place in the store, locked or not; false stops the store.
        bool (TFormConnectionSett::*gate)() = nullptr;
    };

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

private:
    void buildSearchGroup();
    void buildProxyGroup();
    void buildSigningGroup();
    void describeFields();
    static const SettingsSchema::TKey& schemaKey(const TField& field);
    // False, with the reason said, when the user changed the field to a value the schema refuses.
    bool changedValueAccepted(const TField& field);
    void store(const TField& field);
    bool ProxyAccepted();
    bool SigningKeysAccepted();

    QList<TField> m_fields;
};
