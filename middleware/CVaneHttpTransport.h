// CVaneHttpTransport: the gate's HTTP/1.1 transport, which turns requests into gate events.
//
//   POST /dataread?request=N&result=R   body: the document   -> DataRead; 200, header
//        CVane-Result: the result left by the handler, body: the document as the handler left it
//   POST /logoff                                              -> LogOff; 200, body: the cancel flag
//   GET  /identity                                            -> 200, the seven identity values
//   (JSON)
//
// Requests are read and documents parsed on the transport's own threads; each event is then
// handed to the owner thread (CVaneOwnerThread) and the request waits for its handler, so
// handlers run one at a time on that thread. With a token set, every request must carry
// "Authorization: Bearer <token>" (401 otherwise). A body over the size limit gets 413 before it
// is buffered; a chunked body or a POST /dataread without Content-Length 411; a bad query value
// 400; no live gate or no subscriber, or a transport that is stopping, 503.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CVane.h"

// Runs tasks on the thread that owns the gates, one at a time, in the order posted.
class CVaneOwnerThread {
public:
    virtual ~CVaneOwnerThread() = default;
    // Queues `task`; returns false (dropping it) when the thread no longer takes tasks. A task
    // that is dropped unrun is destroyed, which the transport notices.
    virtual bool Post(std::function<void()> task) = 0;
};

struct CVaneTransportOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 8740;  // 0 takes a free port
    size_t maxDocumentBytes = size_t{64} << 20;
    std::string token;  // empty: no authorisation asked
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

    // Stops serving: waiting requests are answered 503, the threads are joined. Idempotent.
    // Called from inside an event handler, it answers that handler's own request 503 too, since
    // the request cannot wait for a handler that waits for it.
    void Stop();

    // "address:port" once started.
    std::string ListenAddress() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
