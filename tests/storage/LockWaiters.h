// Whether a writer waits for the embedded database's lock, seen from outside: the kernel's table
// of file locks (/proc/locks) lists a waiting request with "->" before it. SqliteWriterLock.h
// queues writers with locks on the database's side file, so a writer that waits its turn shows
// there as a waiter for that file; one that spins in SQLite's busy loop never does.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "storage/SqliteWriterLock.h"

// True when /proc/locks shows a lock request that waits for the side file of `database`.
inline bool SomeoneWaitsFor(const std::filesystem::path& database) {
    struct stat status {};
    if (stat(SqliteWriterLock::SideFile(database).c_str(), &status) != 0) return false;
    const std::string inode = ":" + std::to_string(status.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line))
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos)
            return true;
    return false;
}

// Polls `condition` until it holds or 10 s have passed; what it last returned.
inline bool Eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
