// CVaneHttpTransport: the gate's HTTP/1.1 transport, which turns requests into gate events.
//
//   POST /dataread?request=N&result=R   body: the document   -> DataRead; 200, header
//        CVane-Result: the result left by the handler, body: the document as the handler left it
//   POST /logoff                                              -> LogOff; 200, body: the cancel flag
//   GET  /identity                                            -> 200, the seven identity values
//   (JSON)
//   GET  <other path>                                         -> the `operations` routes, if any
//
// The server is libmicrohttpd, driven by one transport thread in an event loop (epoll): no thread
// is held by a waiting, slow or idle client. The transport owns every byte before the library
// does: it accepts each connection itself, terminates TLS itself (GnuTLS, with a certificate and
// key: HTTPS only, a plain HTTP request answered 400 in plain HTTP before it is read), runs every
// byte the client sends through RequestStreamScreen and hands the library only what the screen has
// passed, over a socket pair per connection (MHD_add_connection), relaying both ways in the same
// loop. A head reaches the library whole or not at all, whatever pieces it came in. The table of
// connections (GateConnections) holds each connection's deadline for the phase it is in (the whole
// header, and over TLS the handshake, the whole body, the idle time between requests, the answer
// being read), closes a connection past maxConnectionsPerAddress from one address as soon as it is
// accepted, and in a gate holding maxConnections makes room for a new one by closing the connection
// that has gone longest without a complete request head (never one whose request is being read,
// handled or answered, nor one whose complete head has come); when there is none, the new one is
// closed at once. The header of a request may hold at most maxHeaderBytes (431 past it, 414 for a
// request line longer than that, before the token is looked at). Pipelined requests are answered in
// order.
//
// Every answer is framed by one plan (PlanAnswer in GateRequest.h), and every refusal is one
// well-framed answer, on plain HTTP and over TLS alike. Heads the library would frame wrongly (a
// Content-Length that is not plain digits gets its answer's head twice), read short (a NUL or a
// bare CR in a header value) or close on without a word (a request line that opens with no
// method and blank) never reach it: the transport writes their refusal (400, or 413 for a length
// past 64 bits) itself, after the answers of the requests before them, and closes the
// connection. A connection that ends after its last answer is shut for writing first and read
// until the client ends (at most 2 s), since closing it on unread bytes would reset it and could
// throw the answer away. A client that does not speak TLS to an HTTPS gate is closed without an
// answer. Each connection holds three file descriptors (the client's socket and the pair), four
// while lingering: Start() raises the process's soft limit of open files, as far as the hard
// limit lets it, to 4 * maxConnections + 256. When an accept still fails for want of
// descriptors, the listener rests for 100 ms and the backlog waits there.
//
// Threads. The transport thread reads requests and writes answers. A document of up to 64 KiB
// is parsed there and its text taken back out on the owner thread after the handler, which
// saves two hand-offs between threads for what costs well under a millisecond; a larger one is
// parsed, and its text taken out, by a second thread of the transport, so it costs neither the
// owner thread nor the transport thread any time. GET /identity and the operations routes
// are answered on a side thread of the transport (the identity as the owner thread last set
// it), so they answer while a handler keeps the owner thread waiting. Every other event is
// handed to the owner thread (CVaneOwnerThread) in one place, the hand-off (GateDispatcher): the
// request's connection is suspended, the event runs on the owner thread, one at a time (a
// document once it is parsed), and its answer goes back to the transport thread, which resumes the
// connection and answers. A DataRead handler gets its delivery's CVaneEventContext, through which
// it may hold its answer back and release it later (e.g. once a flush covers it), see how many
// deliveries wait behind it and queue a task behind them.
//
// With a token set, every request must carry "Authorization: Bearer <token>" (401 otherwise).
// A body over the size limit gets 413 before it is buffered; a chunked body or a POST /dataread
// without Content-Length 411; a bad query value, or a body that ends (the client half-closed)
// before its Content-Length, 400 at once; no live gate or no subscriber, or a transport that is
// stopping, 503. A request's Idempotency-Key (1 to 255 printable ASCII characters, else 400)
// reaches the handler with the digest of the body (CVaneEventContext::Delivery), which may answer
// 422.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "middleware/CVane.h"

// Runs tasks on the thread that owns the gates, one at a time, in the order posted.
class CVaneOwnerThread {
public:
    virtual ~CVaneOwnerThread() = default;
    // Queues `task`; returns false (dropping it) when the thread no longer takes tasks. A task
    // that is dropped unrun is destroyed, which the transport notices (its request gets 503).
    virtual bool Post(std::function<void()> task) = 0;
};

// The answer of an operations route.
struct CVaneOperationAnswer {
    int status = 200;
    std::string contentType = "text/plain";
    std::string body;
};

struct CVaneTransportOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 8740;  // 0 takes a free port
    size_t maxDocumentBytes = size_t{64} << 20;
    std::string token;  // empty: no authorisation asked
    // Both set (PEM texts): the gate speaks HTTPS only, through the transport's own GnuTLS.
    std::string tlsCertificate;
    std::string tlsKey;
    // The digest of every delivered document is made; without it, only of those with a key.
    bool digestDocuments = false;

    // What no client may exceed.
    size_t maxHeaderBytes = size_t{64} << 10;         // request line and headers; 431 past it
    std::chrono::milliseconds headerTimeout{10'000};  // from the first byte of a request
    std::chrono::milliseconds bodyTimeout{60'000};    // the whole body; also the answer's write
    std::chrono::milliseconds idleTimeout{30'000};    // between requests on one connection
    unsigned maxConnections = 256;                    // in all; a full gate makes room
    unsigned maxConnectionsPerAddress = 32;           // from one client address; 0: no limit

    // Extra GET routes behind the same token (health, metrics): called on the transport's side
    // thread (never the owner thread, which may be waiting on the database), one at a time,
    // with the request's path for a GET that no gate route takes; nullopt answers 404.
    std::function<std::optional<CVaneOperationAnswer>(const std::string& path)> operations;

    // Told of every request the transport refuses itself (401, 411, 413, 431, 400, 503, ...),
    // with the HTTP status, on the transport thread; must not block. Answers of the handler or
    // of an operations route are not refusals.
    std::function<void(int status)> refused;
};

class CVaneHttpTransport {
public:
    CVaneHttpTransport(CVaneTransportOptions options, CVaneOwnerThread& owner);
    ~CVaneHttpTransport();  // Stop()
    CVaneHttpTransport(const CVaneHttpTransport&) = delete;
    CVaneHttpTransport& operator=(const CVaneHttpTransport&) = delete;

    // Owner thread: a new gate served by this transport, which becomes the current gate. The
    // transport holds it weakly: once its last owner lets go, requests get 503.
    std::shared_ptr<CVane> CreateGate();

    // Binds the address and starts serving on the transport's own threads. Returns the bound
    // port. Throws Failure when the address cannot be bound.
    uint16_t Start();

    // Stops serving: requests waiting for their handler are answered 503 (a handler that runs
    // later raises no event for them), answers already given are sent out for a moment, every
    // connection is closed and the threads are joined; it does not wait for any client.
    // Idempotent. Called from inside an event handler, it answers that handler's request 503 too.
    void Stop();

    // "address:port" once started.
    std::string ListenAddress() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
