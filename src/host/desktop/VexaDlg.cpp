#include "host/desktop/VexaDlg.h"

#include "host/FieldChecks.h"
#include "host/desktop/PeerTree.h"
#include "shell/ImageButton.h"
#include "shell/PictureButtonTarget.h"
#include "shell/TrayIcon.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Typing stops at 255 characters; a longer password loaded from the profile is still shown whole,
// so that Start can tell the operator it is too long.
class CLengthValidator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& strInput, int&) const override
    {
        return strInput.toLocal8Bit().size() <= static_cast<qsizetype>(kMaxPasswordLength) ? Acceptable : Invalid;
    }
};

// Profile texts and peer names are bytes. They are shown as the locale decodes them when that
// loses nothing, and otherwise one character per byte (Latin-1), so that a name in a Windows code
// page still reads mostly right and no byte ever becomes a replacement character.
QString FromBytes(const std::string& strText)
{
    const QByteArray bytes(strText.data(), static_cast<qsizetype>(strText.size()));
    const QString strDecoded = QString::fromLocal8Bit(bytes);
    if (strDecoded.toLocal8Bit() == bytes)
        return strDecoded;
    return QString::fromLatin1(bytes);
}
// What the operator types is stored as the locale encodes it.
std::string ToBytes(const QString& strText)
{
    return strText.toLocal8Bit().toStdString();
}

// How often the peer view follows the relay: often enough to watch a session, rarely enough to
// cost nothing.
constexpr int kPeerRefreshMs = 1000;

enum PeerColumn { kPeerName, kPeerAddress, kPeerReceived, kPeerSent, kPeerColumns };

void FillPeerItem(QTreeWidgetItem& item, const PeerTreeRow& row)
{
    item.setText(kPeerName, FromBytes(row.m_strName));
    item.setText(kPeerAddress, QString::fromStdString(row.m_strAddress));
    item.setText(kPeerReceived, QString::fromStdString(FormatBytes(row.m_nBytesIn)));
    item.setText(kPeerSent, QString::fromStdString(FormatBytes(row.m_nBytesOut)));
    QFont font = item.font(kPeerName);
    font.setItalic(row.m_bGroup);
    item.setFont(kPeerName, font);
}

// Items are reused by position, so a refresh keeps the operator's selection and what is expanded
// while the peers stay the same. pParent null: the top level.
void SyncPeerItems(QTreeWidget& tree, QTreeWidgetItem* pParent, const std::vector<PeerTreeRow>& rows)
{
    const int nExisting = pParent ? pParent->childCount() : tree.topLevelItemCount();
    for (size_t i = 0; i < rows.size(); ++i) {
        const int n = static_cast<int>(i);
        QTreeWidgetItem* pItem = nullptr;
        if (n < nExisting)
            pItem = pParent ? pParent->child(n) : tree.topLevelItem(n);
        else
            pItem = pParent ? new QTreeWidgetItem(pParent) : new QTreeWidgetItem(&tree);
        FillPeerItem(*pItem, rows[i]);
        SyncPeerItems(tree, pItem, rows[i].m_children);
        if (n >= nExisting)
            pItem->setExpanded(true);
    }
    for (int n = nExisting - 1; n >= static_cast<int>(rows.size()); --n)
        delete (pParent ? pParent->takeChild(n) : tree.takeTopLevelItem(n));
}

} // namespace

CVexaDlg::CVexaDlg(ControllerSettings settings, QWidget* pParent)
    : QDialog(pParent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
{
    setWindowTitle(QStringLiteral("Vexa"));
    setWindowIcon(CTrayIcon::ApplicationIcon());

    m_btnStart = new QPushButton(QStringLiteral("Start"), this);
    m_btnStop = new QPushButton(QStringLiteral("Stop"), this);
    m_btnQuit = new QPushButton(QStringLiteral("Quit"), this);
    m_btnQuit->setDefault(true);
    m_lblPassword = new QLabel(QStringLiteral("Password"), this);
    m_edtPassword = new QLineEdit(this);
    m_edtPassword->setEchoMode(QLineEdit::Password);
    m_edtPassword->setValidator(new CLengthValidator(m_edtPassword));
    m_lblPort = new QLabel(QStringLiteral("Port"), this);
    m_edtPort = new QLineEdit(this);
    m_edtPort->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_edtPort));
    m_edtPort->setMaximumWidth(64);
    m_lblPassword->setBuddy(m_edtPassword);
    m_lblPort->setBuddy(m_edtPort);
    m_lstServers = new QListWidget(this);
    m_treePeers = new QTreeWidget(this);
    m_treePeers->setColumnCount(kPeerColumns);
    m_treePeers->setHeaderLabels(
        {QStringLiteral("Peer"), QStringLiteral("Address"), QStringLiteral("Received"), QStringLiteral("Sent")});
    m_treePeers->setRootIsDecorated(true);
    m_treePeers->setUniformRowHeights(true);
    m_treePeers->header()->setStretchLastSection(false);
    m_treePeers->header()->setSectionResizeMode(kPeerName, QHeaderView::Stretch);
    for (int nColumn : {kPeerAddress, kPeerReceived, kPeerSent})
        m_treePeers->header()->setSectionResizeMode(nColumn, QHeaderView::ResizeToContents);
    m_treePeers->setObjectName(QStringLiteral("peers"));
    m_btnImage = new CImageButton(this);
    m_btnStart->setObjectName(QStringLiteral("start"));
    m_btnStop->setObjectName(QStringLiteral("stop"));
    m_btnQuit->setObjectName(QStringLiteral("quit"));
    m_lblPassword->setObjectName(QStringLiteral("passwordLabel"));
    m_edtPassword->setObjectName(QStringLiteral("password"));
    m_lblPort->setObjectName(QStringLiteral("portLabel"));
    m_edtPort->setObjectName(QStringLiteral("port"));
    m_lstServers->setObjectName(QStringLiteral("servers"));
    m_btnImage->setObjectName(QStringLiteral("picture"));

    auto* pButtons = new QHBoxLayout;
    pButtons->addWidget(m_btnStart, 65);
    pButtons->addWidget(m_btnStop, 55);
    pButtons->addStretch(12);
    pButtons->addWidget(m_btnQuit, 55);
    auto* pFields = new QHBoxLayout;
    pFields->addWidget(m_lblPassword);
    pFields->addWidget(m_edtPassword, 1);
    pFields->addSpacing(12);
    pFields->addWidget(m_lblPort);
    pFields->addWidget(m_edtPort);
    auto* pPicture = new QHBoxLayout;
    pPicture->addWidget(m_btnImage);
    pPicture->addStretch(1);
    // The controls of the window's template keep their column as it was drawn; the peers have a
    // column of their own beside it, the whole height of the window.
    auto* pTemplate = new QVBoxLayout;
    pTemplate->addLayout(pButtons);
    pTemplate->addLayout(pFields);
    pTemplate->addWidget(m_lstServers, 1);
    pTemplate->addLayout(pPicture);
    auto* pLayout = new QHBoxLayout(this);
    pLayout->addLayout(pTemplate);
    pLayout->addWidget(m_treePeers);

    // Tab goes through the controls in the order the window lists them: the buttons along the top,
    // the server list and the peers beside it, the port and password fields, then the picture
    // button.
    setTabOrder(m_btnStart, m_btnStop);
    setTabOrder(m_btnStop, m_btnQuit);
    setTabOrder(m_btnQuit, m_lstServers);
    setTabOrder(m_lstServers, m_treePeers);
    setTabOrder(m_treePeers, m_edtPort);
    setTabOrder(m_edtPort, m_edtPassword);
    setTabOrder(m_edtPassword, m_btnImage);

    // A frame of fixed size: the operator cannot resize the window. The template's column is as wide
    // as the template was; the peers take the room added to it, less the space between the two.
    const QSize size = TemplateSize();
    m_treePeers->setFixedWidth(std::max(0, size.width() - TemplateSize(0).width() - pLayout->spacing()));
    setFixedSize(size.expandedTo(pLayout->totalMinimumSize()));

    connect(m_btnStart, &QPushButton::clicked, this, &CVexaDlg::OnStart);
    connect(m_btnStop, &QPushButton::clicked, this, &CVexaDlg::OnStop);
    connect(m_btnQuit, &QPushButton::clicked, this, &CVexaDlg::accept);
    connect(m_btnImage, &CImageButton::clicked, this, [] { OpenPictureButtonTarget(); });

    m_pTrayIcon = std::make_unique<CTrayIcon>(windowIcon());
    m_bNotificationArea = CTrayIcon::IsAvailable();
    connect(m_pTrayIcon.get(), &CTrayIcon::restoreRequested, this, &CVexaDlg::OnRestore);

    m_showMessage = [this](const QString& strMessage) { QMessageBox::warning(this, windowTitle(), strMessage); };
    m_pController = std::make_unique<CRelayController>(*this, std::move(settings));

    connect(&m_peerRefresh, &QTimer::timeout, this, &CVexaDlg::RefreshPeers);
    m_peerRefresh.start(kPeerRefreshMs);
}

void CVexaDlg::RefreshPeers()
{
    // The controller reports Stop while it is being made and ended, when it is not ours to ask.
    if (!m_pController) {
        m_treePeers->clear();
        return;
    }
    SyncPeerItems(*m_treePeers, nullptr, BuildPeerTree(m_pController->Status()));
}

CVexaDlg::~CVexaDlg()
{
    // The controller reports to this window while it stops; end it while the window still exists.
    m_pController.reset();
}

void CVexaDlg::Initialise()
{
    m_pController->Initialise();
    m_pTrayIcon->show();
}

bool CVexaDlg::ReadSettings(uint32_t& nPort, std::string& strPassword)
{
    // A password left as it was shown is the one that was given, byte for byte: shown in Latin-1
    // it would otherwise come back in the locale's encoding, and peers would be refused.
    const QString strText = m_edtPassword->text();
    const std::string strEntered = strText == m_strShownPassword ? m_strGivenPassword : ToBytes(strText);
    if (const char* pszMessage = CheckPassword(strEntered)) {
        Fail(m_edtPassword, pszMessage);
        return false;
    }
    strPassword = strEntered;
    if (const char* pszMessage = CheckPortText(ToBytes(m_edtPort->text()), nPort)) {
        Fail(m_edtPort, pszMessage);
        return false;
    }
    return true;
}

void CVexaDlg::Fail(QLineEdit* pField, const char* pszMessage)
{
    m_showMessage(QString::fromUtf8(pszMessage));
    pField->setFocus(Qt::OtherFocusReason);
    pField->selectAll();
}

void CVexaDlg::ShowSettings(uint32_t nPort, const std::string& strPassword)
{
    m_edtPort->setText(QString::number(nPort));
    m_strGivenPassword = strPassword;
    m_strShownPassword = FromBytes(strPassword);
    m_edtPassword->setText(m_strShownPassword);
}

void CVexaDlg::SetRunning(bool bRunning)
{
    m_btnStart->setEnabled(!bRunning);
    m_btnStop->setEnabled(bRunning);
    m_lblPassword->setEnabled(!bRunning);
    m_lblPort->setEnabled(!bRunning);
    m_edtPassword->setEnabled(!bRunning);
    m_edtPort->setEnabled(!bRunning);
    m_lstServers->setEnabled(bRunning);
    m_treePeers->setEnabled(bRunning);
    RefreshPeers();
}

void CVexaDlg::ShowConsole(bool bVisible)
{
    if (bVisible)
        OnRestore();
    else
        Conceal();
}

void CVexaDlg::Conceal()
{
    if (m_bNotificationArea)
        hide();
    else
        showMinimized();
}

void CVexaDlg::AddServerName(const std::string& strName)
{
    const size_t nIndex = m_servers.Add(strName);
    m_lstServers->insertItem(static_cast<int>(nIndex), FromBytes(strName));
}

bool CVexaDlg::RemoveServerName(const std::string& strName)
{
    const long nIndex = m_servers.RemoveExact(strName);
    if (nIndex < 0)
        return false;
    delete m_lstServers->takeItem(static_cast<int>(nIndex));
    return true;
}

void CVexaDlg::ClearServerNames()
{
    m_servers.Clear();
    m_lstServers->clear();
}

void CVexaDlg::OnStart()
{
    std::string strError;
    if (m_pController->Start(strError) == CRelayController::StartResult::ListenFailed) {
        m_showMessage(QStringLiteral("Cannot listen on port %1: %2")
                          .arg(m_pController->Port())
                          .arg(QString::fromStdString(strError)));
    }
}

void CVexaDlg::OnStop()
{
    m_pController->Stop();
}

void CVexaDlg::OnRestore()
{
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

void CVexaDlg::accept()
{
    uint32_t nPort = 0;
    std::string strPassword;
    if (ReadSettings(nPort, strPassword))
        done(QDialog::Accepted);
}

void CVexaDlg::reject()
{
    done(QDialog::Rejected);
}

void CVexaDlg::closeEvent(QCloseEvent* pEvent)
{
    // The close box hides the window; the relay keeps running.
    pEvent->ignore();
    Conceal();
}

QSize CVexaDlg::TemplateSize(int nAddedWidthUnits) const
{
    // The window's size in dialog units, which scale with the font: one horizontal unit is a
    // quarter of the font's average letter width, one vertical unit an eighth of its height.
    constexpr int kWidthUnits = 211;
    constexpr int kHeightUnits = 195;
    const QFontMetrics metrics(font());
    const QString strLetters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const int nAverageWidth = (metrics.horizontalAdvance(strLetters) / 26 + 1) / 2;
    return QSize((kWidthUnits + nAddedWidthUnits) * nAverageWidth / 4, kHeightUnits * metrics.height() / 8);
}
