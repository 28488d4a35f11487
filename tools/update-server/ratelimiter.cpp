/*
 * Limits replies per network prefix with a token bucket per masked address. Each source becomes a
 * 16-byte key: IPv6 masked to prefixV6 bits, IPv4 stored as an IPv4-mapped address masked to
 * prefixV4 bits. allowKey picks a shard by key hash and locks it. It drops idle buckets from the
 * tail of the most-recently-used list, then either refills and charges the existing bucket or adds
 * a full one, evicting the tail when the shard is full. The list keeps bucket order and the hash
 * map finds a key's list node.
 */
#include "ratelimiter.h"

#include <QHostAddress>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

namespace {

const qint64 NsPerSecond = 1000000000;

// Keeps the first bits of an address and clears the rest.
void maskPrefix(quint8 *bytes, int size, int bits)
{
    // Byte i keeps bits - 8*i of its leading bits, bounded to 0..8. With 20 bits over 4 bytes, the
    // bytes keep 8, 8, 4 and 0 bits, giving masks 0xff, 0xff, 0xf0 and 0x00.
    for (int i = 0; i < size; ++i) {
        const int keep = qBound(0, bits - 8 * i, 8);
        // Shifting 0xff00 right by keep and truncating to a byte leaves keep leading ones; e.g.
        // keep 3 gives 0x1fe0, which becomes 0xe0.
        bytes[i] &= quint8(0xff00 >> keep);
    }
}

// Compares the first 12 bytes with the ::ffff:0:0/96 prefix of IPv4-mapped IPv6 addresses.
bool isV4Mapped(const quint8 *v6)
{
    static const quint8 prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(v6, prefix, sizeof(prefix)) == 0;
}

} // namespace

ResponseRateLimiter::ResponseRateLimiter(const Config &config, Clock clock)
    : m_config(config)
    , m_clock(clock ? std::move(clock) : Clock(&ResponseRateLimiter::steadyNanoseconds))
    , m_idleNs(0)
    , m_shardCapacity(1)
{
    // Out-of-range settings are clamped, and config() returns these clamped values.
    m_config.prefixV4 = qBound(0, m_config.prefixV4, 32);
    m_config.prefixV6 = qBound(0, m_config.prefixV6, 128);
    m_config.maxPrefixes = qMax(1, m_config.maxPrefixes);
    // m_idleNs is the time for an empty bucket to refill to the burst; e.g. burst 20 at rate 5
    // gives 4 s, or 4000000001 ns. The extra nanosecond makes up for truncation to whole
    // nanoseconds.
    if (m_config.rate > 0)
        m_idleNs = qint64(qMax(m_config.burst, 1.0) / m_config.rate * NsPerSecond) + 1;
    // Small tables stay in one shard so that their bound is exact.
    const int shards = m_config.maxPrefixes >= 1024 ? 16 : 1;
    // The remainder of the division is dropped; e.g. 65536 gives 16 shards of 4096 each, and 1030
    // gives 16 of 64, which is 1024 buckets in all.
    m_shardCapacity = size_t(m_config.maxPrefixes / shards);
    for (int i = 0; i < shards; ++i)
        m_shards.emplace_back(new Shard);
}

ResponseRateLimiter::~ResponseRateLimiter() = default;

qint64 ResponseRateLimiter::steadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

size_t ResponseRateLimiter::KeyHash::operator()(const Key &key) const
{
    // FNV-1a: cheap, and the keys are addresses an attacker chooses only
    // within the bound of the table anyway.
    quint64 hash = 1469598103934665603ULL;
    for (const quint8 byte : key) {
        hash ^= byte;
        hash *= 1099511628211ULL;
    }
    // Folds the high 32 bits into the low ones so a narrower size_t still depends on all of the
    // hash.
    return size_t(hash ^ (hash >> 32));
}

bool ResponseRateLimiter::allow(const sockaddr *source)
{
    // With no limit nothing is tracked, so trackedPrefixes() stays 0.
    if (m_config.rate <= 0)
        return true;
    // IPv4 sources are kept as IPv4-mapped IPv6 addresses, so that a dual-stack
    // socket and an IPv4 socket put the same source in the same bucket.
    Key key{};
    key[10] = key[11] = 0xff;
    if (source->sa_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(source);
        std::memcpy(key.data() + 12, &v4->sin_addr, 4);
        maskPrefix(key.data() + 12, 4, m_config.prefixV4);
    } else if (source->sa_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(source);
        std::memcpy(key.data(), &v6->sin6_addr, 16);
        // A mapped address on an IPv6 socket is masked with the IPv4 length, which gives the same
        // key as the AF_INET branch.
        if (isV4Mapped(key.data()))
            maskPrefix(key.data() + 12, 4, m_config.prefixV4);
        else
            maskPrefix(key.data(), 16, m_config.prefixV6);
    } else {
        // Sources of any other family get no reply.
        return false;
    }
    return allowKey(key);
}

bool ResponseRateLimiter::allow(const QHostAddress &source)
{
    sockaddr_in6 v6{};
    sockaddr_in v4{};
    if (source.protocol() == QAbstractSocket::IPv4Protocol) {
        v4.sin_family = AF_INET;
        // toIPv4Address returns host order, and sockaddr_in needs network order.
        v4.sin_addr.s_addr = htonl(source.toIPv4Address());
        return allow(reinterpret_cast<const sockaddr *>(&v4));
    }
    v6.sin6_family = AF_INET6;
    const Q_IPV6ADDR bytes = source.toIPv6Address();
    std::memcpy(&v6.sin6_addr, bytes.c, 16);
    return allow(reinterpret_cast<const sockaddr *>(&v6));
}

bool ResponseRateLimiter::allowKey(const Key &key)
{
    // The time is read before the lock, so another thread may already have stored a later time in
    // the bucket.
    const qint64 now = m_clock();
    Shard &shard = *m_shards[KeyHash()(key) % m_shards.size()];
    std::lock_guard<std::mutex> lock(shard.mutex);

    // Buckets idle long enough to be full again carry no information.
    while (!shard.recent.empty() && now - shard.recent.back().last >= m_idleNs) {
        shard.index.erase(shard.recent.back().key);
        shard.recent.pop_back();
    }

    Bucket *bucket = nullptr;
    const auto found = shard.index.find(key);
    if (found != shard.index.end()) {
        // splice moves the node to the front without invalidating its iterator, so the index entry
        // stays correct.
        shard.recent.splice(shard.recent.begin(), shard.recent, found->second);
        bucket = &shard.recent.front();
        // Clamped at 0 for the out-of-order time noted above. Example: rate 5 after 300 ms adds
        // 1.5 tokens, capped at the burst.
        const qint64 elapsed = qMax<qint64>(0, now - bucket->last);
        bucket->tokens = qMin(m_config.burst, bucket->tokens + double(elapsed) * m_config.rate / NsPerSecond);
        bucket->last = qMax(bucket->last, now);
    } else {
        // Idle buckets are already gone, so this evicts the least recently used bucket that is
        // still active.
        if (shard.index.size() >= m_shardCapacity) {
            shard.index.erase(shard.recent.back().key);
            shard.recent.pop_back();
        }
        shard.recent.push_front(Bucket{key, m_config.burst, now});
        shard.index.emplace(key, shard.recent.begin());
        bucket = &shard.recent.front();
    }
    // Fractional tokens do not count: with 0.6 tokens the reply is refused and nothing is taken.
    if (bucket->tokens < 1)
        return false;
    bucket->tokens -= 1;
    return true;
}

int ResponseRateLimiter::trackedPrefixes() const
{
    // Shards are locked one after another, so the total is not a single snapshot while other
    // threads run.
    size_t total = 0;
    for (const auto &shard : m_shards) {
        std::lock_guard<std::mutex> lock(shard->mutex);
        total += shard->index.size();
    }
    return int(total);
}
