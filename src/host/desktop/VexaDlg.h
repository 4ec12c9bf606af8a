#pragma once
// The operator's window: Start, Stop and Quit, the password and port fields, the list of admitted
// servers and the picture button. It is the console of the controller it owns, and the relay keeps
// serving while it is hidden, while a message box is open and while the operator types.

#include "host/RelayController.h"
#include "host/ServerList.h"
#include "relay/OperatorConsole.h"

#include <QDialog>
#include <QTimer>

#include <functional>
#include <memory>

class QLabel;
class QLineEdit;
class QListWidget;
class QTreeWidget;
class QPushButton;
class CImageButton;
class CTrayIcon;

class CVexaDlg : public QDialog, public COperatorConsole {
    Q_OBJECT
public:
    explicit CVexaDlg(ControllerSettings settings, QWidget* pParent = nullptr);
    ~CVexaDlg() override;

    // Loads the settings, shows them and applies the Idle state.
    void Initialise();

    // How a message reaches the operator (a modal box by default; tests replace it).
    using MessageSink = std::function<void(const QString&)>;
    void SetMessageSink(MessageSink sink) { m_showMessage = std::move(sink); }

    // Whether a notification area can bring the hidden window back (the desktop's answer unless
    // set otherwise); without one, Start and the close box minimise the window instead.
    void SetNotificationAreaAvailable(bool bAvailable) { m_bNotificationArea = bAvailable; }

    CRelayController& Controller() { return *m_pController; }
    QListWidget* ServerListWidget() { return m_lstServers; }
    QTreeWidget* PeerTreeWidget() { return m_treePeers; }
    // Shows the peers as they are now; the window does it about once a second by itself.
    void RefreshPeers();
    CTrayIcon* TrayIcon() { return m_pTrayIcon.get(); }

    // COperatorConsole
    bool ReadSettings(uint32_t& nPort, std::string& strPassword) override;
    void ShowSettings(uint32_t nPort, const std::string& strPassword) override;
    void SetRunning(bool bRunning) override;
    void ShowConsole(bool bVisible) override;
    void AddServerName(const std::string& strName) override;
    bool RemoveServerName(const std::string& strName) override;
    void ClearServerNames() override;

public slots:
    void OnStart();
    void OnStop();
    void OnRestore();
    void accept() override; // Quit and Enter: checks the fields, then ends
    void reject() override; // Escape: ends without the checks

protected:
    void closeEvent(QCloseEvent* pEvent) override;

private:
    void Fail(QLineEdit* pField, const char* pszMessage);
    // Hidden where a notification area can bring the window back, minimised where none exists.
    void Conceal();
    // The peer view's room beside the template, in dialog units (four to a letter): a name of about
    // 16 letters under its server, the longest IPv4 address with its port, two amounts such as
    // "1023.9 KiB".
    static constexpr int kPeerViewWidthUnits = 100 + 92 + 2 * 42;
    // The size the window's layout was drawn at, widened by the given dialog units (by default the
    // peer view's room), in pixels for the window's font.
    QSize TemplateSize(int nAddedWidthUnits = kPeerViewWidthUnits) const;

    QPushButton* m_btnStart = nullptr;
    QPushButton* m_btnStop = nullptr;
    QPushButton* m_btnQuit = nullptr;
    QLabel* m_lblPassword = nullptr;
    QLabel* m_lblPort = nullptr;
    QLineEdit* m_edtPassword = nullptr;
    QLineEdit* m_edtPort = nullptr;
    QListWidget* m_lstServers = nullptr;
    // Beside the server list: each server with its attached viewers and what each peer relayed.
    QTreeWidget* m_treePeers = nullptr;
    QTimer m_peerRefresh;
    CImageButton* m_btnImage = nullptr;
    std::unique_ptr<CTrayIcon> m_pTrayIcon;
    CServerList m_servers;
    std::string m_strGivenPassword; // the bytes ShowSettings was given, and the text it showed
    QString m_strShownPassword;
    bool m_bNotificationArea = false;
    MessageSink m_showMessage;
    std::unique_ptr<CRelayController> m_pController;
};
