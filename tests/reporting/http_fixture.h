/* http_fixture: a small HTTP/1.1 server on 127.0.0.1 for the tests of the
 * outbound client and the reporters. It listens on a free port, answers one
 * request per connection from a thread of its own, records every request and
 * replies with what the test's handler says (default: 200 "ok"). */
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct http_request {
    std::string method;
    std::string target; /* path and query */
    std::string authorization;
    std::string body;
};

struct http_reply {
    int status = 200;
    std::string body = "ok";
    std::string location; /* sent as "Location:" when not empty */
};

class http_fixture {
public:
    using handler = std::function<http_reply(const http_request &)>;

    /* Starts listening; port() is 0 when that failed. */
    http_fixture();
    ~http_fixture();
    http_fixture(const http_fixture &) = delete;
    http_fixture &operator=(const http_fixture &) = delete;

    int port() const { return port_; }
    /* "http://127.0.0.1:PORT" */
    std::string base() const;
    void set_handler(handler h);
    std::vector<http_request> requests();
    size_t request_count();

private:
    void serve();
    void answer(int fd);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    handler handler_;
    std::vector<http_request> requests_;
    std::thread thread_;
};
