/*
 * Drives the updater window: it wires the update engine's signals to slots that fill the log, the
 * progress bar and the download labels, and it turns the engine's errors and endings into message
 * boxes. Every box comes from makeBox, which hands the chosen button to a callback once the box
 * closes. makeFinalBox adds an exit of the event loop with a status and, in an unattended run, a
 * countdown that closes the box by itself. The start button first starts the update and, once the
 * run has finished, launches the client and closes the window. Closing while the engine is busy
 * asks first, then cancels; the run then ends through onUpdateCanceled or onUpdateFinished,
 * depending on m_closeRequested.
 */
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "changelogviewer.h"
#include "configuration.h"
#include "processtools.h"
#include "singleinstancechecker.h"
#include "updateengine.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPixmap>
#include <QScrollBar>
#include <QThread>
#include <QTimer>
#include <QUrl>

MainWindow::~MainWindow() = default;

MainWindow::MainWindow(Configuration &configuration)
    : QWidget(nullptr)
    , m_ui(new Ui::MainWindow)
    , m_configuration(configuration)
    , m_engine(nullptr)
    , m_updateFinished(false)
    , m_closeRequested(false)
    , m_unattendedCloseDelayMs(DefaultUnattendedCloseDelayMs)
{
    // The engine is a child of the window. All its signals are connected here, before getBanner at
    // the end of the constructor can answer through bannerFound.
    m_engine = new UpdateEngine(m_configuration, this);
    connect(m_engine, &UpdateEngine::error, this, &MainWindow::onError);
    connect(m_engine, &UpdateEngine::fatalError, this, &MainWindow::onFatalError);
    connect(m_engine, &UpdateEngine::updateProgress, this, &MainWindow::onProgressUpdate);
    connect(m_engine, &UpdateEngine::downloadProgress, this, &MainWindow::onDownloadProgress);
    connect(m_engine, &UpdateEngine::message, this, &MainWindow::onAppendText);
    connect(m_engine, &UpdateEngine::updateFinished, this, &MainWindow::onUpdateFinished);
    connect(m_engine, &UpdateEngine::updateCanceled, this, &MainWindow::onUpdateCanceled);
    connect(m_engine, &UpdateEngine::bannerFound, this, &MainWindow::onBannerFound);

    m_ui->setupUi(this);

    // Queued, so the log's visibility has followed the button before we scroll it.
    connect(m_ui->detailsButton, &QPushButton::clicked, this, &MainWindow::onDetailsPressed, Qt::QueuedConnection);

    m_ui->corvaneLabel->setUrl(homePageUrl());
    m_ui->outputTextEdit->hide();
    // Called with downloading false so that the four download labels stay hidden until the engine
    // reports a transfer.
    onDownloadProgress(0, 0, 0, false);

    SingleInstanceChecker *instanceChecker = new SingleInstanceChecker(this);
    connect(instanceChecker, &SingleInstanceChecker::otherInstanceActivate, this,
            &MainWindow::onOtherInstanceActivate);

    connect(&m_configuration, &Configuration::fatalError, this, &MainWindow::onFatalConfigError);

    m_engine->getBanner();
}

QString MainWindow::homePageUrl()
{
    return QStringLiteral("https://www.corvane.example/");
}

bool MainWindow::unattended() const
{
    // A run counts as unattended only when m_noUser is exactly 1.
    return m_configuration.m_noUser == 1;
}

QMessageBox *MainWindow::makeBox(QMessageBox::Icon icon, QWidget *parent, const QString &title, const QString &text,
                                 QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton,
                                 const Answer &answered)
{
    // The box deletes itself when it closes, so callers keep no owning pointer; closeEvent watches
    // its question only through a QPointer.
    auto *box = new QMessageBox(icon, title, text, buttons, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Without one, the first button would answer Enter.
    box->setDefaultButton(defaultButton);
    // With the window as context, a box without parent that outlives it answers nobody.
    connect(box, &QDialog::finished, this, [answered](int result) {
        // A null answered, as for plain error boxes, drops the result. The int result is the
        // standard button that was pressed.
        if (answered)
            answered(QMessageBox::StandardButton(result));
    });
    return box;
}

QMessageBox *MainWindow::makeFinalBox(QWidget *parent, const QString &title, const QString &text, int status)
{
    // Whatever closes the box, OK or the countdown, ends the event loop with status.
    QMessageBox *box = makeBox(QMessageBox::Critical, parent, title, text, QMessageBox::Ok, QMessageBox::Ok,
                               [status](QMessageBox::StandardButton) { QCoreApplication::exit(status); });
    if (unattended())
        addCountdown(box);
    return box;
}

void MainWindow::addCountdown(QMessageBox *box)
{
    // Nobody may be at the screen: the box says how long it stays, then closes itself.
    const QDeadlineTimer deadline(m_unattendedCloseDelayMs);
    // The tick timer is a child of the box and is deleted with it. Its interval is the delay
    // bounded to 1 to 1000 ms: 60000 ticks every second, 300 every 300 ms, and 0 every
    // millisecond.
    auto *tick = new QTimer(box);
    tick->setInterval(qBound(1, m_unattendedCloseDelayMs, 1000));
    auto showRemaining = [box, deadline] {
        const qint64 left = qMax<qint64>(0, deadline.remainingTime());
        // Seconds are rounded up, so 59001 ms left reads 60 s, and only an expired deadline reads
        // 0 s.
        box->setInformativeText(tr("This message closes itself in %1 s.").arg((left + 999) / 1000));
    };
    connect(tick, &QTimer::timeout, box, showRemaining);
    showRemaining();
    tick->start();
    // done(Ok) emits finished like a click on OK, so the box's answer ends the program with its
    // status.
    QTimer::singleShot(m_unattendedCloseDelayMs, box, [box] { box->done(QMessageBox::Ok); });
}

void MainWindow::setUIToConfigSpecs()
{
    QString channel;
    // There is no default case: a channel value outside the three leaves the name empty.
    switch (m_configuration.m_channel) {
    case Stable:
        channel = tr("Stable");
        break;
    case Beta:
        channel = tr("Beta");
        break;
    case Alpha:
        channel = tr("Alpha");
        break;
    }

    QString text;
    if (!m_configuration.m_versionLabel.isEmpty()) {
        text += QStringLiteral("<div style=\"font-weight:bold;font-size:14px\">");
        text += tr("Update to Corvane %1").arg(m_configuration.m_versionLabel);
        text += QStringLiteral("</div>");
    }
    text += QStringLiteral("<div style=\"margin-top:8px\">");
    text += tr("You are currently on <strong>%1 channel</strong>.").arg(channel);
    text += QStringLiteral("</div>");
    m_ui->versionLabel->setText(text);

    // In an unattended run the button cannot start the update by hand.
    if (m_configuration.m_noUser == 1)
        m_ui->startButton->setEnabled(false);
}

void MainWindow::setNews()
{
    m_ui->newsBanner->setNews(m_configuration.m_news);
}

void MainWindow::onFatalConfigError(QString errorMessage)
{
    // Only a box shows these; the log file keeps them for a run nobody watched.
    m_log.append(errorMessage);
    // No parent: the window may not be visible yet.
    QMessageBox *box = makeFinalBox(nullptr, QObject::tr("Error"), errorMessage, ExitConfigurationFailed);
    // Before the event loop runs the program would end with the box unread; nothing
    // runs yet that the box's own event loop could delete.
    if (QThread::currentThread()->loopLevel() == 0)
        box->exec();
    else
        box->open();
}

void MainWindow::onFatalError(QString errorMessage)
{
    m_log.append(errorMessage);
    // Parented to the window, so the box opens over it; closing it ends the program with
    // ExitEngineFailed.
    makeFinalBox(this, QObject::tr("Error"), errorMessage, ExitEngineFailed)->open();
}

void MainWindow::onError(QString errorMessage)
{
    onAppendText(errorMessage);
    // Unattended, nobody would answer: the log keeps the reason and the run goes on.
    if (unattended())
        return;
    makeBox(QMessageBox::Critical, this, QObject::tr("Error"), errorMessage, QMessageBox::Ok, QMessageBox::Ok,
            nullptr)
        ->open();
}

void MainWindow::onAutoStartUpdate()
{
    // Takes the same path as a click, so the busy and initialize checks apply.
    on_startButton_clicked();
}

void MainWindow::on_startButton_clicked()
{
    // After a finished run the button launches the client for the installation and closes the
    // window instead of updating again.
    if (m_updateFinished) {
        ProcessTools::startCv3Client(m_configuration.installation());
        close();
        return;
    }
    // A click while a run is going does nothing.
    if (m_engine->busy())
        return;
    // If the engine cannot initialize, the button stays enabled for another try.
    if (!m_engine->initialize())
        return;
    // Disabled before the start so the run cannot be started twice; onUpdateFinished and
    // onUpdateCanceled enable it again.
    m_ui->startButton->setEnabled(false);
    m_engine->startUpdate();
}

void MainWindow::onAppendText(QString text)
{
    m_ui->outputTextEdit->append(text);
    // Nobody may be reading the window: an unattended run leaves its trace on disk.
    m_log.append(text);
}

void MainWindow::onProgressUpdate(qreal doneFrac)
{
    // The fraction is scaled to thousandths and truncated: 0.4567 gives 456.
    m_ui->totalProgressBar->setValue(int(doneFrac * 1000));
}

void MainWindow::onDownloadProgress(quint64 downloadDone, quint64 downloadTotal, quint64 speed, bool downloading)
{
    m_ui->downloadSpeedLabel->setVisible(downloading);
    m_ui->totalSizeLabel->setVisible(downloading);
    m_ui->label_6->setVisible(downloading);
    m_ui->totalTotalSizeLabel->setVisible(downloading);
    if (!downloading)
        return;
    // Bytes are shown as whole kilobytes of 1000 bytes, truncated: 1,234,567 gives 1234 KB.
    m_ui->totalSizeLabel->setText(tr("%1 KB").arg(downloadDone / 1000));
    m_ui->totalTotalSizeLabel->setText(tr("%1 KB").arg(downloadTotal / 1000));
    QString speedText = tr("%1 KB/s").arg(speed / 1000);
    // A limit above zero is appended as configured, in KB/s.
    if (m_configuration.m_maxSpeed > 0)
        speedText += QLatin1Char(' ') + tr("limited to %1 KB/s").arg(m_configuration.m_maxSpeed);
    m_ui->downloadSpeedLabel->setText(speedText);
}

void MainWindow::onUpdateFinished()
{
    m_updateFinished = true;
    // The run ended before the confirmed abort reached it; the player still wants to leave.
    if (m_closeRequested) {
        close();
        return;
    }
    // When unattended and no change log is open, the client starts a second later through
    // on_startButton_clicked, which sees m_updateFinished and closes the window. An open change
    // log leaves the choice to the person reading it.
    if (m_configuration.m_noUser == 1 && !ChangeLogViewer::m_instance) {
        QTimer::singleShot(1000, this, &MainWindow::on_startButton_clicked);
        return;
    }
    m_ui->startButton->setText(tr("Start Corvane"));
    // Enabled first: a disabled button cannot take the focus.
    m_ui->startButton->setEnabled(true);
    m_ui->startButton->setFocus(Qt::OtherFocusReason);
}

void MainWindow::onUpdateCanceled()
{
    // The abort was asked for on closing, so the program ends with status 0 instead of offering a
    // restart.
    if (m_closeRequested) {
        QCoreApplication::quit();
        return;
    }
    m_updateFinished = false;
    // The engine is reset and the button is relabelled; a click then goes through
    // on_startButton_clicked as a fresh start.
    m_engine->reset();
    m_ui->startButton->setText(tr("Restart"));
    m_ui->startButton->setEnabled(true);
    onAppendText(tr("Update cancelled"));
    m_ui->totalProgressBar->setValue(0);
    const QString title = tr("Update");
    const QString text = tr("Update cancelled. Push \"Details\" to check reasons.");
    // When unattended, the cancelled run ends the program with ExitUnattendedUpdateFailed;
    // otherwise the box only informs.
    if (unattended())
        makeFinalBox(this, title, text, ExitUnattendedUpdateFailed)->open();
    else
        makeBox(QMessageBox::Critical, this, title, text, QMessageBox::Ok, QMessageBox::Ok, nullptr)->open();
}

void MainWindow::onOtherInstanceActivate(QString message)
{
    // Only the message "#" from another instance brings this window forward; any other text is
    // ignored.
    if (message != QLatin1String("#"))
        return;
    raise();
    activateWindow();
}

void MainWindow::onBannerFound(QByteArray bannerImage, QString clickUrl)
{
    QPixmap picture;
    // Data that is not an image leaves the banner as it was.
    if (!picture.loadFromData(bannerImage))
        return;
    const QUrl url(clickUrl);
    // The tooltip shows only the scheme and host of the target, not its whole address.
    m_ui->banner->setToolTip(tr("Click to open \"%1://%2\"").arg(url.scheme(), url.host()));
    m_ui->banner->setUrl(clickUrl);
    m_ui->banner->setPixmap(picture);
}

void MainWindow::onDetailsPressed()
{
    // Scrolls to the newest line only when the click has made the log visible.
    if (m_ui->outputTextEdit->isVisible())
        m_ui->outputTextEdit->verticalScrollBar()->setValue(m_ui->outputTextEdit->verticalScrollBar()->maximum());
}

void MainWindow::on_changelogButton_clicked()
{
    // The client version goes as a decimal number. A change log that is already open is only
    // brought forward, keeping its version.
    ChangeLogViewer::showRemoteChangeLogDialog(this, QString::number(m_configuration.m_clientVersion),
                                               m_configuration.installation());
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // With no run in progress, the window closes at once.
    if (!m_engine->busy()) {
        event->accept();
        return;
    }
    event->ignore();
    // Once the abort is confirmed, further close attempts wait for the engine's ending signal.
    if (m_closeRequested)
        return;
    // An answered question is hidden at once but deleted only later.
    if (m_closeQuestion && m_closeQuestion->isVisible()) {
        m_closeQuestion->raise();
        m_closeQuestion->activateWindow();
        return;
    }
    // No is the default: Enter must not abort the update.
    m_closeQuestion = makeBox(QMessageBox::Question, this, tr("Question"),
                              tr("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No,
                              [this](QMessageBox::StandardButton answer) {
                                  // Any answer but Yes leaves the run going.
                                  if (answer != QMessageBox::Yes)
                                      return;
                                  // The run may have ended while the question was open.
                                  if (!m_engine->busy()) {
                                      close();
                                      return;
                                  }
                                  // From here, onUpdateCanceled quits the program, or
                                  // onUpdateFinished closes the window if the run completed first.
                                  m_closeRequested = true;
                                  m_engine->cancelUpdate();
                              });
    m_closeQuestion->open();
}
