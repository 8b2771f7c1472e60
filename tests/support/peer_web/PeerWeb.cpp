// tw_peer_web: the web server of the peer side in whole-system tests and the demo. It listens on one port of
// every address of its namespace, IPv4 and IPv6 alike, and answers every request with 200 and one line of
// text, then closes the connection. It says so on stdout once it listens, so that whoever started it can wait
// for that rather than guess:
//
//   tw_peer_web [--port N] [--body TEXT]        (default: port 80, "hello from the peer")
//   -> tw_peer_web: listening on port 80
//
// It runs until it is killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void answer(int fd, const std::string& body) {
    // The request is read up to its blank line (or a cut-off), so the client never meets a reset while it
    // still sends; a client that sends nothing is let go after a while.
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string request;
    char buffer[2048];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < reply.size()) {
        const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

int usage() {
    std::fputs("usage: tw_peer_web [--port N] [--body TEXT]\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    int port = 80;
    std::string body = "hello from the peer";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            if (*end || n < 1 || n > 65535) return usage();
            port = static_cast<int>(n);
        } else if (a == "--body" && i + 1 < argc) {
            body = argv[++i];
        } else {
            return usage();
        }
    }
    body += "\n";

    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("tw_peer_web: socket");
        return 1;
    }
    const int off = 0, on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off); // IPv4 too, as ::ffff:a.b.c.d
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 256) != 0) {
        std::fprintf(stderr, "tw_peer_web: cannot listen on port %d: %s\n", port, std::strerror(errno));
        return 1;
    }
    std::printf("tw_peer_web: listening on port %d\n", port);
    std::fflush(stdout);

    while (true) {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10)); // until connections close
                continue;
            }
            std::perror("tw_peer_web: accept");
            return 1;
        }
        std::thread(answer, client, body).detach();
    }
}
