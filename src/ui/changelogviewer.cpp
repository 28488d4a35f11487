/*
 * Shows one change log in a dialog that fetches it over the network, trying one base address after
 * another until a download succeeds. showRemoteChangeLogDialog creates the single instance and
 * starts requestRemote. Each attempt takes its base from getRemoteUrl, which reads the
 * installation's ini files once and then hands out untried mirrors one by one through
 * getRandomMirror. A reply, or the timeout timer aborting it, ends in onRequestFinished, which
 * either passes the text to load or starts the next attempt. load sizes the dialog to the text,
 * and centre places it again within the screen's available area.
 */
#include "changelogviewer.h"

#include "inisettings.h"
#include "mirrors.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QScreen>
#include <QTextEdit>
#include <QTextStream>
#include <QTimer>
#include <QVBoxLayout>

ChangeLogViewer *ChangeLogViewer::m_instance = nullptr;

namespace {
// Size before any text arrives. load keeps this height unless the screen is shorter, and uses this
// width only when no line has a measurable width.
const int DefaultWidth = 617;
const int DefaultHeight = 500;
// Room for the title, a few lines and the Close button, however short the text.
const int MinimumWidth = 320;
const int MinimumHeight = 200;
// Each attempt gets two seconds; then onRequestTimeout aborts it, and the reply's finished signal
// moves on to the next mirror.
const int RequestTimeoutMs = 2000;
}

ChangeLogViewer::ChangeLogViewer(QWidget *parent, const Installation &installation)
    : QDialog(parent, Qt::WindowSystemMenuHint)
    , m_installation(installation)
    , m_textEdit(nullptr)
    , m_manager(nullptr)
    , m_reply(nullptr)
    , m_timeoutTimer(nullptr)
    , m_mirrorsRead(false)
{
    setObjectName(QStringLiteral("ChangeLogViewer"));
    // Closing deletes the dialog and the destructor clears m_instance, so the next
    // showRemoteChangeLogDialog builds a fresh one and downloads again.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(tr("Changelog"));
    setMinimumSize(MinimumWidth, MinimumHeight);
    resize(DefaultWidth, DefaultHeight);

    m_textEdit = new QTextEdit(this);
    m_textEdit->setObjectName(QStringLiteral("changeLogTextEdit"));
    m_textEdit->setReadOnly(true);
    // Lines are not wrapped: load sizes the dialog to the widest line instead, and longer lines
    // scroll.
    m_textEdit->setLineWrapMode(QTextEdit::NoWrap);
    QFont font = m_textEdit->font();
    // The TypeWriter hint, with the default family for that hint, asks for a fixed-pitch font so
    // that columns in the text line up.
    font.setStyleHint(QFont::TypeWriter);
    font.setFamily(font.defaultFamily());
    m_textEdit->setFont(font);

    QDialogButtonBox *buttons = new QDialogButtonBox(QDialogButtonBox::Close, Qt::Horizontal, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);

    QVBoxLayout *layout = new QVBoxLayout(this);
    layout->addWidget(m_textEdit);
    layout->addWidget(buttons);
}

ChangeLogViewer::~ChangeLogViewer()
{
    // Only the registered instance clears the pointer; a dialog built directly through the public
    // constructor leaves it alone.
    if (m_instance == this)
        m_instance = nullptr;
}

void ChangeLogViewer::showRemoteChangeLogDialog(QWidget *parent, const QString &version,
                                                const Installation &installation)
{
    // Only a new dialog starts a download. Asking again while one is open just brings it to the
    // front, still showing the version it was first given.
    if (!m_instance) {
        m_instance = new ChangeLogViewer(parent, installation);
        m_instance->requestRemote(version);
    }
    m_instance->show();
    m_instance->raise();
    m_instance->activateWindow();
}

void ChangeLogViewer::requestRemote(QString version)
{
    // One request at a time: a call while a reply is pending changes nothing, not even the stored
    // version.
    if (m_reply)
        return;
    m_textEdit->setText(tr("Loading..."));
    // Retries pass an empty version, so the first call's version is reused for every mirror.
    if (!version.isEmpty())
        m_version = version;

    QString url = getRemoteUrl();
    // A null base means every source has been tried. The failure text replaces "Loading..." and no
    // reply stays pending.
    if (url.isEmpty()) {
        m_textEdit->setText(tr("Failed to load changelog."));
        return;
    }
    // A base of B or of B/ with version 12 both give B/12/changelog_client.txt.
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    url += m_version + QStringLiteral("/changelog_client.txt");

    // The manager and the timer are made once and reused by every attempt; both are children of
    // the dialog and are deleted with it.
    if (!m_manager)
        m_manager = new QNetworkAccessManager(this);
    QNetworkRequest request{QUrl(url)};
    // A redirection counts as a failed mirror, so it is never followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    m_reply = m_manager->get(request);
    connect(m_reply, &QNetworkReply::finished, this, &ChangeLogViewer::onRequestFinished);

    if (!m_timeoutTimer) {
        m_timeoutTimer = new QTimer(this);
        m_timeoutTimer->setSingleShot(true);
        m_timeoutTimer->setInterval(RequestTimeoutMs);
        connect(m_timeoutTimer, &QTimer::timeout, this, &ChangeLogViewer::onRequestTimeout);
    }
    // Restarted for each attempt, so every mirror gets the full timeout.
    m_timeoutTimer->start();
}

QString ChangeLogViewer::getRemoteUrl()
{
    // After the first call the ini files are not read again; later attempts only draw from the
    // mirrors gathered then. When the alpha address was used, that list is empty, so the next
    // attempt fails.
    if (m_mirrorsRead)
        return getRandomMirror();
    m_mirrorsRead = true;

    const QString updateIni = m_installation.filePath(QStringLiteral("update.ini"));
    const QString mirrorsIni = m_installation.filePath(QStringLiteral("mirrors.ini"));
    // Only an existing "update.ini" with an alpha address keeps the mirror list unread.
    if (QFile::exists(updateIni)) {
        IniSettings settings(updateIni);
        const QString alpha = settings.value(QStringLiteral("Channel/alpha")).toString();
        if (!alpha.isEmpty())
            return alpha;
    }
    if (QFile::exists(mirrorsIni)) {
        IniSettings settings(mirrorsIni);
        QStringList names = Mirrors::readMirrorNames(settings);
        // A mirror named twice is tried once; groups without a url are skipped.
        names.removeDuplicates();
        for (const QString &name : std::as_const(names)) {
            settings.beginGroup(name);
            const QString url = settings.value(QStringLiteral("url")).toString();
            settings.endGroup();
            if (!url.isEmpty())
                m_mirrorUrls.append(url);
        }
        // Draws the first mirror. With no usable url this is null and the download fails.
        return getRandomMirror();
    }
    return QString();
}

QString ChangeLogViewer::getRandomMirror()
{
    if (m_mirrorUrls.isEmpty())
        return QString();
    // bounded(n) returns 0 to n-1, and n is not zero here. takeAt removes the mirror, so each one
    // is tried at most once.
    const int index = int(QRandomGenerator::global()->bounded(quint32(m_mirrorUrls.size())));
    return m_mirrorUrls.takeAt(index);
}

void ChangeLogViewer::onRequestFinished()
{
    // A finished signal with no pending reply is ignored.
    if (!m_reply)
        return;
    QNetworkReply *reply = m_reply;
    // Cleared first: requestRemote below refuses to start while m_reply is set.
    m_reply = nullptr;
    if (m_timeoutTimer)
        m_timeoutTimer->stop();
    // Deleted later, because this runs inside the reply's own signal.
    reply->deleteLater();

    if (reply->error() == QNetworkReply::NoError) {
        QTextStream stream(reply);
        const QString text = stream.readAll();
        // A successful reply whose body contains "document has moved" is treated like a failure.
        if (!text.contains(QLatin1String("document has moved"))) {
            load(text);
            return;
        }
    }
    // Any failure, an abort by the timeout included, tries the next address with the stored
    // version.
    requestRemote(QString());
}

void ChangeLogViewer::onRequestTimeout()
{
    // abort() makes the reply emit finished, which reaches onRequestFinished as an error.
    if (m_reply)
        m_reply->abort();
}

void ChangeLogViewer::load(const QString &text)
{
    m_textEdit->setText(text);
    // Empty text keeps the current size and position.
    if (text.isEmpty())
        return;

    const QFontMetrics metrics(m_textEdit->font());
    int widest = 0;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines)
        widest = qMax(widest, metrics.horizontalAdvance(line));
    // The widest line plus 50 pixels, and at least MinimumWidth: a widest line of 800 gives 850,
    // one of 200 gives 320. Text whose lines all measure zero, such as only newlines, falls back
    // to DefaultWidth.
    int width = qMax(widest > 0 ? widest + 50 : DefaultWidth, MinimumWidth);
    int height = DefaultHeight;

    const QScreen *screen = this->screen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    // With a known screen, width and height are cut to its available area, so 850 on an area 800
    // wide becomes 800.
    if (area.isValid()) {
        width = qMin(width, area.width());
        if (area.height() < height)
            height = area.height();
    }
    resize(width, height);
    // Placed after resizing, because the new size changes where the top-left corner must go for
    // the same centre.
    centre(area);
}

void ChangeLogViewer::centre(const QRect &area)
{
    // The dialog was placed when it opened at its first size; sized anew, it is
    // placed again over the window (or the desktop), and kept on the desktop.
    const QWidget *over = parentWidget() ? parentWidget()->window() : nullptr;
    QPoint centre;
    // The centre of the visible parent window comes first, then that of the screen area; with
    // neither, the dialog stays where it is.
    if (over && over->isVisible())
        centre = over->frameGeometry().center();
    else if (area.isValid())
        centre = area.center();
    else
        return;
    // The width of the window decoration, taken as frame minus client geometry, is added to the
    // new client size.
    const QSize frame = frameGeometry().size() - geometry().size() + size();
    QRect placed(QPoint(0, 0), frame);
    placed.moveCenter(centre);
    // Right and bottom are clamped first and left and top last, so a frame larger than the area
    // keeps its top-left corner on screen. With an area from 0 to 1919, a right edge at 2000 moves
    // the frame 81 pixels left.
    if (area.isValid()) {
        placed.moveRight(qMin(placed.right(), area.right()));
        placed.moveBottom(qMin(placed.bottom(), area.bottom()));
        placed.moveLeft(qMax(placed.left(), area.left()));
        placed.moveTop(qMax(placed.top(), area.top()));
    }
    move(placed.topLeft());
}
