#ifndef RATELIMITER_H
#define RATELIMITER_H

#include <QtGlobal>

#include <array>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

class QHostAddress;
struct sockaddr;

// The limits; the defaults are those of the program.
struct RateLimitConfig
{
    double rate = 5;       // replies per second per prefix; 0 or less: no limit
    double burst = 20;     // replies a quiet prefix may get at once
    int prefixV4 = 24;
    int prefixV6 = 56;
    int maxPrefixes = 65536;
};

// Limits the replies sent to each network prefix (per /24 for IPv4, per /56
// for IPv6 by default) with a token bucket, so the server cannot be turned
// into a reflector: a 2-byte request with a forged source address may cost
// the forged victim at most the burst, then the rate. An updater sends a
// handful of datagrams per start and never comes near either.
//
// Memory is bounded: at most maxPrefixes buckets are kept. A bucket idle long
// enough to have refilled is forgotten (a fresh one behaves the same), and
// when the table is full the least recently used bucket goes; a flooding
// prefix is always recent, so spraying other sources does not free it.
//
// Thread-safe; the table is split into shards so that threads rarely wait.
class ResponseRateLimiter
{
public:
    using Config = RateLimitConfig;
    // Monotonic time in nanoseconds; tests inject their own.
    using Clock = std::function<qint64()>;

    explicit ResponseRateLimiter(const Config &config = Config(), Clock clock = Clock());
    ~ResponseRateLimiter();

    // Takes one token of the source's prefix: true when a reply may go out now.
    bool allow(const sockaddr *source);
    bool allow(const QHostAddress &source);

    int trackedPrefixes() const;
    const Config &config() const { return m_config; }

    static qint64 steadyNanoseconds();

private:
    using Key = std::array<quint8, 16>;
    struct KeyHash
    {
        size_t operator()(const Key &key) const;
    };
    struct Bucket
    {
        Key key;
        double tokens;
        qint64 last;
    };
    struct Shard
    {
        mutable std::mutex mutex;
        std::list<Bucket> recent; // most recently used first
        std::unordered_map<Key, std::list<Bucket>::iterator, KeyHash> index;
    };

    bool allowKey(const Key &key);

    Config m_config;
    Clock m_clock;
    qint64 m_idleNs;  // time in which an empty bucket refills completely
    size_t m_shardCapacity;
    std::vector<std::unique_ptr<Shard>> m_shards;
};

#endif
