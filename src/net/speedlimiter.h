#ifndef SPEEDLIMITER_H
#define SPEEDLIMITER_H

#include <QElapsedTimer>
#include <QMetaMethod>
#include <QObject>
#include <QTimer>

// A token bucket shared by every transfer of a run: together they take no more than
// the rate's bytes a second. A transfer asks take() before it moves bytes from its
// reply to disk; when the bucket is empty it calls waitForTokens() and is woken by
// tokensAvailable(). Woken transfers that are still short ask again and queue behind
// the others, so the streams take turns. GUI thread only.
class SpeedLimiter : public QObject
{
    Q_OBJECT
public:
    // Period of the wake-ups while transfers are waiting.
    static constexpr int WakeIntervalMs = 20;

    // bytesPerSecond: at least 1.
    explicit SpeedLimiter(qint64 bytesPerSecond, QObject *parent = nullptr);

    qint64 bytesPerSecond() const { return m_rate; }
    // Takes up to wanted bytes from the bucket; returns how many may be moved now (0: wait).
    qint64 take(qint64 wanted);
    // Connects receiver's slot to tokensAvailable() once and keeps the wake-ups going
    // until nobody is connected. The receiver disconnects itself when woken.
    template<typename Receiver, typename Slot>
    void waitForTokens(Receiver *receiver, Slot slot)
    {
        connect(this, &SpeedLimiter::tokensAvailable, receiver, slot, Qt::UniqueConnection);
        if (!m_wakeTimer.isActive())
            m_wakeTimer.start();
    }

signals:
    void tokensAvailable();

private:
    void refill();
    void onWake();

    qint64 m_rate;
    // At most a tenth of a second's worth gathers while nobody reads: bursts stay short.
    qint64 m_capacity;
    qint64 m_tokens;
    qint64 m_lastRefillNs = 0;
    QElapsedTimer m_clock;
    QTimer m_wakeTimer;
};

#endif
