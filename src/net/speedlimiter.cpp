/*
 * A token bucket that holds all transfers to m_rate bytes a second. take() first refills from the
 * time elapsed and then grants what the bucket holds. A precise 20 ms timer wakes waiting
 * transfers while any is connected.
 */
#include "speedlimiter.h"

SpeedLimiter::SpeedLimiter(qint64 bytesPerSecond, QObject *parent)
    : QObject(parent)
    , m_rate(qMax<qint64>(1, bytesPerSecond))
    , m_capacity(qMax<qint64>(1, m_rate / 10))
    , m_tokens(m_capacity)
{
    m_clock.start();
    m_wakeTimer.setTimerType(Qt::PreciseTimer);
    m_wakeTimer.setInterval(WakeIntervalMs);
    connect(&m_wakeTimer, &QTimer::timeout, this, &SpeedLimiter::onWake);
}

void SpeedLimiter::refill()
{
    const qint64 now = m_clock.nsecsElapsed();
    const qint64 elapsed = now - m_lastRefillNs;
    // Whole tokens only; the remainder of the time is kept for the next refill.
    const qint64 earned = qint64(double(elapsed) * double(m_rate) / 1e9);
    if (earned <= 0)
        return;
    if (m_tokens + earned >= m_capacity) {
        m_tokens = m_capacity;
        m_lastRefillNs = now;
        return;
    }
    m_tokens += earned;
    // Only the time paid for by whole tokens is consumed: at 1000 B/s, 2.5 ms earns 2 tokens and
    // moves the mark 2 ms.
    m_lastRefillNs += qint64(double(earned) * 1e9 / double(m_rate));
}

qint64 SpeedLimiter::take(qint64 wanted)
{
    refill();
    const qint64 granted = qBound<qint64>(0, wanted, m_tokens);
    m_tokens -= granted;
    return granted;
}

void SpeedLimiter::onWake()
{
    if (!isSignalConnected(QMetaMethod::fromSignal(&SpeedLimiter::tokensAvailable))) {
        m_wakeTimer.stop();
        return;
    }
    refill();
    if (m_tokens > 0)
        emit tokensAvailable();
}
