#include "gate/CVaneHttpTransport.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gate/GateDispatcher.h"
#include "gate/GateTestSupport.h"
#include "middleware/CVXML.h"
#include "platform/Failure.h"

namespace {

const std::string kDocument =
    "<?xml version=\"1.0\"?>\n<CVSAPApplication1_0 xmlns='urn:x'><APPNO/><Name>A &amp; B</Name>"
    "</CVSAPApplication1_0>\n";

// A raw exchange on a fresh connection: sends `request`, reads until the server closes the
// connection or a whole response (by its Content-Length) has arrived.
struct RawAnswer {
    std::string text;
    bool closed = false;
    int Status() const { return text.size() >= 12 ? std::stoi(text.substr(9, 3)) : 0; }
};

// Reads one answer from `fd` as RawExchange does; the socket stays open.
RawAnswer ReadAnswer(int fd) {
    RawAnswer answer;
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            answer.closed = n == 0 || errno == ECONNRESET;
            break;
        }
        answer.text.append(buffer, static_cast<size_t>(n));
        const size_t end = answer.text.find("\r\n\r\n");
        const size_t lengthAt = answer.text.find("Content-Length: ");
        if (end != std::string::npos && lengthAt != std::string::npos && lengthAt < end) {
            const size_t length = std::stoul(answer.text.substr(lengthAt + 16));
            if (answer.text.size() >= end + 4 + length) {
                // Complete; see whether the server closes the connection now.
                timeval shortWait{0, 300000};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
                const ssize_t more = ::recv(fd, buffer, sizeof buffer, 0);
                answer.closed = more == 0 || (more < 0 && errno == ECONNRESET);
                break;
            }
        }
    }
    return answer;
}

RawAnswer RawExchange(uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    const RawAnswer answer = ReadAnswer(fd);
    ::close(fd);
    return answer;
}

class TransportTest : public ::testing::Test {
protected:
    void StartTransport(CVaneTransportOptions options = {}) {
        options.address = "127.0.0.1";
        options.port = 0;
        if (options.maxDocumentBytes == (size_t{64} << 20)) options.maxDocumentBytes = 4096;
        m_transport = std::make_unique<CVaneHttpTransport>(options, m_owner);
        m_owner.RunSync([&] {
            m_gate = m_transport->CreateGate();
            m_gate->ProductName("cvbhost");
            m_gate->CompanyName("Building Control Services");
            m_gate->ProgramName("cvbhost");
            m_gate->ProgramVersionMajor(1);
            m_gate->ProgramVersionMinor(2);
            m_gate->ProgramVersionBuild(-3);
            m_gate->Advise(&m_sink);
        });
        m_port = m_transport->Start();
        ASSERT_NE(m_port, 0);
    }

    void TearDown() override {
        if (m_transport) m_transport->Stop();
        m_owner.RunSync([&] { m_gate.reset(); });
    }

    httplib::Client Client(const std::string& token = {}) {
        httplib::Client client("127.0.0.1", m_port);
        client.set_read_timeout(10, 0);
        if (!token.empty()) client.set_bearer_token_auth(token.c_str());
        return client;
    }

    httplib::Result PostDocument(const std::string& query, const std::string& body = kDocument) {
        return Client().Post(("/dataread" + query).c_str(), body, "application/xml");
    }

    TestOwnerThread m_owner;
    TestSink m_sink{m_owner.Id()};
    std::unique_ptr<CVaneHttpTransport> m_transport;
    std::shared_ptr<CVane> m_gate;
    uint16_t m_port = 0;
};

TEST_F(TransportTest, DataReadCarriesDocumentAndResultBothWays) {
    StartTransport();
    m_sink.onDataRead = [](CVXML& doc, int32_t, int32_t& result) {
        doc.SetNodeText(doc.FindNode("APPNO"), "BCUID-7");
        result = -1;
    };
    auto res = PostDocument("");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("CVane-Result"), "-1");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/xml");
    EXPECT_EQ(m_sink.lastRequest, 1);
    EXPECT_EQ(m_sink.lastResultIn, 0);
    EXPECT_EQ(m_sink.lastStatus, CVXML::kLoaded);
    EXPECT_EQ(m_sink.lastType, "CVSAPApplication1_0");
    std::string expected = kDocument;
    expected.replace(expected.find("<APPNO/>"), 8, "<APPNO>BCUID-7</APPNO>");
    EXPECT_EQ(res->body, expected);

    // Given values reach the handler; a result it leaves alone comes back as it went.
    m_sink.onDataRead = nullptr;
    res = PostDocument("?request=2&result=-1");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(m_sink.lastRequest, 2);
    EXPECT_EQ(m_sink.lastResultIn, -1);
    EXPECT_EQ(res->get_header_value("CVane-Result"), "-1");
    EXPECT_EQ(res->body, kDocument);
}

TEST_F(TransportTest, DocumentThatDoesNotLoadReachesHandlerAndComesBackEmpty) {
    StartTransport();
    m_sink.onDataRead = [](CVXML&, int32_t, int32_t& result) { result = 7; };
    for (const std::string& body : {std::string("<unclosed>"), std::string()}) {
        SCOPED_TRACE(body);
        auto res = PostDocument("", body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(m_sink.lastStatus, 0);
        EXPECT_EQ(res->get_header_value("CVane-Result"), "7");
        EXPECT_EQ(res->body, "");
    }
}

// Which query values are bad is the request screening's table (GateRequest_test); here a refused
// one raises no event and a percent-encoded one reaches the handler decoded.
TEST_F(TransportTest, BadQueryValuesAreRefusedWithoutAnEvent) {
    StartTransport();
    auto bad = PostDocument("?request=1&request=2");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(m_sink.dataReads, 0);
    auto res = PostDocument("?request=%2D4");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(m_sink.lastRequest, -4);
}

TEST_F(TransportTest, UnknownPathsAndWrongMethods) {
    StartTransport();
    auto client = Client();
    auto res = client.Get("/nowhere");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    res = client.Get("/dataread");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);
    EXPECT_EQ(res->get_header_value("Allow"), "POST");
    res = client.Post("/identity", "x", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);
    EXPECT_EQ(res->get_header_value("Allow"), "GET");
    EXPECT_EQ(m_sink.dataReads, 0);
}

TEST_F(TransportTest, OversizedBodyGets413AndTheGateKeepsServing) {
    StartTransport();
    // Over the limit but small enough to be read away: the client sees the answer and its
    // connection stays usable.
    auto client = Client();
    client.set_keep_alive(true);
    auto res = client.Post("/dataread", std::string(4097, 'x'), "application/xml");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    res = client.Post("/dataread", kDocument, "application/xml");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(m_sink.dataReads, 1);

    // A huge announced length is answered at once, with nothing read, and the connection closed.
    const auto raw = RawExchange(m_port,
                                 "POST /dataread HTTP/1.1\r\nHost: x\r\n"
                                 "Content-Length: 10000000000\r\n\r\n<doc>");
    EXPECT_EQ(raw.Status(), 413);
    EXPECT_TRUE(raw.closed);
    res = PostDocument("");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(m_sink.dataReads, 2);
}

TEST_F(TransportTest, BodiesWithoutLengthGet411BeforeAnyIsRead) {
    StartTransport();
    const struct {
        const char* name;
        const char* request;
    } cases[] = {
        // The body is left unfinished: a server that tried to read it would never answer.
        {"chunked",
         "POST /dataread HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\n<doc>\r\n"},
        {"chunked with a length",
         "POST /dataread HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
         "Content-Length: 5\r\n\r\n5\r\n<doc>\r\n"},
        {"no length", "POST /dataread HTTP/1.1\r\nHost: x\r\n\r\n<doc>"},
        {"chunked logoff",
         "POST /logoff HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "1\r\nx\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto raw = RawExchange(m_port, c.request);
        EXPECT_EQ(raw.Status(), 411) << raw.text;
        EXPECT_TRUE(raw.closed);
        auto res = PostDocument("");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    }
    EXPECT_EQ(m_sink.logOffs, 0);
    EXPECT_EQ(m_sink.dataReads, 4);
}

TEST_F(TransportTest, TokenIsRequiredWhenSet) {
    CVaneTransportOptions options;
    options.token = "tok-3f9a";
    StartTransport(options);
    const struct {
        const char* name;
        std::string token;
        int status;
    } cases[] = {{"none", "", 401}, {"wrong", "tok-3f9b", 401}, {"right", "tok-3f9a", 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = Client(c.token).Post("/dataread", kDocument, "application/xml");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        if (c.status == 401) {
            EXPECT_EQ(res->get_header_value("WWW-Authenticate"), "Bearer");
            EXPECT_EQ(res->body.find("tok-3f9"), std::string::npos);
        }
        auto identity = Client(c.token).Get("/identity");
        ASSERT_TRUE(identity);
        EXPECT_EQ(identity->status, c.status);
    }
    EXPECT_EQ(m_sink.dataReads, 1);
}

TEST_F(TransportTest, NoLiveGateOrNoSubscriberGets503) {
    StartTransport();
    m_owner.RunSync([&] { m_gate->Advise(nullptr); });
    for (const char* what : {"no subscriber", "gate released"}) {
        SCOPED_TRACE(what);
        auto res = PostDocument("");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 503);
        EXPECT_EQ(res->get_header_value("CVane-Result"), "");
        res = Client().Post("/logoff", "", "text/plain");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 503);
        res = Client().Get("/identity");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 503);
        m_owner.RunSync([&] {
            if (!m_gate) return;
            m_gate->Advise(&m_sink);
            m_gate.reset();
        });
    }
    EXPECT_EQ(m_sink.dataReads, 0);
    EXPECT_EQ(m_sink.logOffs, 0);

    // A new gate is served again.
    std::shared_ptr<CVane> gate;
    m_owner.RunSync([&] {
        gate = m_transport->CreateGate();
        gate->Advise(&m_sink);
    });
    auto res = PostDocument("");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    m_owner.RunSync([&] { gate.reset(); });
}

TEST_F(TransportTest, LogOffRaisesTheEventAndAnswersTheCancelFlag) {
    StartTransport();
    auto res = Client().Post("/logoff", "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "0");
    EXPECT_EQ(m_sink.lastCancelIn, 0);

    // The host releases the gate in its handler; later requests find no gate.
    m_sink.onLogOff = [this](int16_t& cancel) {
        cancel = -1;
        m_gate.reset();
    };
    res = Client().Post("/logoff", "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "-1");
    EXPECT_EQ(m_sink.logOffs, 2);
    res = PostDocument("");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
}

TEST_F(TransportTest, IdentityIsJson) {
    StartTransport();
    auto res = Client().Get("/identity");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    const auto identity = nlohmann::json::parse(res->body);
    EXPECT_EQ(identity, nlohmann::json::parse(R"({
        "CompanyName": "Building Control Services", "ProductName": "cvbhost",
        "ProgramName": "cvbhost", "ProgramVersion": "1.2.-3", "ProgramVersionMajor": 1,
        "ProgramVersionMinor": 2, "ProgramVersionBuild": -3})"));
}

// A handler that keeps the owner thread (a delivery waiting on a stopped database server) holds
// up neither the identity nor the health routes; the identity is the one set last.
TEST_F(TransportTest, IdentityAndOperationsAnswerWhileAHandlerHoldsTheOwnerThread) {
    CVaneTransportOptions options;
    options.operations = [](const std::string& path) -> std::optional<CVaneOperationAnswer> {
        if (path != "/healthz") return std::nullopt;
        return CVaneOperationAnswer{503, "text/plain", "database unavailable\n"};
    };
    StartTransport(options);
    m_owner.RunSync([&] { m_gate->CompanyName("Renamed Services"); });
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};
    m_sink.onDataRead = [&](CVXML&, int32_t, int32_t& result) {
        entered = true;
        released.wait();
        result = -1;
    };
    auto delivery = std::async(std::launch::async, [&] { return PostDocument(""); });
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const struct {
        const char* path;
        int status;
        const char* inBody;
    } cases[] = {
        {"/identity", 200, "\"CompanyName\":\"Renamed Services\""},
        {"/healthz", 503, "database unavailable"},
        {"/nowhere", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto client = Client();
        client.set_read_timeout(2, 0);
        auto res = client.Get(c.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_NE(res->body.find(c.inBody), std::string::npos) << res->body;
    }
    release.set_value();
    auto answered = delivery.get();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->get_header_value("CVane-Result"), "-1");
}

TEST_F(TransportTest, HandlersRunOnTheOwnerThreadOneAtATime) {
    StartTransport();
    m_sink.onDataRead = [](CVXML&, int32_t, int32_t& result) {
        // Gives a second handler every chance to overlap if the transport allowed it.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        result = -1;
    };
    constexpr int kClients = 6;
    constexpr int kEach = 5;
    std::atomic<int> accepted{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            for (int j = 0; j < kEach; ++j) {
                auto res = PostDocument("");
                if (res && res->status == 200 && res->get_header_value("CVane-Result") == "-1") {
                    accepted++;
                }
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(accepted, kClients * kEach);
    EXPECT_EQ(m_sink.dataReads, kClients * kEach);
    EXPECT_EQ(m_sink.wrongThread, 0);
    EXPECT_EQ(m_sink.overlaps, 0);
}

TEST_F(TransportTest, StopOnTheOwnerThreadAnswersWaitingRequests503) {
    StartTransport();
    auto request = std::async(std::launch::async, [&] { return PostDocument(""); });
    // The owner thread is busy in this task while the request's task queues behind it, then
    // stops the transport: the request can never be handled and must not hold Stop() up.
    m_owner.RunSync([&] {
        EXPECT_TRUE(m_owner.WaitForQueued(1));
        m_transport->Stop();
    });
    auto res = request.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    // The task that ran after Stop() raised no event for a request already answered.
    m_owner.RunSync([] {});
    EXPECT_EQ(m_sink.dataReads, 0);
    EXPECT_FALSE(PostDocument(""));  // no longer listening
}

TEST_F(TransportTest, StopFromInsideAHandlerReturnsAndAnswersItsRequest503) {
    StartTransport();
    std::atomic<bool> returned{false};
    m_sink.onDataRead = [&](CVXML&, int32_t, int32_t& result) {
        result = -1;
        // The request waits for this handler, and Stop() for the request's thread.
        m_transport->Stop();
        returned = true;
    };
    auto res = PostDocument("");
    m_owner.RunSync([] {});
    EXPECT_TRUE(returned);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->get_header_value("CVane-Result"), "");
    EXPECT_FALSE(PostDocument(""));  // no longer listening
}

// A stop that comes after the handler has answered (its row stored, the answer's text still
// being made) sends that answer: a 503 would tell the client to deliver again what is stored.
TEST_F(TransportTest, StopAfterTheHandlerHasAnsweredSendsItsAnswer) {
    CVaneTransportOptions options;
    options.maxDocumentBytes = size_t{32} << 20;
    StartTransport(options);
    m_sink.onDataRead = [&](CVXML& doc, int32_t, int32_t& result) {
        doc.SetNodeText(doc.FindNode("APPNO"), "BCUID-7");
        result = -1;
        // The signal to end the host is taken up right after this handler.
        m_owner.Post([&] { m_transport->Stop(); });
    };
    const std::string document = "<CVSAPApplication1_0><APPNO/><t>" +
                                 std::string(size_t{16} << 20, 'x') + "</t></CVSAPApplication1_0>";
    auto res = PostDocument("", document);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("CVane-Result"), "-1");
    EXPECT_EQ(res->body.size(), document.size() + 14);  // the number in APPNO
    EXPECT_EQ(m_sink.dataReads, 1);
}

TEST_F(TransportTest, TasksTheOwnerDropsOrRefusesGet503) {
    StartTransport();
    auto request = std::async(std::launch::async, [&] { return PostDocument(""); });
    m_owner.RunSync([&] {
        EXPECT_TRUE(m_owner.WaitForQueued(1));
        m_owner.DropQueued();
    });
    auto res = request.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);

    m_owner.AcceptTasks(false);
    res = PostDocument("");
    m_owner.AcceptTasks(true);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(m_sink.dataReads, 0);
}

// A handler may hold its answer back until, say, a flush covers it; it goes out when released,
// and a transport that stops meanwhile answers 503 instead.
TEST_F(TransportTest, AHeldAnswerGoesOutWhenReleased) {
    StartTransport();
    CVaneHeldAnswer held;
    m_sink.onDataRead = [&](CVXML&, int32_t, int32_t& result) {
        result = -1;
        held = m_sink.context->HoldAnswer();
        EXPECT_TRUE(held);
        EXPECT_FALSE(m_sink.context->HoldAnswer());  // one hold per handler
    };
    auto request = std::async(std::launch::async, [&] { return PostDocument(""); });
    while (m_sink.dataReads == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(request.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    m_owner.RunSync([&] { held.Release(); });
    auto res = request.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("CVane-Result"), "-1");

    request = std::async(std::launch::async, [&] { return PostDocument(""); });
    while (m_sink.dataReads == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_transport->Stop();
    res = request.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    m_owner.RunSync([&] { held.Release(); });
}

// While the owner thread is busy, deliveries queue behind each other; each handler sees how
// many wait behind it (all of them parsed, so ready too), and a hold released with another result
// sends that result.
TEST_F(TransportTest, AHandlerSeesTheDeliveriesWaitingBehindItAndCanChangeAHeldResult) {
    StartTransport();
    std::vector<size_t> waiting, ready;
    std::vector<CVaneHeldAnswer> held;
    m_sink.onDataRead = [&](CVXML&, int32_t, int32_t& result) {
        result = -1;
        waiting.push_back(m_sink.context->DeliveriesWaiting());
        ready.push_back(m_sink.context->DeliveriesReady());
        held.push_back(m_sink.context->HoldAnswer());
    };
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    m_owner.Post([gate] { gate.wait(); });
    std::vector<std::future<httplib::Result>> requests;
    for (int i = 0; i < 3; ++i) {
        requests.push_back(std::async(std::launch::async, [&] { return PostDocument(""); }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all three handed off
    go.set_value();
    while (m_sink.dataReads < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_owner.RunSync([&] {
        EXPECT_EQ(waiting, (std::vector<size_t>{2, 1, 0}));
        EXPECT_EQ(ready, waiting);
        held[0].Release(1);
        held[1].Release();
        held[2].Release(7);
    });
    std::multiset<std::string> results;
    for (auto& request : requests) {
        auto res = request.get();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        results.insert(res->get_header_value("CVane-Result"));
    }
    EXPECT_EQ(results, (std::multiset<std::string>{"-1", "1", "7"}));
}

// A task queued behind the waiting deliveries runs after the DataRead of each of them, small and
// large alike; a DataRead raised without a transport holds nothing back, counts nothing waiting
// and queues nothing.
TEST_F(TransportTest, ATaskQueuedBehindTheWaitingDeliveriesRunsAfterThem) {
    CVaneTransportOptions options;
    options.maxDocumentBytes = size_t{1} << 20;
    StartTransport(options);
    std::vector<std::string> order;
    bool queued = false;
    m_sink.onDataRead = [&](CVXML& document, int32_t, int32_t&) {
        order.push_back(document.XMLText().size() > 100'000 ? "large" : "small");
        if (order.size() == 1) {
            queued = m_sink.context->AfterWaiting([&] { order.push_back("task"); });
        }
    };
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    m_owner.Post([gate] { gate.wait(); });
    std::vector<std::future<httplib::Result>> requests;
    requests.push_back(std::async(std::launch::async, [&] { return PostDocument(""); }));
    const std::string large = "<a>" + std::string(200'000, 'x') + "</a>";
    requests.push_back(std::async(std::launch::async, [&] { return PostDocument("", large); }));
    requests.push_back(std::async(std::launch::async, [&] { return PostDocument(""); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all three handed off
    go.set_value();
    for (auto& request : requests) {
        auto res = request.get();
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    }
    m_owner.RunSync([] {});
    EXPECT_TRUE(queued);
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order.back(), "task");

    struct Probe : CVaneEvents {
        void DataRead(CVXML&, int32_t, int32_t&, CVaneEventContext& context) override {
            held = static_cast<bool>(context.HoldAnswer());
            waiting = context.DeliveriesWaiting();
            queued = context.AfterWaiting([] {});
            key = context.Delivery().idempotencyKey;
        }
        void LogOff(int16_t&) override {}
        bool held = true;
        size_t waiting = 99;
        bool queued = true;
        std::string key = "unset";
    } probe;
    CVane alone;
    alone.Advise(&probe);
    CVXML document;
    int32_t result = 0;
    EXPECT_TRUE(alone.RaiseDataRead(document, 1, result));
    EXPECT_FALSE(probe.held);
    EXPECT_EQ(probe.waiting, 0u);
    EXPECT_FALSE(probe.queued);
    EXPECT_EQ(probe.key, "");
}

TEST_F(TransportTest, OperationsRoutesAnswerGetsBehindTheToken) {
    CVaneTransportOptions options;
    options.token = "tok-op";
    std::atomic<int> wrongThread{0};
    options.operations = [&](const std::string& path) -> std::optional<CVaneOperationAnswer> {
        // Never the owner thread, which a delivery may keep waiting on the database.
        if (std::this_thread::get_id() == m_owner.Id()) wrongThread++;
        if (path != "/healthz") return std::nullopt;
        return CVaneOperationAnswer{503, "text/plain", "database: no answer\n"};
    };
    StartTransport(options);
    const struct {
        const char* what;
        std::string token;
        const char* path;
        int status;
    } cases[] = {
        {"no token", "", "/healthz", 401},
        {"served", "tok-op", "/healthz", 503},
        {"not served", "tok-op", "/metricz", 404},
        {"a gate route still", "tok-op", "/identity", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = Client(c.token).Get(c.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        if (std::string_view(c.what) == "served") {
            EXPECT_EQ(res->body, "database: no answer\n");
        }
    }
    auto res = Client("tok-op").Post("/healthz", "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(wrongThread, 0);
}

TEST(TransportStart, PortInUseIsAFailureNamingTheAddress) {
    TestOwnerThread owner;
    CVaneTransportOptions options;
    options.port = 0;
    CVaneHttpTransport first(options, owner);
    options.port = first.Start();
    EXPECT_EQ(first.ListenAddress(), "127.0.0.1:" + std::to_string(options.port));
    CVaneHttpTransport second(options, owner);
    try {
        second.Start();
        ADD_FAILURE() << "a second transport bound the same port";
    } catch (const Failure& failure) {
        EXPECT_NE(failure.Description().find("127.0.0.1:" + std::to_string(options.port)),
                  std::string::npos)
            << failure.Description();
    }
    second.Stop();
    first.Stop();
    first.Stop();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// Every answer the transport gives of its own accord is told with its status, once; the answers
// of the handler and of an operations route (even a 503) are not refusals.
TEST_F(TransportTest, EveryRefusalIsToldWithItsStatus) {
    std::mutex mutex;
    std::vector<int> told;
    CVaneTransportOptions options;
    options.token = "tok-r";
    options.maxHeaderBytes = 1024;
    options.operations = [](const std::string& path) -> std::optional<CVaneOperationAnswer> {
        if (path != "/healthz") return std::nullopt;
        return CVaneOperationAnswer{503, "text/plain", "database: no answer\n"};
    };
    options.refused = [&](int status) {
        std::lock_guard lock(mutex);
        told.push_back(status);
    };
    StartTransport(options);
    const std::string auth = "Authorization: Bearer tok-r\r\n";
    const std::string document = kDocument;
    const struct {
        const char* what;
        std::string request;
        int status;
        bool refusal;
    } cases[] = {
        {"no token", "GET /identity HTTP/1.1\r\nHost: x\r\n\r\n", 401, true},
        {"chunked",
         "POST /dataread HTTP/1.1\r\nHost: x\r\n" + auth +
             "Transfer-Encoding: chunked\r\n\r\n5\r\n<doc>\r\n0\r\n\r\n",
         411, true},
        {"too large",
         "POST /dataread HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 5000\r\n\r\n" +
             std::string(5000, 'x'),
         413, true},
        {"bad query",
         "POST /dataread?request=x HTTP/1.1\r\nHost: x\r\n" + auth +
             "Content-Length: 5\r\n\r\n<doc>",
         400, true},
        {"no route", "GET /nothing HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", 404, true},
        {"header too large",
         "GET /identity HTTP/1.1\r\nHost: x\r\n" + auth + "X-Pad: " + std::string(2000, 'p') +
             "\r\n\r\n",
         431, true},
        {"handler's answer",
         "POST /dataread HTTP/1.1\r\nHost: x\r\n" + auth +
             "Content-Length: " + std::to_string(document.size()) + "\r\n\r\n" + document,
         200, false},
        {"operations' 503", "GET /healthz HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", 503, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(mutex);
            told.clear();
        }
        const auto raw = RawExchange(m_port, c.request);
        EXPECT_EQ(raw.Status(), c.status) << raw.text;
        std::lock_guard lock(mutex);
        EXPECT_EQ(told, c.refusal ? std::vector<int>{c.status} : std::vector<int>{});
    }
}

namespace {

// What the gate sent on a connection, and whether it closed it.
struct RawStream {
    std::string text;
    bool closed = false;
};

// Everything the gate sends on the open connection `fd` for `request`, until it closes the
// connection (or `patience` passes, which leaves `closed` false); `fd` stays open.
RawStream ExchangeOn(int fd, const std::string& request,
                     std::chrono::milliseconds patience = std::chrono::seconds(3)) {
    RawStream stream;
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    const auto end = std::chrono::steady_clock::now() + patience;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        timeval timeout{static_cast<time_t>(left / 1000000),
                        static_cast<suseconds_t>(left % 1000000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            stream.closed = n == 0 || errno == ECONNRESET;
            break;
        }
        stream.text.append(buffer, static_cast<size_t>(n));
    }
    return stream;
}

// The same on a fresh connection to `port`.
RawStream SendAndReadToTheEnd(uint16_t port, const std::string& request,
                              std::chrono::milliseconds patience = std::chrono::seconds(3)) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    RawStream stream = ExchangeOn(fd, request, patience);
    ::close(fd);
    return stream;
}

// The statuses of the answers that `text` holds back to back, each framed by its Content-Length;
// `rest` is what follows the last whole answer (nothing, when every byte was framed).
std::vector<int> AnswersIn(std::string text, std::string& rest) {
    std::vector<int> statuses;
    while (text.starts_with("HTTP/1.1 ") && text.size() >= 12) {
        const size_t head = text.find("\r\n\r\n");
        if (head == std::string::npos) break;
        const std::string headText = text.substr(0, head + 2);
        const size_t at = headText.find("\r\nContent-Length: ");
        if (at == std::string::npos ||
            headText.find("\r\nContent-Length: ", at + 1) != std::string::npos)
            break;
        const size_t length = std::stoul(headText.substr(at + 18));
        if (text.size() < head + 4 + length) break;
        statuses.push_back(std::stoi(text.substr(9, 3)));
        text.erase(0, head + 4 + length);
    }
    rest = text;
    return statuses;
}

}  // namespace

// Whatever is wrong with a request, what the gate sends back is whole answers and nothing else:
// the answer of each sound request before it, then one refusal, then the end of the connection.
namespace {

// A request the gate refuses, and the statuses of the answers it gets for it, in order.
struct RefusalCase {
    const char* what;
    std::string request;
    std::vector<int> statuses;
};

const std::string kRefusalAuth = "Authorization: Bearer tok-f\r\n";

std::string PostWithLength(const std::string& length) {
    return "POST /dataread HTTP/1.1\r\nHost: x\r\n" + kRefusalAuth + "Content-Length: " + length +
           "\r\n\r\n<doc>";
}

// The refusals that every way of sending them must meet with one framed answer each, for a gate
// with the token "tok-f" and a header limit of 1024 bytes.
std::vector<RefusalCase> RefusalCases() {
    const std::string identity = "GET /identity HTTP/1.1\r\nHost: x\r\n" + kRefusalAuth + "\r\n";
    return {
        {"a plus sign", PostWithLength("+5"), {400}},
        {"hexadecimal", PostWithLength("0x10"), {400}},
        {"negative", PostWithLength("-1"), {400}},
        {"a list", PostWithLength("5, 5"), {400}},
        {"a blank after the digits", PostWithLength("5 "), {400}},
        {"thirty digits", PostWithLength(std::string(30, '9')), {413}},
        {"behind a sound request", identity + PostWithLength("+5"), {200, 400}},
        {"a bare CR in a value",
         "GET /identity HTTP/1.1\r\nHost: x\r\n" + kRefusalAuth + "X-A: a\rb\r\n\r\n",
         {400}},
        {"a header over the limit",
         "GET /identity HTTP/1.1\r\nHost: x\r\n" + kRefusalAuth +
             "X-Pad: " + std::string(2000, 'p') + "\r\n\r\n",
         {431}},
        {"two lengths",
         "POST /dataread HTTP/1.1\r\nHost: x\r\n" + kRefusalAuth +
             "Content-Length: 5\r\nContent-Length: 5\r\n\r\n<doc>",
         {400}},
        {"no token", "GET /identity HTTP/1.1\r\nHost: x\r\n\r\n", {401}},
    };
}

}  // namespace

TEST_F(TransportTest, EveryRefusalIsOneWellFramedAnswer) {
    using namespace std::string_literals;
    CVaneTransportOptions options;
    options.token = "tok-f";
    options.maxHeaderBytes = 1024;
    StartTransport(options);
    const std::string auth = "Authorization: Bearer tok-f\r\n";
    std::vector<RefusalCase> cases = RefusalCases();
    cases.insert(
        cases.end(),
        {
            {"empty", PostWithLength(""), {400}},
            {"a tab after the digits", PostWithLength("5\t"), {400}},
            {"a token cut short by a NUL",
             "GET /identity HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok-f\0junk\r\n\r\n"s,
             {400}},
            {"a request line over the limit",
             "GET /identity?" + std::string(2000, 'q') + " HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n",
             {414}},
            {"a request line over the library's room",
             "GET /" + std::string(70000, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n",
             {414}},
            {"chunked",
             "POST /dataread HTTP/1.1\r\nHost: x\r\n" + auth +
                 "Transfer-Encoding: chunked\r\n\r\n5\r\n<doc>\r\n0\r\n\r\n",
             {411}},
            {"an HTTP version it does not speak",
             "GET /identity HTTP/2.0\r\nHost: x\r\n\r\n",
             {505}},
        });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RawStream stream = SendAndReadToTheEnd(m_port, c.request);
        std::string rest;
        EXPECT_EQ(AnswersIn(stream.text, rest), c.statuses) << stream.text.substr(0, 600);
        EXPECT_EQ(rest, "");
        EXPECT_TRUE(stream.closed);
    }
    EXPECT_EQ(m_sink.dataReads, 0);
}

namespace {

// A self-signed certificate and its key (PEM), made here for one test.
struct TestCertificate {
    std::string certificate;
    std::string key;
};

TestCertificate MakeTestCertificate() {
    TestCertificate made;
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_privkey_init(&key);
    gnutls_x509_crt_init(&crt);
    const time_t now = ::time(nullptr);
    const unsigned char serial = 1;
    gnutls_datum_t text{};
    if (gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) == 0 &&
        gnutls_x509_crt_set_version(crt, 3) == 0 &&
        gnutls_x509_crt_set_serial(crt, &serial, sizeof serial) == 0 &&
        gnutls_x509_crt_set_activation_time(crt, now - 60) == 0 &&
        gnutls_x509_crt_set_expiration_time(crt, now + 86400) == 0 &&
        gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "localhost", 9) == 0 &&
        gnutls_x509_crt_set_key(crt, key) == 0 &&
        gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0) == 0) {
        if (gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &text) == 0) {
            made.certificate.assign(reinterpret_cast<const char*>(text.data), text.size);
            gnutls_free(text.data);
        }
        if (gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &text) == 0) {
            made.key.assign(reinterpret_cast<const char*>(text.data), text.size);
            gnutls_free(text.data);
        }
    }
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    return made;
}

// Gives `options` a certificate and key made for the test; false when none could be made.
bool UseTestCertificate(CVaneTransportOptions& options) {
    const TestCertificate made = MakeTestCertificate();
    options.tlsCertificate = made.certificate;
    options.tlsKey = made.key;
    return !made.certificate.empty() && !made.key.empty();
}

// One client connection, plain or TLS (which trusts any certificate: the test made it), written
// to in the pieces the test chooses, each its own TCP segment (and TLS record), and read to its
// end.
class Wire {
public:
    Wire(uint16_t port, bool tls) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        int yes = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        timeval timeout{5, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (!tls) return;
        gnutls_certificate_allocate_credentials(&m_credentials);
        gnutls_init(&m_session, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL);
        gnutls_set_default_priority(m_session);
        gnutls_credentials_set(m_session, GNUTLS_CRD_CERTIFICATE, m_credentials);
        gnutls_transport_set_int(m_session, m_fd);
        int handshake = 0;
        do {
            handshake = gnutls_handshake(m_session);
        } while (handshake < 0 && !gnutls_error_is_fatal(handshake));
        EXPECT_EQ(handshake, 0) << gnutls_strerror(handshake);
    }
    ~Wire() {
        if (m_session) gnutls_deinit(m_session);
        if (m_credentials) gnutls_certificate_free_credentials(m_credentials);
        ::close(m_fd);
    }
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    // Sends `bytes` in pieces of `piece` bytes, `pause` apart.
    void Send(std::string_view bytes, size_t piece, std::chrono::milliseconds pause = {}) {
        for (size_t at = 0; at < bytes.size(); at += piece) {
            if (at > 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
            std::string_view next = bytes.substr(at, piece);
            while (!next.empty()) {
                // A TLS record holds at most 16 KiB.
                const ssize_t sent = m_session
                                         ? gnutls_record_send(m_session, next.data(), next.size())
                                         : ::send(m_fd, next.data(), next.size(), MSG_NOSIGNAL);
                // The gate may close the connection before the rest has gone.
                if (sent <= 0) return;
                next.remove_prefix(static_cast<size_t>(sent));
            }
        }
    }

    // No more to send (TLS: its closing alert first).
    void HalfClose() {
        if (m_session) gnutls_bye(m_session, GNUTLS_SHUT_WR);
        ::shutdown(m_fd, SHUT_WR);
    }

    // Everything the gate sends until it closes the connection; `closed` stays false when the
    // gate is silent for `patience`.
    // A slow reader pauses for `pause` after each `piece` bytes (a TLS record may bring less).
    RawStream ReadToTheEnd(std::chrono::milliseconds patience = std::chrono::seconds(3),
                           size_t piece = 4096, std::chrono::milliseconds pause = {}) {
        RawStream stream;
        timeval timeout{static_cast<time_t>(patience.count() / 1000),
                        static_cast<suseconds_t>(patience.count() % 1000 * 1000)};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::vector<char> buffer(piece);
        size_t sincePause = 0;
        for (;;) {
            const ssize_t n = m_session
                                  ? gnutls_record_recv(m_session, buffer.data(), buffer.size())
                                  : ::recv(m_fd, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                stream.text.append(buffer.data(), static_cast<size_t>(n));
                sincePause += static_cast<size_t>(n);
                if (pause.count() > 0 && sincePause >= piece) {
                    std::this_thread::sleep_for(pause);
                    sincePause = 0;
                }
                continue;
            }
            if (!m_session) {
                stream.closed = n == 0 || errno == ECONNRESET;
            } else {
                // The end of the stream, with or without the closing alert, or a reset.
                stream.closed = n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION ||
                                (n == GNUTLS_E_PULL_ERROR && errno == ECONNRESET);
            }
            break;
        }
        return stream;
    }

private:
    int m_fd = -1;
    gnutls_certificate_credentials_t m_credentials = nullptr;
    gnutls_session_t m_session = nullptr;
};

// The framing of every refusal, on plain HTTP and over TLS (the parameter), whatever pieces the
// head comes in: the whole request at once, a byte at a time, or pieces with pauses between them,
// so that the gate reads the head in several goes.
class FramingTest : public TransportTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        CVaneTransportOptions options;
        options.token = "tok-f";
        options.maxHeaderBytes = 1024;
        if (GetParam()) {
            ASSERT_TRUE(UseTestCertificate(options));
        }
        StartTransport(options);
    }
};

TEST_P(FramingTest, EveryRefusalIsOneWellFramedAnswerHoweverTheHeadIsSplit) {
    using namespace std::string_literals;
    const std::string identity = "GET /identity HTTP/1.1\r\nHost: x\r\n" + kRefusalAuth + "\r\n";
    std::vector<RefusalCase> cases = RefusalCases();
    cases.insert(
        cases.end(),
        {
            {"behind two sound requests",
             identity + identity + PostWithLength("0x10"),
             {200, 200, 400}},
            {"a NUL in a value",
             "GET /identity HTTP/1.1\r\nHost: x\r\n" + kRefusalAuth + "X-A: a\0b\r\n\r\n"s,
             {400}},
            {"one word for a request line", "HELLO\r\n\r\n", {400}},
            {"a blank before the method", " GET /identity HTTP/1.1\r\nHost: x\r\n\r\n", {400}},
            {"tabs for blanks", "GET\t/identity\tHTTP/1.1\r\nHost: x\r\n\r\n", {400}},
            {"bytes that are no text", "\x80\x81\x82\r\n\r\n", {400}},
            {"no HTTP behind a sound request", identity + "HELLO\r\n\r\n", {200, 400}},
        });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Pieces of 7 bytes, 3 ms apart, for a long head about 40 pieces.
        const size_t pieces = std::max<size_t>(7, c.request.size() / 40);
        for (const size_t piece : {c.request.size(), size_t{1}, pieces}) {
            SCOPED_TRACE(piece);
            Wire wire(m_port, GetParam());
            wire.Send(c.request, piece,
                      piece == pieces ? std::chrono::milliseconds(3) : std::chrono::milliseconds());
            const RawStream stream = wire.ReadToTheEnd();
            std::string rest;
            EXPECT_EQ(AnswersIn(stream.text, rest), c.statuses) << stream.text.substr(0, 600);
            EXPECT_EQ(rest, "");
            EXPECT_TRUE(stream.closed);
        }
    }
    EXPECT_EQ(m_sink.dataReads, 0);
}

// A body cut short by the client's half close is answered 400 at once, not at the body's
// deadline, over TLS too.
TEST_P(FramingTest, ABodyCutShortByAHalfCloseGets400AtOnce) {
    Wire wire(m_port, GetParam());
    wire.Send(
        "POST /dataread HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok-f\r\n"
        "Content-Length: 1000\r\n\r\n<doc>",
        7, std::chrono::milliseconds(2));
    wire.HalfClose();
    const RawStream stream = wire.ReadToTheEnd(std::chrono::seconds(3));
    std::string rest;
    EXPECT_EQ(AnswersIn(stream.text, rest), std::vector<int>{400}) << stream.text;
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(stream.closed);
    EXPECT_EQ(m_sink.dataReads, 0);
}

// Sound requests split every way are answered, pipelined and in order, over one connection.
TEST_P(FramingTest, SoundRequestsInPiecesAreAnsweredInOrder) {
    m_sink.onDataRead = [](CVXML&, int32_t, int32_t& result) { result = -1; };
    const std::string auth = "Authorization: Bearer tok-f\r\n";
    const std::string post = "POST /dataread HTTP/1.1\r\nHost: x\r\n" + auth +
                             "Content-Length: " + std::to_string(kDocument.size()) + "\r\n\r\n" +
                             kDocument;
    const std::string identity = "GET /identity HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";
    const std::string last =
        "GET /identity HTTP/1.1\r\nHost: x\r\n" + auth + "Connection: close\r\n\r\n";
    for (const size_t piece : {size_t{1}, size_t{13}, size_t{100000}}) {
        SCOPED_TRACE(piece);
        Wire wire(m_port, GetParam());
        wire.Send(post + identity + post + last, piece);
        const RawStream stream = wire.ReadToTheEnd();
        std::string rest;
        EXPECT_EQ(AnswersIn(stream.text, rest), (std::vector<int>{200, 200, 200, 200}));
        EXPECT_EQ(rest, "");
        EXPECT_TRUE(stream.closed);
    }
    EXPECT_EQ(m_sink.dataReads, 6);
}

// A refusal closes the connection while the client is still sending and a slow reader has not
// yet taken the answers before it: every one of them, and the refusal, still arrive whole (a
// socket closed on unread bytes would be reset, which throws away what it has not sent yet).
TEST_P(FramingTest, TheLastAnswersReachASlowReaderThatKeepsSending) {
    const std::string identity =
        "GET /identity HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok-f\r\n\r\n";
    constexpr int kAnswers = 2000;
    std::string requests;
    for (int i = 0; i < kAnswers; ++i) requests += identity;
    requests += "POST /dataread HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\n<doc>";
    Wire wire(m_port, GetParam());
    wire.Send(requests, requests.size());
    // More comes after the refused head, which the gate never reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wire.Send(std::string(1000, 'x'), 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const RawStream stream =
        wire.ReadToTheEnd(std::chrono::seconds(5), 4096, std::chrono::milliseconds(2));
    std::string rest;
    const std::vector<int> statuses = AnswersIn(stream.text, rest);
    std::vector<int> expected(kAnswers, 200);
    expected.push_back(400);
    EXPECT_EQ(statuses.size(), expected.size());
    EXPECT_EQ(statuses, expected);
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(stream.closed);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, FramingTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Tls") : std::string("Plain");
                         });

// A well-formed document of about `bytes` bytes, of the shape the gate is sent.
std::string DocumentOf(size_t bytes) {
    std::string text = "<?xml version=\"1.0\"?>\n<CVSAPApplication1_0 xmlns='urn:x'><APPNO/>";
    const std::string item = "<Item kind='wall'>Brick &amp; block, 12 m&#178;</Item>";
    while (text.size() + item.size() + 30 < bytes) text += item;
    text += "</CVSAPApplication1_0>";
    text.append(bytes > text.size() ? bytes - text.size() : 0, '\n');
    return text;
}

int ConnectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Documents on both sides of the size up to which the transport thread parses a document itself
// come back whole, and their handler sees them loaded.
TEST_F(TransportTest, DocumentsAroundTheInlineParseSizeComeBackWhole) {
    CVaneTransportOptions options;
    options.maxDocumentBytes = size_t{1} << 20;
    StartTransport(options);
    m_sink.onDataRead = [](CVXML&, int32_t, int32_t& result) { result = -1; };
    for (const size_t size : {size_t{64} << 10, (size_t{64} << 10) + 1, size_t{300} << 10}) {
        SCOPED_TRACE(size);
        const std::string document = DocumentOf(size);
        ASSERT_EQ(document.size(), size);
        auto res = PostDocument("", document);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("CVane-Result"), "-1");
        EXPECT_EQ(m_sink.lastStatus, CVXML::kLoaded);
        EXPECT_EQ(res->body.size(), document.size());
        EXPECT_EQ(res->body, document);
    }
}

// A large document is parsed, and its answer's text made, off both the event loop and the owner
// thread: while it is parsed, another request is read and answered before the document's event
// runs, and once its handler has returned, the owner thread answers another request before the
// document's answer begins.
TEST_F(TransportTest, ALargeDocumentIsParsedAndWrittenOffTheLoopAndTheOwnerThread) {
    CVaneTransportOptions options;
    options.maxDocumentBytes = size_t{48} << 20;
    StartTransport(options);
    using SteadyClock = std::chrono::steady_clock;
    std::atomic<SteadyClock::rep> handled{0};
    m_sink.onDataRead = [&](CVXML&, int32_t, int32_t& result) {
        result = -1;
        handled = SteadyClock::now().time_since_epoch().count();
    };
    const std::string document = DocumentOf(size_t{40} << 20);
    const std::string head =
        "POST /dataread HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(document.size()) +
        "\r\n\r\n";
    std::atomic<bool> sent{false};
    std::atomic<SteadyClock::rep> firstByte{0};
    std::string answer;
    std::thread big([&] {
        const int fd = ConnectTo(m_port);
        ASSERT_GE(fd, 0);
        timeval timeout{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(head.size()));
        size_t at = 0;
        while (at < document.size()) {
            const ssize_t n = ::send(fd, document.data() + at, document.size() - at, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            at += static_cast<size_t>(n);
        }
        sent = true;
        char buffer[1 << 16];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            if (answer.empty()) firstByte = SteadyClock::now().time_since_epoch().count();
            answer.append(buffer, static_cast<size_t>(n));
            if (answer.size() >= document.size()) {
                const size_t end = answer.find("\r\n\r\n");
                if (end != std::string::npos && answer.size() - end - 4 >= document.size()) break;
            }
        }
        ::close(fd);
    });
    while (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // What is still in the socket's buffers is read within a few milliseconds; the parse of
    // 40 MB takes far longer.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto res = Client().Get("/identity");
    const auto identityWhileParsing = SteadyClock::now().time_since_epoch().count();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    while (m_sink.dataReads == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    res = Client().Get("/identity");
    const auto identityWhileWriting = SteadyClock::now().time_since_epoch().count();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    big.join();
    EXPECT_LT(identityWhileParsing, handled.load());
    EXPECT_LT(identityWhileWriting, firstByte.load());
    EXPECT_NE(answer.find("CVane-Result: -1"), std::string::npos);
    ASSERT_GE(answer.size(), document.size());
    EXPECT_EQ(answer.substr(answer.size() - document.size()), document);
}

// The transport thread's awake wait for answers (GateDispatcher::AwaitAnswers): an answer given
// while it waits is seen without the wake fd, and one given as the wait ends is never lost, it
// is either seen by the wait or signalled on the fd. Answers are given at times spread around
// the end of the wait, so that both sides of the race are met.
TEST(GateDispatcherTest, AnAnswerDuringTheAwakeWaitIsNeverLost) {
    TestOwnerThread owner;
    auto dispatcher = std::make_shared<cvb::gate::GateDispatcher>(owner);
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(fd, 0);
    dispatcher->WakeOn(fd);
    int seenAwake = 0, signalled = 0;
    for (int i = 0; i < 400; ++i) {
        auto call = std::make_shared<cvb::gate::Call>();
        std::thread answer([&, i] {
            std::this_thread::sleep_for(std::chrono::microseconds(20 * (i % 20)));
            dispatcher->Deliver(call, cvb::gate::Refusal(200));
        });
        const bool awake = dispatcher->AwaitAnswers(std::chrono::microseconds(200));
        answer.join();
        uint64_t count = 0;
        const bool fdSet = ::read(fd, &count, sizeof count) == sizeof count;
        if (awake) ++seenAwake;
        if (fdSet) ++signalled;
        ASSERT_TRUE(awake || fdSet)
            << "round " << i << ": the answer was neither seen nor signalled";
        ASSERT_EQ(dispatcher->TakeDone().size(), 1u) << "round " << i;
    }
    dispatcher->Close();
    ::close(fd);
    // Both ways were taken; a machine too loaded for one of them says nothing against the rule.
    if (seenAwake == 0 || signalled == 0)
        GTEST_SKIP() << seenAwake << " seen awake, " << signalled << " signalled";
}

namespace {

// CPU time of the whole test process so far.
std::chrono::microseconds ProcessCpu() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto micros = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

}  // namespace

// Out of file descriptors, the transport cannot take the connections waiting in its backlog: it
// must not spin on a listener that stays readable, and once descriptors are free again the
// waiting clients are served.
TEST_F(TransportTest, OutOfDescriptorsTheTransportWaitsWithoutSpinningAndThenServes) {
    StartTransport();
    std::vector<int> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_GE(clients.back(), 0);
    }
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // No descriptor is free from here on: the lowest free one is the new limit.
    const int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : clients)
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto before = ProcessCpu();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto spent = ProcessCpu() - before;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    // A spinning loop takes the whole half second.
    EXPECT_LT(spent.count(), 150'000) << "microseconds of CPU while out of descriptors";

    const std::string request = "GET /identity HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    for (int fd : clients) {
        const std::string answer = ExchangeOn(fd, request, std::chrono::seconds(5)).text;
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer;
        ::close(fd);
    }
}

// Each connection holds three descriptors (the client's socket and the pair), a lingering one a
// fourth: a gate of 300 connections does not fit the usual soft limit of 1024, which the
// transport raises as far as the hard limit lets it, so that every connection it admits is served.
TEST_F(TransportTest, EveryAdmittedConnectionIsServedUnderTheUsualSoftLimitOfDescriptors) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 4096) GTEST_SKIP() << "the hard limit of open files is below 4096";
    rlimit usual = saved;
    usual.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
    CVaneTransportOptions options;
    options.maxConnections = 300;
    options.maxConnectionsPerAddress = 0;
    StartTransport(options);
    const std::string request = "GET /identity HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<int> clients;
    int served = 0;
    for (int i = 0; i < 300; ++i) {
        const int fd = ConnectTo(m_port);
        if (fd < 0) break;
        clients.push_back(fd);
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n >= 12 && std::string(buffer, 12) == "HTTP/1.1 200") ++served;
    }
    for (int fd : clients) ::close(fd);
    m_transport->Stop();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(served, 300);
}

// A connection whose answer the client is still reading is not stale, though the library has
// written all of it and the connection waits for its next request: a full gate that makes room
// for newcomers must not cut it and lose the end of the answer.
TEST_F(TransportTest, AFullGateDoesNotCutAnAnswerThatIsStillBeingRead) {
    CVaneTransportOptions options;
    options.maxDocumentBytes = size_t{16} << 20;
    options.maxConnections = 1;
    options.maxConnectionsPerAddress = 0;
    StartTransport(options);
    m_sink.onDataRead = [](CVXML&, int32_t, int32_t& result) { result = -1; };
    // Far more than the kernel's buffers, the pair's and the transport's hold between them.
    const std::string document = DocumentOf(size_t{12} << 20);
    const std::string head =
        "POST /dataread HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(document.size()) +
        "\r\n\r\n";
    const int fd = ConnectTo(m_port);
    ASSERT_GE(fd, 0);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::string request = head + document;
    for (size_t at = 0; at < request.size();) {
        const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        at += static_cast<size_t>(n);
    }
    std::atomic<bool> reading{true};
    std::thread newcomers([&] {
        while (reading) {
            const int other = ConnectTo(m_port);
            if (other >= 0) ::close(other);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // A slow reader: 16 KiB every 2 ms.
    std::string answer;
    char buffer[1 << 14];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
        const size_t end = answer.find("\r\n\r\n");
        if (end != std::string::npos && answer.size() - end - 4 >= document.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reading = false;
    newcomers.join();
    ::close(fd);
    EXPECT_NE(answer.find("CVane-Result: -1"), std::string::npos) << answer.substr(0, 200);
    ASSERT_GE(answer.size(), document.size()) << "the answer was cut after " << answer.size();
    EXPECT_TRUE(answer.substr(answer.size() - document.size()) == document);
}

// A TLS handshake is held to the header's deadline from the accept, whether the client sends
// nothing or trickles a ClientHello that never ends.
TEST_F(TransportTest, ATlsHandshakeThatNeverEndsIsCutAtTheHeadersDeadline) {
    CVaneTransportOptions options;
    ASSERT_TRUE(UseTestCertificate(options));
    options.headerTimeout = std::chrono::milliseconds(300);
    StartTransport(options);
    // The start of a handshake record that announces far more than is ever sent.
    const std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    for (const bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "trickled" : "silent");
        const int fd = ConnectTo(m_port);
        ASSERT_GE(fd, 0);
        const auto start = std::chrono::steady_clock::now();
        bool closed = false;
        for (size_t at = 0;
             !closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(3);) {
            if (trickle) {
                if (::send(fd, hello.data() + at % hello.size(), 1, MSG_NOSIGNAL) < 0)
                    closed = true;
                ++at;
            }
            pollfd ready{fd, POLLIN, 0};
            if (!closed && ::poll(&ready, 1, 100) > 0) {
                char byte;
                closed = ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
            }
        }
        const auto took = std::chrono::steady_clock::now() - start;
        ::close(fd);
        EXPECT_TRUE(closed);
        EXPECT_LT(took, std::chrono::milliseconds(1500));
    }
}

// A plain HTTP request to a gate that speaks HTTPS only gets its plain 400 however late its first
// byte comes after the connection: the gate must not start the handshake before it has seen one.
TEST_F(TransportTest, APlainRequestToAnHttpsGateIsAnsweredWhenItsFirstByteComesLate) {
    CVaneTransportOptions options;
    ASSERT_TRUE(UseTestCertificate(options));
    StartTransport(options);
    for (const int delayMs : {0, 100}) {
        SCOPED_TRACE(delayMs);
        const int fd = ConnectTo(m_port);
        ASSERT_GE(fd, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        const std::string answer =
            ExchangeOn(fd, "GET /identity HTTP/1.1\r\nHost: x\r\n\r\n", std::chrono::seconds(5))
                .text;
        ::close(fd);
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400") << answer;
    }
}

// An honest client at exactly its address's limit, each connection sending one request that
// closes it and reconnecting as soon as its answer has come, while the handler answers all at once
// (as a group commit does): the old connections are done when their answers have gone out, so the
// newcomers are never closed unanswered for them. Connections still waiting for their answers
// do count: one more is refused.
TEST_F(TransportTest, AnAddressAtItsLimitThatReconnectsAfterEachAnswerIsNeverRefused) {
    constexpr int kClients = 8;
    constexpr int kRounds = 60;
    CVaneTransportOptions options;
    options.maxConnectionsPerAddress = kClients;
    StartTransport(options);
    std::vector<CVaneHeldAnswer> held;  // owner thread only
    bool releasing = true;              // owner thread only
    std::atomic<bool> done{false};
    m_sink.onDataRead = [&](CVXML&, int32_t, int32_t& result) {
        result = -1;
        held.push_back(m_sink.context->HoldAnswer());
        if (releasing && held.size() == kClients) held.clear();
    };
    // A round some of whose requests failed never fills; what it holds goes out a little later.
    std::thread stragglers([&] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            m_owner.RunSync([&] { held.clear(); });
        }
    });
    std::atomic<int> answered{0};
    std::atomic<int> unanswered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                auto client = Client();  // no keep-alive: each request closes its connection
                const auto res = client.Post("/dataread", kDocument, "application/xml");
                if (res && res->status == 200 && res->get_header_value("CVane-Result") == "-1")
                    ++answered;
                else
                    ++unanswered;
            }
        });
    }
    for (auto& client : clients) client.join();
    done = true;
    stragglers.join();
    EXPECT_EQ(unanswered, 0) << answered << " answered";
    EXPECT_EQ(answered, kClients * kRounds);

    m_owner.RunSync([&] { releasing = false; });
    const std::string request = "POST /dataread HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                std::to_string(kDocument.size()) + "\r\n\r\n" + kDocument;
    const int before = m_sink.dataReads;
    std::vector<int> waiting;
    for (int i = 0; i < kClients; ++i) {
        waiting.push_back(ConnectTo(m_port));
        ASSERT_GE(waiting.back(), 0);
        ASSERT_EQ(::send(waiting.back(), request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    }
    for (int spins = 0; m_sink.dataReads < before + kClients && spins < 10'000; ++spins)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(m_sink.dataReads, before + kClients);
    const int extra = ConnectTo(m_port);
    ASSERT_GE(extra, 0);
    timeval timeout{5, 0};
    ::setsockopt(extra, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::send(extra, request.data(), request.size(), MSG_NOSIGNAL);  // may find it closed already
    char byte = 0;
    const ssize_t got = ::recv(extra, &byte, 1, 0);
    EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << got << " " << errno;
    ::close(extra);
    m_owner.RunSync([&] { held.clear(); });
    for (const int fd : waiting) {
        const RawAnswer answer = ReadAnswer(fd);
        EXPECT_EQ(answer.Status(), 200) << answer.text;
        ::close(fd);
    }
}
