// What the load drivers share: a keep-alive HTTP/1.1 client that needs nothing of a server but
// the gate's wire contract (so it drives the host, the floor and the peer alike), rounds of
// deliveries over several such connections, and the pairing of a reference's rounds with the
// host's into per-round ratios. Header-only; benchmarks only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace loadbench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Takes the samples by value, so sorting leaves the caller's vector in its own order. With an even
// count it averages the middle two: {10, 1, 4, 2} gives (2 + 4) / 2 = 3. No samples give 0.
inline double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The value below which `fraction` of the samples lie (nearest rank).
inline double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Adding just under 1 before truncating rounds a fractional rank up and leaves a whole one as
    // it is: 0.95 of 10 samples is 9.5, so rank 10; 0.5 of 10 is 5, so rank 5.
    size_t rank = static_cast<size_t>(fraction * static_cast<double>(values.size()) + 0.999999);
    // A fraction of 0 would give rank 0, and `rank - 1` would then wrap around; the clamp keeps
    // the index inside the vector at both ends.
    rank = std::clamp<size_t>(rank, 1, values.size());
    return values[rank - 1];
}

// ---------------------------------------------------------------------------------------------
// A keep-alive HTTP/1.1 client connection: just what the gate's wire contract needs.

struct Answer {
    // Speaks of the transport only: a complete 503, or a result other than -1, is still ok here.
    // RunHosts decides what counts as accepted.
    bool ok = false;  // a complete HTTP answer arrived
    int status = 0;
    std::string result;  // CVane-Result
    size_t bodyBytes = 0;
};

// HTTP header names compare without regard to case. The casts to unsigned char matter because
// std::tolower is undefined for negative values other than EOF.
inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Owns one socket, with -1 meaning closed, and the bytes received on it but not yet consumed.
// Those bytes carry over from one read step to the next, so each step must take exactly its own
// part of the answer. Copying is deleted because two owners would close the same descriptor.
class Connection {
public:
    explicit Connection(int port) : m_port(port) {}
    ~Connection() { Close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Does nothing when already open, so Post can call it each time: the first call may come
    // early, to keep connecting out of the measured time, and a connection closed after a failure
    // comes back with the next Post.
    bool Open() {
        if (m_fd >= 0) return true;
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) return false;
        int one = 1;
        // Without this, Nagle's algorithm could hold back the short last segment of a request
        // until earlier data is acknowledged, and that wait would show up as latency.
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A single read or write that makes no progress for 300 seconds fails, which Fill and
        // WriteAll report as false; a hung server thus ends as a failed delivery and not as a
        // stuck benchmark.
        timeval timeout{300, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(m_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            Close();
            return false;
        }
        // Close leaves the buffer alone, so bytes left from an earlier connection are dropped
        // here; otherwise they would be parsed as the start of the next answer.
        m_buffer.clear();
        return true;
    }

    void Close() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

    // Sends one request and reads its whole answer before returning, so there is never more than
    // one request outstanding. After a failure the position in the stream is unknown, so the
    // socket is closed; the request is not sent again.
    Answer Post(const std::string& target, const std::string& body) {
        Answer answer;
        if (!Open()) return answer;
        std::string head = "POST " + target +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/xml\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
        // Gathering head and body into one writev avoids copying a large document behind its
        // header. The const_cast only satisfies iovec's type: writev reads from the memory and
        // does not change it.
        iovec parts[2] = {{head.data(), head.size()},
                          {const_cast<char*>(body.data()), body.size()}};
        if (!WriteAll(parts)) {
            Close();
            return answer;
        }
        if (!ReadAnswer(answer)) {
            Close();
            answer.ok = false;
        }
        return answer;
    }

private:
    // Sends both parts, going on after partial writes, and uses up the caller's iovec array as it
    // does so. Example: a head of 120 and a body of 1000 with 500 bytes written leaves 380 after
    // the head is dropped, so the body resumes at offset 380 with 620 to go.
    bool WriteAll(iovec (&parts)[2]) {
        iovec* part = parts;
        int count = 2;
        while (count > 0) {
            ssize_t n = writev(m_fd, part, count);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            size_t left = static_cast<size_t>(n);
            // The comparison includes equality so that a finished part is dropped, and an empty
            // body with it; otherwise the loop would call writev with nothing to send.
            while (count > 0 && left >= part->iov_len) {
                left -= part->iov_len;
                ++part;
                --count;
            }
            if (count > 0) {
                part->iov_base = static_cast<char*>(part->iov_base) + left;
                part->iov_len -= left;
            }
        }
        return true;
    }

    // Appends what the socket has to m_buffer; false at the end of the connection or an error.
    bool Fill() {
        char chunk[65536];
        for (;;) {
            ssize_t n = read(m_fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            m_buffer.append(chunk, static_cast<size_t>(n));
            return true;
        }
    }

    // Takes `bytes` bytes of body from the buffer and the socket, keeping none of them.
    bool Skip(size_t bytes) {
        // Discards what is buffered before reading more, so a large body does not pile up in
        // memory: 100000 bytes wanted with 30000 buffered leaves 70000 to read. Bytes beyond the
        // body stay in the buffer for the next step.
        while (m_buffer.size() < bytes) {
            bytes -= m_buffer.size();
            m_buffer.clear();
            if (!Fill()) return false;
        }
        m_buffer.erase(0, bytes);
        return true;
    }

    // Takes one line without its CRLF, reading more as needed. An empty line is a success, and
    // that is how the end of the chunked trailers is recognised.
    bool Line(std::string& line) {
        size_t end;
        while ((end = m_buffer.find("\r\n")) == std::string::npos)
            if (!Fill()) return false;
        line.assign(m_buffer, 0, end);
        m_buffer.erase(0, end + 2);
        return true;
    }

    // Reads the head up to its blank line, takes from it the status and the few headers that
    // matter, then consumes the body by whichever framing the head announced. The body must be
    // used up to its last byte, or the next answer on this connection would begin in the middle of
    // it.
    bool ReadAnswer(Answer& answer) {
        size_t end;
        while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos)
            if (!Fill()) return false;
        // The head keeps the CRLF of its last line while the blank line is dropped. Each header
        // line therefore ends in CRLF, and the searches for one in the loop below find it.
        std::string head = m_buffer.substr(0, end + 2);
        m_buffer.erase(0, end + 4);
        size_t lineEnd = head.find("\r\n");
        std::string statusLine = head.substr(0, lineEnd);
        size_t space = statusLine.find(' ');
        if (space == std::string::npos) return false;
        // atoi stops at the first character that is not a digit, so "HTTP/1.1 503 Service
        // Unavailable" yields 503.
        answer.status = std::atoi(statusLine.c_str() + space + 1);
        // -1 stands for no Content-Length; 0 is a real length and means an empty body, not one
        // that runs to the end of the connection.
        long long length = -1;
        bool chunked = false, close = false;
        for (size_t at = lineEnd + 2; at < head.size();) {
            size_t next = head.find("\r\n", at);
            std::string_view line(head.data() + at, next - at);
            at = next + 2;
            size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view name = line.substr(0, colon);
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            if (EqualsIgnoringCase(name, "Content-Length"))
                length = std::atoll(std::string(value).c_str());
            else if (EqualsIgnoringCase(name, "CVane-Result"))
                answer.result = value;
            else if (EqualsIgnoringCase(name, "Transfer-Encoding"))
                chunked = EqualsIgnoringCase(value, "chunked");
            else if (EqualsIgnoringCase(name, "Connection"))
                close = EqualsIgnoringCase(value, "close");
        }
        // Tested before the length because chunked coding overrides Content-Length when an answer
        // carries both.
        if (chunked) {
            for (;;) {
                std::string line;
                if (!Line(line)) return false;
                // Chunk sizes are hexadecimal, and parsing stops at a ';', so an extension is
                // ignored: "1a;x=y" is 26 bytes.
                size_t size = std::strtoull(line.c_str(), nullptr, 16);
                if (size == 0) {
                    // The last chunk may be followed by trailer lines; they are read up to the
                    // empty line so that the next answer starts clean.
                    while (Line(line) && !line.empty()) {
                    }
                    break;
                }
                // The 2 extra bytes are the CRLF that closes each chunk's data; they are skipped
                // but not counted in bodyBytes.
                if (!Skip(size + 2)) return false;
                answer.bodyBytes += size;
            }
        } else if (length >= 0) {
            if (!Skip(static_cast<size_t>(length))) return false;
            answer.bodyBytes = static_cast<size_t>(length);
        } else {
            // No length: the body runs to the end of the connection.
            while (Fill()) {
            }
            answer.bodyBytes = m_buffer.size();
            m_buffer.clear();
            close = true;
        }
        answer.ok = true;
        // Closed only now that the body is in, so an answer with "Connection: close" still counts
        // as complete; the next Post reconnects.
        if (close) Close();
        return true;
    }

    int m_port;
    int m_fd = -1;
    std::string m_buffer;
};

// ---------------------------------------------------------------------------------------------
// Rounds

struct Round {
    // Wall time from the common release until the last connection is done, so Rate includes the
    // tail in which only the slowest are still working.
    double seconds = 0;
    size_t accepted = 0;                  // answers of -1
    size_t failed = 0;                    // any other answer, or none
    std::map<std::string, size_t> kinds;  // of the failed: "no answer", "HTTP 503", "result 1"
    std::vector<double> latency;          // seconds, of the -1 answers only
    double slowestFirst = 0;              // the longest any connection waited for its first answer
    double Rate() const { return seconds > 0 ? static_cast<double>(accepted) / seconds : 0; }
};

// `connections` connections to each port, each delivering `each` documents one after the other.
// The connections are opened before the clock starts and released together.
inline Round RunHosts(const std::vector<int>& ports, int connections, int each,
                      const std::string& document) {
    // Each thread writes to its own Client alone, so the results need no lock; they are read only
    // after the threads are joined.
    struct Client {
        std::unique_ptr<Connection> connection;
        std::vector<double> latency;
        size_t failed = 0;
        double first = 0;
        std::map<std::string, size_t> kinds;
    };
    // Filled completely before the first thread starts: the threads hold references to the
    // elements, which a growing vector would move.
    std::vector<Client> clients;
    for (int port : ports)
        for (int i = 0; i < connections; ++i) {
            clients.push_back({std::make_unique<Connection>(port), {}, 0, 0, {}});
            clients.back().latency.reserve(static_cast<size_t>(each));
            // The result may be ignored: Post tries again, and if that fails too the delivery is
            // counted under "no answer".
            clients.back().connection->Open();
        }
    std::mutex mutex;
    std::condition_variable go;
    bool started = false;
    Clock::time_point begin;
    std::vector<std::thread> threads;
    for (Client& client : clients)
        threads.emplace_back([&] {
            {
                std::unique_lock lock(mutex);
                // The predicate lets a thread that gets here after the notification go straight on
                // instead of waiting for a signal that has already passed.
                go.wait(lock, [&] { return started; });
            }
            for (int i = 0; i < each; ++i) {
                auto sent = Clock::now();
                Answer answer = client.connection->Post("/dataread", document);
                auto now = Clock::now();
                // Counted from the common release and not from this thread's own send, so it
                // includes the time the thread took to get going. A failed first delivery counts
                // as well.
                if (i == 0) client.first = Seconds(now - begin);
                if (answer.ok && answer.status == 200 && answer.result == "-1")
                    client.latency.push_back(Seconds(now - sent));
                else {
                    ++client.failed;
                    // The first reason that applies names the failure: no complete answer, then a
                    // status other than 200, then the result header, whose text is empty if the
                    // header did not come.
                    ++client.kinds[!answer.ok             ? std::string("no answer")
                                   : answer.status != 200 ? "HTTP " + std::to_string(answer.status)
                                                          : "result " + answer.result];
                }
            }
        });
    {
        std::lock_guard lock(mutex);
        // Set under the lock and before `started`, so a released thread sees the final value.
        begin = Clock::now();
        started = true;
    }
    go.notify_all();
    for (auto& thread : threads) thread.join();
    Round round;
    round.seconds = Seconds(Clock::now() - begin);
    for (Client& client : clients) {
        round.accepted += client.latency.size();
        round.failed += client.failed;
        for (const auto& [kind, n] : client.kinds) round.kinds[kind] += n;
        round.latency.insert(round.latency.end(), client.latency.begin(), client.latency.end());
        round.slowestFirst = std::max(round.slowestFirst, client.first);
    }
    return round;
}

// One reference's rounds against the host's, paired round by round.
struct Series {
    // Entry i here and in both rate vectors belongs to the same pair of rounds; the latencies are
    // pooled over the rounds and keep no such link.
    std::vector<double> ratios;  // host rate / reference rate, per round
    std::vector<double> host;    // pooled latencies
    std::vector<double> limit;   // pooled latencies of the reference
    std::vector<double> hostRates, limitRates;
    size_t failed = 0;  // the host's
    std::map<std::string, size_t> kinds;
    size_t referenceFailed = 0;
    double slowestFirst = 0;
};

// Gives the count followed by its kinds in the map's sorted order, for example "3 (HTTP 503: 2, no
// answer: 1)", or the bare number when there are no kinds.
inline std::string Failures(size_t failed, const std::map<std::string, size_t>& kinds) {
    std::string text = std::to_string(failed);
    std::string sep = " (";
    for (const auto& [kind, n] : kinds) {
        text += sep + kind + ": " + std::to_string(n);
        sep = ", ";
    }
    return kinds.empty() ? text : text + ")";
}

// Call once per pair, the reference's round first. A host at 850 a second against a reference at
// 1000 adds the ratio 0.85; a reference that accepted nothing adds 0 instead of dividing by zero.
inline void Collect(Series& series, const Round& limit, const Round& host) {
    series.limitRates.push_back(limit.Rate());
    series.hostRates.push_back(host.Rate());
    series.ratios.push_back(limit.Rate() > 0 ? host.Rate() / limit.Rate() : 0);
    series.host.insert(series.host.end(), host.latency.begin(), host.latency.end());
    series.limit.insert(series.limit.end(), limit.latency.begin(), limit.latency.end());
    series.failed += host.failed;
    series.referenceFailed += limit.failed;
    for (const auto& [kind, n] : host.kinds) series.kinds[kind] += n;
    series.slowestFirst = std::max(series.slowestFirst, host.slowestFirst);
}

// ---------------------------------------------------------------------------------------------
// Documents

inline std::string ReadText(const std::filesystem::path& file) {
    // A file that cannot be opened reads as empty text; Document then finds no anchor and returns
    // an empty text too, which callers can test for.
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The sample application, its works grown by a schedule of items to `bytes` bytes: the shape the
// middleware delivers (a namespaced root, attributes, entity and character references, nested
// records, mixed text), at the size of a real submission.
inline std::string Document(size_t bytes) {
    std::string sample =
        ReadText(std::filesystem::path(CVB_SOURCE_DIR) / "samples" / "application.xml");
    const std::string anchor = "</sap:Works>";
    size_t at = sample.find(anchor);
    if (at == std::string::npos) return {};
    static const char* const kTitles[] = {
        "Steel beam over new opening, 203x133 UB &amp; engineering brick padstones",
        "Cavity wall, 100 mm full-fill insulation, U-value 0.28 W/m&#178;K",
        "Warm flat roof, 120 mm PIR between and 25 mm under joists",
        "Foul drainage: new inspection chamber &amp; 100 mm uPVC connection",
        "Garage conversion: infill wall on existing footing, new window",
        "Smoke alarms, mains powered with battery back-up, interlinked",
    };
    static const char* const kNotes[] = {
        "Calculations by Brook &amp; Tanner, ref. BT/2024/017; bearing 150 mm at each end.",
        "Existing trench fill foundation exposed for inspection before the infill is built.",
        "Vapour control layer on the warm side, laps taped; roof falls 1:40 to the outlet.",
        "Soakaway at least 5 m from the house, sized by percolation test (Vp 32 s/mm).",
        "Glazing 10% of floor area or more; trickle vents 8000 mm&#178; equivalent area.",
    };
    std::string schedule = "  <sap:Schedule count=\"many\">\n";
    const std::string tail = "  </sap:Schedule>\n  " + sample.substr(at);
    std::string head = sample.substr(0, at);
    // The size is checked before each item, so the result reaches `bytes` and passes it by less
    // than one item. If the sample alone is already that large, the schedule stays empty.
    for (size_t i = 0; head.size() + schedule.size() + tail.size() < bytes; ++i) {
        // The content depends only on i, so the same size yields the same document. Cycles of 6
        // titles and 5 notes repeat as a pair after 30 items; i = 20 gives ref 21, kind structural
        // and quantity 4.0.
        schedule += "    <sap:Item ref=\"" + std::to_string(i + 1) + "\" kind='" +
                    (i % 3 ? "structural" : "thermal") + "'>\n      <sap:Title>" + kTitles[i % 6] +
                    "</sap:Title>\n      <sap:Notes>" + kNotes[i % 5] +
                    "</sap:Notes>\n      <sap:Quantity unit=\"m\">" + std::to_string(i % 17 + 1) +
                    "." + std::to_string(i % 10) + "</sap:Quantity>\n    </sap:Item>\n";
    }
    return head + schedule + tail;
}

// A server process the drivers measure: the host, the floor or the peer.
struct Host {
    // StopHost must run before a started Host is destroyed, even when StartServer returned false
    // after launching the process: the drain thread is running by then, and destroying a joinable
    // std::thread ends the program.
    pid_t pid = -1;
    int port = 0;
    double startSeconds = 0;
    std::thread drain;  // reads the status lines, so the host never blocks on a full pipe
};

// Starts `argv` with the data and settings folders under `home` and waits for its line
// "... listening on ADDRESS:PORT": the host, the floor and the peer all print one.
// `environment` adds variables to the child's.
inline bool StartServer(const std::filesystem::path& home, const std::vector<std::string>& argv,
                        Host& host,
                        const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 makes as its
    // standard output does not inherit the flag and stays open.
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    auto begin = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        // Applied after the settings above, so a caller can override them.
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if execvp failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent; the pipe then closes, and the parent sees the end of the output without
        // a port.
        _exit(127);
    }
    // The parent must give up its write end, or the read below would never see the end of the pipe
    // if the child dies before printing a line.
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while (text.find('\n') == std::string::npos && (n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    host.startSeconds = Seconds(Clock::now() - begin);
    host.pid = pid;
    size_t at = text.find("listening on ");
    if (at != std::string::npos) {
        size_t colon = text.find(':', at + 13);
        if (colon != std::string::npos) host.port = std::atoi(text.c_str() + colon + 1);
    }
    int fd = out[0];
    // The descriptor is captured by value because `out` is gone once this function returns; from
    // here on the thread owns it and closes it.
    host.drain = std::thread([fd] {
        char sink[4096];
        while (read(fd, sink, sizeof sink) > 0) {
        }
        close(fd);
    });
    if (host.port <= 0) {
        std::fprintf(stderr, "%s did not start: %s\n", argv[0].c_str(), text.c_str());
        return false;
    }
    return true;
}

// The order matters: the drain thread ends only when the pipe's write end closes, so the process
// is stopped and reaped before the join. Resetting pid makes a second call do nothing.
inline void StopHost(Host& host) {
    if (host.pid <= 0) return;
    kill(host.pid, SIGTERM);
    int status;
    waitpid(host.pid, &status, 0);
    host.pid = -1;
    if (host.drain.joinable()) host.drain.join();
}

}  // namespace loadbench
