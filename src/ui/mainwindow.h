#ifndef MAINWINDOW_H
#define MAINWINDOW_H

#include "logfile.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class Configuration;
class UpdateEngine;

namespace Ui {
class MainWindow;
}

// The updater's only window: owns the update engine and the single-instance
// listener, shows the run and turns errors into message boxes and exit statuses.
class MainWindow : public QWidget
{
    Q_OBJECT
public:
    explicit MainWindow(Configuration &configuration);
    ~MainWindow() override;

    // Writes the version and channel text and applies the unattended mode.
    void setUIToConfigSpecs();
    // Hands the configuration's news text to the news line.
    void setNews();

    // The program's exit statuses; the window ends the event loop with the last three.
    enum ExitStatus {
        ExitNormal = 0,
        ExitConfigurationFailed = 1,
        ExitEngineFailed = 2,
        ExitUnattendedUpdateFailed = 3,
    };

    // How long the last box of an unattended run (a failed run, a fatal error) waits
    // for a person before it closes itself and the program ends.
    static const int DefaultUnattendedCloseDelayMs = 60000;
    void setUnattendedCloseDelay(int milliseconds) { m_unattendedCloseDelayMs = milliseconds; }

    // The address the logo and the copyright line lead to.
    static QString homePageUrl();

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void onFatalConfigError(QString errorMessage);
    void onFatalError(QString errorMessage);
    void onError(QString errorMessage);
    void onAutoStartUpdate();
    void on_startButton_clicked();
    void onAppendText(QString text);
    void onProgressUpdate(qreal doneFrac);
    void onDownloadProgress(quint64 downloadDone, quint64 downloadTotal, quint64 speed, bool downloading);
    void onUpdateFinished();
    void onUpdateCanceled();
    void onOtherInstanceActivate(QString message);
    void onBannerFound(QByteArray bannerImage, QString clickUrl);
    void onDetailsPressed();
    void on_changelogButton_clicked();

private:
    // Boxes are shown with open(), never waited for: the signal chain that asked
    // returns first, so nothing it runs in can be deleted under it.
    using Answer = std::function<void(QMessageBox::StandardButton)>;
    // A box that deletes itself when closed and hands the button chosen to answered
    // (if the window still exists then).
    QMessageBox *makeBox(QMessageBox::Icon icon, QWidget *parent, const QString &title, const QString &text,
                         QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton,
                         const Answer &answered);
    // A box after which the program ends with status; unattended, it closes itself.
    QMessageBox *makeFinalBox(QWidget *parent, const QString &title, const QString &text, int status);
    void addCountdown(QMessageBox *box);
    bool unattended() const;

    // The form stays private to the window: users of this header need no generated code.
    std::unique_ptr<Ui::MainWindow> m_ui;
    // Every line of the detail log, also on disk.
    LogFile m_log;
    Configuration &m_configuration;
    UpdateEngine *m_engine;
    bool m_updateFinished;
    bool m_closeRequested;
    QPointer<QMessageBox> m_closeQuestion;
    int m_unattendedCloseDelayMs;
};

#endif
