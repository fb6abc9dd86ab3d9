// Requests per second of the loopback HTTP server with a trivial route,
// against one keep-alive client on 127.0.0.1.
#include "httpserverwrapper.h"

#include <QCoreApplication>
#include <QThread>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

std::atomic<int> g_port{0};

// The server with its own event loop, as on the connector's main thread.
class ServerThread : public QThread
{
protected:
    void run() override
    {
        HttpServerWrapper server;
        server.addRoute(QStringLiteral("/"), [](HttpRequest *, HttpResponse *response) { response->end("ok"); });
        const int port = server.listen(QHostAddress::LocalHost, 0);
        g_port = port > 0 ? port : -1;
        if (port > 0)
            exec();
    }
};

int connectClient()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(g_port.load()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads until `count` whole responses (each ending in the body "ok") arrived.
bool readResponses(int fd, int count, std::string &buffer)
{
    int seen = 0;
    char chunk[16384];
    while (seen < count) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t pos;
        while ((pos = buffer.find("\r\n\r\nok")) != std::string::npos) {
            buffer.erase(0, pos + 6);
            ++seen;
        }
    }
    return true;
}

void requests(benchmark::State &state)
{
    const int depth = static_cast<int>(state.range(0));
    const int fd = connectClient();
    if (fd < 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    std::string request;
    for (int i = 0; i < depth; ++i)
        request += "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string buffer;
    for (auto _ : state) {
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())
            || !readResponses(fd, depth, buffer)) {
            state.SkipWithError("connection lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * depth);
    ::close(fd);
}

} // namespace

// Arg: requests in flight (1 = one request per round trip, more = pipelined).
BENCHMARK(requests)->Arg(1)->Arg(8)->UseRealTime();

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    ServerThread server;
    server.start();
    while (g_port == 0)
        QThread::msleep(1);
    if (g_port < 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    server.quit();
    server.wait();
    return 0;
}
