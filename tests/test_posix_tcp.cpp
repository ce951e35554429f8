// The TCP writer over a loopback connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support.h"

using namespace vorlanic;
using sim::Bytes;
using sim::FromHex;

namespace {

TEST(WriteFrameKinds, TcpWriteSendsTheFrameWithItsChecksum) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The port stays zero, so bind picks a free one; getsockname then writes it back into addr for
    // the connect below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // The backlog lets connect complete before accept runs, so one thread can play both ends.
    ASSERT_EQ(::listen(listener, 1), 0);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int server = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);

    TransportRecord record;
    record.TransportKind = TransportTcp;
    record.TcpSocket = static_cast<platform::Handle>(client);
    // The last byte is a placeholder that WriteFrame fills in: A1+FF+03+E9+01 is 0x28D, and 0x73
    // brings the low byte of the sum to zero.
    Bytes frame = FromHex("A1 FF 03 E9 01 00");
    EXPECT_EQ(WriteFrame(record, frame.data(), 6), 1);
    std::uint8_t got[16] = {};
    std::size_t total = 0;
    // TCP keeps no message boundaries, so the six bytes may come in several reads; an early close
    // or an error fails the assertion instead of looping.
    while (total < 6) {
        ssize_t n = ::read(server, got + total, sizeof got - total);
        ASSERT_GT(n, 0);
        total += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(Bytes(got, got + 6), FromHex("A1 FF 03 E9 01 73"));
    TcpClose(record.TcpSocket);
    // The peer sees the close.
    EXPECT_EQ(::read(server, got, sizeof got), 0);
    ::close(server);
    ::close(listener);
}

}  // namespace
