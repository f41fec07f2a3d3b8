// A steady stream of deliveries of one document to a running host, on a thread of its own, for
// the end-to-end tests that copy a database while a host keeps numbering. It keeps the numbers
// answered -1, in the order they came; the host's other answers are not counted.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// The text of an answered document's APPNO element; empty when it has none.
inline std::string AppnoOf(const std::string& document) {
    const size_t open = document.find("APPNO>");
    const size_t close = document.find("</", open);
    return open == std::string::npos || close == std::string::npos
               ? std::string()
               : document.substr(open + 6, close - open - 6);
}

class SteadyDeliveries {
public:
    SteadyDeliveries(const std::string& url, std::string document)
        : m_document(std::move(document)), m_thread([this, url] { Deliver(url); }) {}
    ~SteadyDeliveries() { Stop(); }
    SteadyDeliveries(const SteadyDeliveries&) = delete;
    SteadyDeliveries& operator=(const SteadyDeliveries&) = delete;

    // The numbers answered -1 so far.
    std::vector<std::string> Accepted() const {
        std::lock_guard lock(m_mutex);
        return m_accepted;
    }
    // Returns once `count` deliveries in all have been answered -1.
    void WaitForAccepted(size_t count) const {
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                if (m_accepted.size() >= count) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Ends the stream after the delivery in flight; the numbers stay readable.
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }

private:
    void Deliver(const std::string& url) {
        httplib::Client client(url);
        client.set_read_timeout(30, 0);
        while (!m_stop) {
            auto response = client.Post("/dataread", m_document, "application/xml");
            if (!response || response->get_header_value("CVane-Result") != "-1") continue;
            std::lock_guard lock(m_mutex);
            m_accepted.push_back(AppnoOf(response->body));
        }
    }

    const std::string m_document;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_accepted;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;  // last: it starts once the members it uses are made
};

}  // namespace e2e
