/* fuzz_scgi: the SCGI request reader of the HTTP library: netstring length,
 * header pairs, CONTENT_LENGTH and body, as the web server's socket delivers
 * them (the whole input, then the end of the client's side). The library's
 * own source is compiled in so the harness reaches its connection handler
 * without a listening socket. */
#include "platform/lib/http.cpp"

#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

static void answer(const gchar *, const gchar *, const gchar *, GHashTable *, GOutputStream *output, gpointer)
{
    static const char reply[] = "Content-Type: text/plain\r\n\r\nok";
    g_output_stream_write_all(output, reply, sizeof reply - 1, nullptr, nullptr, nullptr);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 60000) /* the socket buffer holds the whole request */
        return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        abort();
    int buf = 256 * 1024;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    if (size && write(fds[0], data, size) != (ssize_t)size)
        abort();
    shutdown(fds[0], SHUT_WR);
    ov_http_handler h = {};
    h.fn = answer;
    serve(&h, fds[1]);
    close(fds[1]);
    close(fds[0]);
    return 0;
}
