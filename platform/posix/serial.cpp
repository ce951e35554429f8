// Serial ports on termios.
#include "platform/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sync.h"

namespace platform {
namespace {

// Handles are fd + 1, so that 0 stays "not opened".
int Fd(Handle port) { return static_cast<int>(port) - 1; }

constexpr int kWriteTimeoutMs = 100;
constexpr std::uint32_t kMaxPollMs = 0x7FFFFFFF;

}  // namespace

SerialNaming NativeSerialNaming() { return SerialNaming::Posix; }

Handle SerialOpen(const std::string& path) {
    // Non-blocking for good: reads return at once and writes are timed here.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    // Exclusive: TIOCEXCL keeps other opens out (root excepted), the advisory
    // lock keeps out every program that asks for it, this library included.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ioctl(fd, TIOCEXCL) != 0) {
        ::close(fd);
        return 0;
    }
    auto fail = [fd] {
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        return Handle{0};
    };
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return fail();
    // Raw mode, as a Win32 port always is: no echo, no line discipline, no
    // character translation.  Software flow control goes too: the kernel
    // turns it on for every new terminal, where a Win32 port has it off, and
    // 0x11 and 0x13 are ordinary bytes of card numbers and checksums.
    // Hardware flow control (CRTSCTS) stays as found.
    tio.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
#ifdef IUCLC
    tio.c_iflag &= ~IUCLC;
#endif
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB);
#ifdef CMSPAR
    tio.c_cflag &= ~CMSPAR;
#endif
    // A Win32 port never hangs up on a lost carrier: ignore the modem lines.
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, B115200) != 0 || ::cfsetospeed(&tio, B115200) != 0 ||
        ::tcsetattr(fd, TCSANOW, &tio) != 0)
        return fail();
    // tcsetattr succeeds when any one change was made: check the ones that
    // matter, as SetCommState refuses what the driver cannot do.
    termios now{};
    if (::tcgetattr(fd, &now) != 0 || ::cfgetospeed(&now) != B115200 ||
        (now.c_cflag & (CSIZE | PARENB | CSTOPB)) != CS8 || (now.c_lflag & (ICANON | ECHO)) != 0 ||
        (now.c_iflag & (IXON | IXOFF | IXANY)) != 0)
        return fail();
    return static_cast<Handle>(fd) + 1;
}

bool SerialWrite(Handle port, const std::uint8_t* data, std::uint32_t count,
                 std::uint32_t* written) {
    *written = 0;
    const std::uint64_t deadline = SteadyMs() + kWriteTimeoutMs;
    while (*written < count) {
        ssize_t n = ::write(Fd(port), data + *written, count - *written);
        if (n > 0) {
            *written += static_cast<std::uint32_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        const std::uint64_t now = SteadyMs();
        if (now >= deadline) return true;  // ended short: the caller compares the count
        pollfd p{Fd(port), POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(deadline - now));
    }
    return true;
}

WriteNowResult SerialWriteNow(Handle port, const std::uint8_t* data, std::uint32_t count) {
    // A terminal reports room for output only while its buffer has more than
    // a little left (on a pseudo-terminal, none while the output is stopped
    // or the far side's buffer is used up), so a frame of a few bytes goes
    // out whole when it does.  Without it, a write would take what fits.
    pollfd p{Fd(port), POLLOUT, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0) return errno == EINTR ? WriteNowResult::NoRoom : WriteNowResult::Failed;
    if ((p.revents & POLLOUT) == 0)
        return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? WriteNowResult::Failed
                                                                 : WriteNowResult::NoRoom;
    const ssize_t n = ::write(Fd(port), data, count);
    if (n == static_cast<ssize_t>(count)) return WriteNowResult::Written;
    if (n <= 0) {
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return WriteNowResult::NoRoom;
        return WriteNowResult::Failed;
    }
    // Part went out although the port said it had room: the rest must
    // follow, or the station would take the next frame for its end.
    std::uint32_t rest = 0;
    const std::uint32_t left = count - static_cast<std::uint32_t>(n);
    if (!SerialWrite(port, data + n, left, &rest) || rest != left) return WriteNowResult::Failed;
    return WriteNowResult::Written;
}

bool SerialWritesAtOnce() { return true; }

bool SerialRead(Handle port, std::uint8_t* buffer, std::uint32_t room, std::uint32_t* got) {
    *got = 0;
    if (room == 0) return true;
    ssize_t n = ::read(Fd(port), buffer, room);
    if (n > 0) {
        *got = static_cast<std::uint32_t>(n);
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n == 0) {
        // A terminal reads 0 bytes both when nothing arrived and when the far
        // side hung up; only the latter shows POLLHUP.
        pollfd p{Fd(port), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return false;
        return true;
    }
    return false;
}

bool SerialWaitReadable(Handle port, std::uint32_t timeout_ms) {
    pollfd p{Fd(port), POLLIN, 0};
    const int wait_ms = timeout_ms > kMaxPollMs ? kMaxPollMs : static_cast<int>(timeout_ms);
    return ::poll(&p, 1, wait_ms) > 0 && (p.revents & POLLIN);
}

// The wake is a pipe: its read end is polled beside the port, and a byte
// written to it stays there, so every later wait ends at once too.  Both
// descriptors fit one handle: read end in the high half, write end in the
// low half, each + 1 so that 0 stays "none".
namespace {

int WakeReadFd(Handle wake) { return static_cast<int>((wake >> 16) & 0xFFFF) - 1; }
int WakeWriteFd(Handle wake) { return static_cast<int>(wake & 0xFFFF) - 1; }

}  // namespace

Handle SerialWakeOpen() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
    if (fds[0] >= 0xFFFF || fds[1] >= 0xFFFF) {
        ::close(fds[0]);
        ::close(fds[1]);
        return 0;
    }
    return (static_cast<Handle>(fds[0] + 1) << 16) | static_cast<Handle>(fds[1] + 1);
}

void SerialWake(Handle wake) {
    if (wake == 0) return;
    const std::uint8_t byte = 1;
    // A full pipe already wakes every wait: a write that would block is fine.
    while (::write(WakeWriteFd(wake), &byte, 1) < 0 && errno == EINTR) {
    }
}

void SerialWakeClose(Handle wake) {
    if (wake == 0) return;
    ::close(WakeReadFd(wake));
    ::close(WakeWriteFd(wake));
}

SerialWaitResult SerialWaitInput(Handle port, Handle wake, std::uint32_t timeout_ms) {
    pollfd p[2] = {{Fd(port), POLLIN, 0}, {wake != 0 ? WakeReadFd(wake) : -1, POLLIN, 0}};
    const int wait_ms = timeout_ms == kInfinite   ? -1
                        : timeout_ms > kMaxPollMs ? static_cast<int>(kMaxPollMs)
                                                  : static_cast<int>(timeout_ms);
    const int n = ::poll(p, 2, wait_ms);
    if (n == 0) return SerialWaitResult::TimedOut;
    if (n < 0) return SerialWaitResult::Other;
    if (p[0].revents & POLLIN) return SerialWaitResult::Readable;
    if (p[1].revents != 0) return SerialWaitResult::Woken;
    return SerialWaitResult::Other;
}

// The set is an epoll instance, edge-triggered, with an eventfd beside the
// ports for the wake; both descriptors fit one handle as the wake's do.
namespace {

constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};

int SetEpollFd(Handle set) { return WakeReadFd(set); }
int SetEventFd(Handle set) { return WakeWriteFd(set); }

}  // namespace

Handle SerialSetOpen() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return 0;
    const int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = kWakeKey;
    if (ev < 0 || ep >= 0xFFFF || ev >= 0xFFFF || ::epoll_ctl(ep, EPOLL_CTL_ADD, ev, &wake) != 0) {
        if (ev >= 0) ::close(ev);
        ::close(ep);
        return 0;
    }
    return (static_cast<Handle>(ep + 1) << 16) | static_cast<Handle>(ev + 1);
}

void SerialSetClose(Handle set) {
    if (set == 0) return;
    ::close(SetEpollFd(set));
    ::close(SetEventFd(set));
}

bool SerialSetAdd(Handle set, Handle port, std::uint64_t key) {
    if (set == 0 || key == kWakeKey) return false;
    epoll_event e{};
    e.events = EPOLLIN | EPOLLET;
    e.data.u64 = key;
    return ::epoll_ctl(SetEpollFd(set), EPOLL_CTL_ADD, Fd(port), &e) == 0;
}

void SerialSetRemove(Handle set, Handle port) {
    if (set == 0) return;
    ::epoll_ctl(SetEpollFd(set), EPOLL_CTL_DEL, Fd(port), nullptr);
}

int SerialSetWait(Handle set, std::uint64_t* keys, int max, std::uint32_t timeout_ms) {
    constexpr int kBatch = 128;
    epoll_event events[kBatch];
    const int wait_ms = timeout_ms == kInfinite   ? -1
                        : timeout_ms > kMaxPollMs ? static_cast<int>(kMaxPollMs)
                                                  : static_cast<int>(timeout_ms);
    const int n = ::epoll_wait(SetEpollFd(set), events, max < kBatch ? max : kBatch, wait_ms);
    int count = 0;
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeKey) {
            std::uint64_t value = 0;
            while (::read(SetEventFd(set), &value, sizeof value) < 0 && errno == EINTR) {
            }
            continue;
        }
        keys[count++] = events[i].data.u64;
    }
    return count;
}

void SerialSetWake(Handle set) {
    if (set == 0) return;
    const std::uint64_t one = 1;
    // A counter at its limit already wakes the next wait.
    while (::write(SetEventFd(set), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

int SerialSetWaitPorts(Handle set, const Handle* ports, int n, bool* ready,
                       std::uint32_t timeout_us) {
    constexpr int kMost = 128;
    if (set == 0) return 0;
    if (n > kMost) n = kMost;
    pollfd p[kMost + 1];
    for (int i = 0; i < n; ++i) {
        p[i] = {Fd(ports[i]), POLLIN, 0};
        ready[i] = false;
    }
    p[n] = {SetEventFd(set), POLLIN, 0};
    const timespec wait{static_cast<time_t>(timeout_us / 1000000),
                        static_cast<long>(timeout_us % 1000000) * 1000};
    if (::ppoll(p, static_cast<nfds_t>(n + 1), &wait, nullptr) <= 0) return 0;
    if (p[n].revents != 0) {
        std::uint64_t value = 0;
        while (::read(SetEventFd(set), &value, sizeof value) < 0 && errno == EINTR) {
        }
    }
    int count = 0;
    for (int i = 0; i < n; ++i) {
        // A descriptor closed meanwhile reports POLLNVAL: no input.
        ready[i] = (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (ready[i]) ++count;
    }
    return count;
}

void SerialPurge(Handle port) { ::tcflush(Fd(port), TCIOFLUSH); }

void SerialClose(Handle port) {
    if (port == 0) return;
    // The exclusive mark outlives the descriptor on a terminal that stays
    // open elsewhere (a pseudo-terminal's master): lift it first.
    ::ioctl(Fd(port), TIOCNXCL);
    ::close(Fd(port));
}

}  // namespace platform
