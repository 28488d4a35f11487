/*
 * Load generator for the update server, on loopback only. One thread, batches of
 * datagrams per system call, so that it takes as little of the machine as it can
 * from the server it measures.
 *
 *   updateserver_load throughput PORT SECONDS [SOURCES] [WINDOW]
 *       Versions requests from SOURCES sockets, each bound to its own /24 of
 *       127.0.0.0/8 and keeping WINDOW requests in flight. Prints the replies.
 *   updateserver_load flood PORT BANNER_PORT SECONDS [SOURCES] [FLOOD_PER_SECOND]
 *       One source (127.200.0.1) sends news requests at FLOOD_PER_SECOND while
 *       SOURCES others, each in its own /24, start like the updater does: the
 *       versions, the news and the banner, each tried again after 1 s without
 *       an answer. They start over the first half of SECONDS; the flood goes on
 *       until every updater is through, SECONDS at least and 2 x SECONDS at most.
 *       Prints what the flooder got and how many updaters finished.
 *
 * Output is "key value" lines. Runs at most 2 minutes and stops by itself.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define BATCH 64
#define MAX_SOURCES 4096
#define MAX_SECONDS 60 /* per measurement; the flood may take twice as long */

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static struct sockaddr_in loopback(unsigned a, unsigned b, unsigned c, unsigned port)
{
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = htonl((127u << 24) | (a << 16) | (b << 8) | c);
    return address;
}

/* A non-blocking socket bound to 127.a.b.c and registered for reading. */
static int open_source(int epoll, unsigned a, unsigned b, unsigned c, int index)
{
    struct sockaddr_in local = loopback(a, b, c, 0);
    struct epoll_event event;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, (struct sockaddr *)&local, sizeof(local)) != 0) {
        perror("source socket");
        exit(1);
    }
    memset(&event, 0, sizeof(event));
    event.events = EPOLLIN;
    event.data.u32 = (unsigned)index;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        perror("epoll_ctl");
        exit(1);
    }
    return fd;
}

/* Sends count copies of one request; returns how many went out. */
static int send_copies(int fd, const struct sockaddr_in *to, const char *request, size_t size, int count)
{
    struct mmsghdr messages[BATCH];
    struct iovec data;
    int sent = 0;
    data.iov_base = (void *)request;
    data.iov_len = size;
    while (sent < count) {
        int n = count - sent < BATCH ? count - sent : BATCH;
        int i, done;
        memset(messages, 0, sizeof(messages[0]) * (size_t)n);
        for (i = 0; i < n; ++i) {
            messages[i].msg_hdr.msg_name = (void *)to;
            messages[i].msg_hdr.msg_namelen = sizeof(*to);
            messages[i].msg_hdr.msg_iov = &data;
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        done = sendmmsg(fd, messages, (unsigned)n, 0);
        if (done <= 0)
            break;
        sent += done;
    }
    return sent;
}

/* Reads everything waiting on a socket; returns the number of datagrams. */
static int drain(int fd)
{
    static char buffers[BATCH][4096];
    struct mmsghdr messages[BATCH];
    struct iovec data[BATCH];
    int total = 0;
    for (;;) {
        int i, n;
        memset(messages, 0, sizeof(messages));
        for (i = 0; i < BATCH; ++i) {
            data[i].iov_base = buffers[i];
            data[i].iov_len = sizeof(buffers[i]);
            messages[i].msg_hdr.msg_iov = &data[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        n = recvmmsg(fd, messages, BATCH, MSG_DONTWAIT, NULL);
        if (n <= 0)
            return total;
        total += n;
        if (n < BATCH)
            return total;
    }
}

static int throughput(unsigned port, double seconds, int sources, int window)
{
    static int fds[MAX_SOURCES];
    static int in_flight[MAX_SOURCES];
    static long replies_at_check[MAX_SOURCES];
    static long replies_of[MAX_SOURCES];
    const struct sockaddr_in server = loopback(0, 0, 1, port);
    const char request[2] = {'3', 0};
    struct epoll_event events[256];
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    long replies = 0, sent = 0, resent = 0;
    double start, end, next_check;
    int i;

    for (i = 0; i < sources; ++i)
        fds[i] = open_source(epoll, 10 + (unsigned)i / 256, (unsigned)i % 256, 1, i);
    start = now();
    end = start + seconds;
    next_check = start + 0.02;
    for (i = 0; i < sources; ++i) {
        in_flight[i] = send_copies(fds[i], &server, request, sizeof(request), window);
        sent += in_flight[i];
    }
    while (now() < end) {
        int n = epoll_wait(epoll, events, 256, 5);
        int e;
        for (e = 0; e < n; ++e) {
            int s = (int)events[e].data.u32;
            int got = drain(fds[s]);
            int more;
            replies += got;
            replies_of[s] += got;
            in_flight[s] -= got;
            if (in_flight[s] < 0)
                in_flight[s] = 0;
            more = send_copies(fds[s], &server, request, sizeof(request), window - in_flight[s]);
            in_flight[s] += more;
            sent += more;
        }
        /* Requests lost to a full queue never come back: refill sources that stalled. */
        if (now() >= next_check) {
            for (i = 0; i < sources; ++i) {
                if (replies_of[i] == replies_at_check[i] && in_flight[i] > 0) {
                    int more = send_copies(fds[i], &server, request, sizeof(request), window);
                    in_flight[i] = more;
                    sent += more;
                    resent += more;
                }
                replies_at_check[i] = replies_of[i];
            }
            next_check = now() + 0.02;
        }
    }
    end = now();
    printf("sources %d\nsent %ld\nresent_after_loss %ld\nreplies %ld\nseconds %.3f\nreplies_per_second %.0f\n",
           sources, sent, resent, replies, end - start, (double)replies / (end - start));
    for (i = 0; i < sources; ++i)
        close(fds[i]);
    close(epoll);
    return 0;
}

/* One updater's start: versions, news, banner in turn. */
struct updater {
    int fd;
    int step;       /* 0..2 waiting on that request, 3 done */
    double start;   /* when the first request goes out */
    double sent_at; /* 0: not sent yet */
    int retries;
};

static int flood(unsigned port, unsigned banner_port, double seconds, int sources, double flood_rate)
{
    static struct updater updaters[MAX_SOURCES];
    const struct sockaddr_in versions = loopback(0, 0, 1, port);
    const struct sockaddr_in banner = loopback(0, 0, 1, banner_port);
    const char versions_request[2] = {'3', 0};
    const char news_request[2] = {'*', 0};
    const char banner_request[2] = {1, 1};
    struct epoll_event events[256];
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    int flooder, i, complete = 0, retries = 0;
    long flood_sent = 0, flood_answered = 0, legit_replies = 0;
    double start, end, stop_sending;

    flooder = open_source(epoll, 200, 0, 1, MAX_SOURCES);
    start = now();
    end = start + seconds;
    /* The updaters start spread over the first half; the rest of the run leaves
       room for their retries. */
    for (i = 0; i < sources; ++i) {
        updaters[i].fd = open_source(epoll, 100 + (unsigned)i / 256, (unsigned)i % 256, 1, i);
        updaters[i].start = start + seconds * 0.5 * (double)i / (double)sources;
    }
    /* Until every updater is through, within twice the time asked for. */
    stop_sending = start + 2 * seconds;
    while (now() < stop_sending && (now() < end || complete < sources)) {
        double t = now();
        int n, e;
        if (t < stop_sending) {
            long due = (long)((t - start) * flood_rate) - flood_sent;
            if (due > 0)
                flood_sent += send_copies(flooder, &versions, news_request, sizeof(news_request),
                                          (int)(due < 4 * BATCH ? due : 4 * BATCH));
        }
        for (i = 0; i < sources; ++i) {
            struct updater *u = &updaters[i];
            if (u->step >= 3 || t < u->start)
                continue;
            if (u->sent_at > 0 && t - u->sent_at < 1.0)
                continue;
            if (u->sent_at > 0)
                ++u->retries, ++retries;
            if (u->step == 0)
                send_copies(u->fd, &versions, versions_request, sizeof(versions_request), 1);
            else if (u->step == 1)
                send_copies(u->fd, &versions, news_request, sizeof(news_request), 1);
            else
                send_copies(u->fd, &banner, banner_request, sizeof(banner_request), 1);
            u->sent_at = t;
        }
        n = epoll_wait(epoll, events, 256, 1);
        for (e = 0; e < n; ++e) {
            int s = (int)events[e].data.u32;
            if (s == MAX_SOURCES) {
                flood_answered += drain(flooder);
                continue;
            }
            {
                int got = drain(updaters[s].fd);
                legit_replies += got;
                if (got > 0 && updaters[s].step < 3) {
                    ++updaters[s].step;
                    updaters[s].sent_at = 0;
                    if (updaters[s].step == 3)
                        ++complete;
                }
            }
        }
    }
    end = now();
    /* Answers still on their way. */
    while (now() < end + 0.2) {
        int n = epoll_wait(epoll, events, 256, 10), e;
        for (e = 0; e < n; ++e) {
            if ((int)events[e].data.u32 == MAX_SOURCES)
                flood_answered += drain(flooder);
            else
                drain(updaters[events[e].data.u32].fd);
        }
    }
    printf("flood_seconds %.3f\nflood_sent %ld\nflood_answered %ld\nflood_answered_per_second %.2f\n"
           "updaters %d\nupdaters_complete %d\nupdater_retries %d\nupdater_replies %ld\n",
           end - start, flood_sent, flood_answered, (double)flood_answered / (end - start), sources, complete,
           retries, legit_replies);
    close(flooder);
    for (i = 0; i < sources; ++i)
        close(updaters[i].fd);
    close(epoll);
    return 0;
}

static void usage(void)
{
    fprintf(stderr, "usage: updateserver_load throughput PORT SECONDS [SOURCES] [WINDOW]\n"
                    "       updateserver_load flood PORT BANNER_PORT SECONDS [SOURCES] [FLOOD_PER_SECOND]\n");
    exit(2);
}

static double bounded(const char *text, double low, double high)
{
    char *rest;
    double value = strtod(text, &rest);
    if (*rest || !(value >= low && value <= high))
        usage();
    return value;
}

int main(int argc, char **argv)
{
    if (argc >= 4 && strcmp(argv[1], "throughput") == 0) {
        return throughput((unsigned)bounded(argv[2], 1, 65535), bounded(argv[3], 0.1, MAX_SECONDS),
                          argc > 4 ? (int)bounded(argv[4], 1, MAX_SOURCES) : 32,
                          argc > 5 ? (int)bounded(argv[5], 1, 256) : 8);
    }
    if (argc >= 5 && strcmp(argv[1], "flood") == 0) {
        return flood((unsigned)bounded(argv[2], 1, 65535), (unsigned)bounded(argv[3], 1, 65535),
                     bounded(argv[4], 1, MAX_SECONDS), argc > 5 ? (int)bounded(argv[5], 1, MAX_SOURCES) : 200,
                     argc > 6 ? bounded(argv[6], 1, 1e6) : 20000);
    }
    usage();
    return 2;
}
