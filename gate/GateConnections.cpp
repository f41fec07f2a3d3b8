/*
 * Keeps an entry for each connection with its phase, two time stamps and its flags, beside a total
 * and per-address counts of those admitted. Admit makes the entry and raises the counts, Enter
 * moves it between phases, Expired cuts by deadline and Leave erases it. A cut only sets a flag,
 * so refused connections need their Leave too. The counts go down in Release alone.
 */
#include "gate/GateConnections.h"

namespace cvb::gate {

GateConnections::Admission GateConnections::Admit(uint64_t id, std::string address,
                                                  std::optional<uint64_t>& evicted,
                                                  const HeadWaiting& headWaiting) {
    evicted.reset();
    Entry& entry = m_entries[id];
    entry.since = entry.lastHead = m_clock();
    if (m_limits.maxConnectionsPerAddress > 0 && !address.empty()) {
        // Tested before the total, so a newcomer whose address is full never costs another
        // connection its place. Its entry stays, cut and not admitted, so it has no deadline and
        // Leave takes nothing off the counts.
        if (AddressFull(address)) {
            entry.cut = true;
            return Admission::AddressFull;
        }
    } else {
        address.clear();
    }
    if (m_admitted >= m_limits.maxConnections) {
        // The newcomer's own entry is already in the table; MakeRoom passes over it because
        // admitted is still false.
        evicted = MakeRoom(headWaiting);
        if (!evicted) {
            entry.cut = true;
            return Admission::GateFull;
        }
    }
    if (!address.empty()) ++m_perAddress[address];
    entry.address = std::move(address);
    entry.admitted = true;
    ++m_admitted;
    return Admission::Admitted;
}

bool GateConnections::AddressFull(const std::string& address) const {
    if (m_limits.maxConnectionsPerAddress == 0 || address.empty()) return false;
    const auto counted = m_perAddress.find(address);
    return counted != m_perAddress.end() && counted->second >= m_limits.maxConnectionsPerAddress;
}

void GateConnections::Leave(uint64_t id) {
    const auto it = m_entries.find(id);
    if (it == m_entries.end()) return;
    Release(it->second);
    m_entries.erase(it);
}

// The id must be in the table, or at() throws. lastHead is left alone, so turning Idle does not
// make a connection look fresh to MakeRoom.
void GateConnections::Enter(uint64_t id, ConnectionPhase phase) {
    Entry& entry = m_entries.at(id);
    entry.phase = phase;
    entry.since = m_clock();
}

void GateConnections::HeadComplete(uint64_t id) {
    Enter(id, ConnectionPhase::Body);
    Entry& entry = m_entries.at(id);
    entry.lastHead = entry.since;
}

ConnectionPhase GateConnections::Phase(uint64_t id) const {
    return m_entries.at(id).phase;
}

void GateConnections::Cut(uint64_t id) {
    m_entries.at(id).cut = true;
}

bool GateConnections::IsCut(uint64_t id) const {
    return m_entries.at(id).cut;
}

std::optional<GateConnections::TimePoint> GateConnections::Deadline(const Entry& entry) const {
    if (entry.cut) return std::nullopt;
    switch (entry.phase) {
        case ConnectionPhase::Header:
            return entry.since + m_limits.headerTimeout;
        case ConnectionPhase::Body:
        case ConnectionPhase::Sending:
            return entry.since + m_limits.bodyTimeout;
        case ConnectionPhase::Idle:
            return entry.since + m_limits.idleTimeout;
        case ConnectionPhase::Waiting:
            break;
    }
    return std::nullopt;
}

std::vector<uint64_t> GateConnections::Expired(std::optional<TimePoint>& next) {
    const TimePoint now = m_clock();
    std::vector<uint64_t> expired;
    next.reset();
    for (auto& [id, entry] : m_entries) {
        const auto deadline = Deadline(entry);
        if (!deadline) continue;
        // A deadline equal to now has passed: with the default 10 s, a Header entered at 5 s is
        // cut at 15 s. Once cut it has no deadline, so later calls do not return it again.
        if (*deadline <= now) {
            entry.cut = true;
            expired.push_back(id);
        } else if (!next || *deadline < *next) {
            next = deadline;
        }
    }
    return expired;
}

bool GateConnections::Answering() const {
    for (const auto& [id, entry] : m_entries) {
        if (entry.phase == ConnectionPhase::Waiting || entry.phase == ConnectionPhase::Sending)
            return true;
    }
    return false;
}

void GateConnections::Release(Entry& entry) {
    // Makes a second call do nothing: MakeRoom has already released what it evicts, and the later
    // Leave must not lower the counts again.
    if (!entry.admitted) return;
    entry.admitted = false;
    --m_admitted;
    if (!entry.address.empty()) {
        const auto it = m_perAddress.find(entry.address);
        if (it != m_perAddress.end() && --it->second == 0) m_perAddress.erase(it);
        entry.address.clear();
    }
}

// The stalest connection waiting for a request head (its first, or idle between requests) is cut
// and its place freed at once; it leaves the table when the transport has closed it.
std::optional<uint64_t> GateConnections::MakeRoom(const HeadWaiting& headWaiting) {
    std::optional<uint64_t> stalest;
    const Entry* found = nullptr;
    for (const auto& [id, entry] : m_entries) {
        if (!entry.admitted || entry.cut ||
            (entry.phase != ConnectionPhase::Header && entry.phase != ConnectionPhase::Idle))
            continue;
        if (headWaiting && headWaiting(id)) continue;
        // Age goes by lastHead, not since: a last head at 10 s loses to one at 40 s, even if that
        // connection turned Idle later.
        if (!found || entry.lastHead < found->lastHead) {
            found = &entry;
            stalest = id;
        }
    }
    if (!stalest) return std::nullopt;
    Entry& entry = m_entries.at(*stalest);
    entry.cut = true;
    Release(entry);
    return stalest;
}

}  // namespace cvb::gate
