/*
 * Keeps a process-wide table of windows and notification icons behind Shell_NotifyIconA. An icon
 * added there names its window and callback message; delivering a code to the icons sends that
 * message to each one's registered procedure. One mutex guards the table, and it is released
 * before a window procedure or the backend runs, so either may call back into these functions.
 */
#include "platform/notify/NotifyIcon.h"

#include <cstring>
#include <map>
#include <mutex>

#include "platform/AnsiCodePage.h"

namespace cvb::notify {
namespace {

struct Shell {
    // Guards all the other members; it is not recursive, so no function here calls another that
    // locks while holding it.
    std::mutex mutex;
    std::map<HWND, WindowProc> windows;
    HWND nextWindow = 1;
    std::vector<NOTIFYICONDATAA> icons;
    NotifyBackend* backend = nullptr;
};

Shell& TheShell() {
    static Shell shell;
    return shell;
}

// The icon of `record` in `icons`, found as the shell finds it: by hWnd and uID.
std::vector<NOTIFYICONDATAA>::iterator Find(std::vector<NOTIFYICONDATAA>& icons,
                                            const NOTIFYICONDATAA& record) {
    for (auto it = icons.begin(); it != icons.end(); ++it)
        if (it->hWnd == record.hWnd && it->uID == record.uID) return it;
    return icons.end();
}

}  // namespace

HWND RegisterWindow(WindowProc proc) {
    Shell& shell = TheShell();
    std::lock_guard lock(shell.mutex);
    HWND handle = shell.nextWindow++;
    // Zero is skipped when the counter wraps, so it is never given out as a handle.
    if (shell.nextWindow == 0) shell.nextWindow = 1;
    shell.windows[handle] = std::move(proc);
    return handle;
}

void UnregisterWindow(HWND hWnd) {
    Shell& shell = TheShell();
    std::lock_guard lock(shell.mutex);
    shell.windows.erase(hWnd);
}

bool SendMessageTo(HWND hWnd, uint32_t message, int32_t lParam) {
    WindowProc proc;
    {
        Shell& shell = TheShell();
        std::lock_guard lock(shell.mutex);
        auto it = shell.windows.find(hWnd);
        if (it == shell.windows.end()) return false;
        proc = it->second;  // a copy: the window may unregister itself while it runs
    }
    proc(message, lParam);
    return true;
}

std::vector<NOTIFYICONDATAA> AddedIcons() {
    Shell& shell = TheShell();
    std::lock_guard lock(shell.mutex);
    return shell.icons;
}

size_t DeliverToIcons(int32_t code) {
    size_t delivered = 0;
    // Walks a copy of the table, so a procedure may add or delete icons meanwhile. An icon whose
    // window is not registered is not counted.
    for (const NOTIFYICONDATAA& icon : AddedIcons())
        if (SendMessageTo(icon.hWnd, icon.uCallbackMessage, code)) ++delivered;
    return delivered;
}

std::string TipText(const NOTIFYICONDATAA& record) {
    // The length is bounded by the array, since a tip that fills it has no terminating zero.
    return FromAnsi(std::string_view(record.szTip, strnlen(record.szTip, sizeof record.szTip)));
}

// The backend is not owned. A call under way keeps the pointer it fetched, so the previous backend
// must outlive such calls.
NotifyBackend* SetBackend(NotifyBackend* backend) {
    Shell& shell = TheShell();
    std::lock_guard lock(shell.mutex);
    NotifyBackend* previous = shell.backend;
    shell.backend = backend;
    return previous;
}

NotifyBackend* Backend() {
    Shell& shell = TheShell();
    std::lock_guard lock(shell.mutex);
    return shell.backend;
}

}  // namespace cvb::notify

BOOL Shell_NotifyIconA(uint32_t dwMessage, const NOTIFYICONDATAA* lpData) {
    using namespace cvb::notify;
    if (!lpData || lpData->cbSize != sizeof(NOTIFYICONDATAA)) return 0;
    if (dwMessage != NIM_ADD && dwMessage != NIM_DELETE) return 0;
    Shell& shell = TheShell();
    NotifyBackend* backend;
    {
        std::lock_guard lock(shell.mutex);
        const bool present = Find(shell.icons, *lpData) != shell.icons.end();
        // Adding needs the icon absent and deleting needs it present: a second NIM_ADD of the same
        // hWnd and uID compares true with true and returns 0.
        if ((dwMessage == NIM_ADD) == present) return 0;
        backend = shell.backend;
    }
    // The backend runs unlocked (it may show a tray icon, which can run Qt code); a failure it
    // throws leaves the table as it was.
    if (backend) {
        if (dwMessage == NIM_ADD)
            backend->Add(*lpData);
        else
            backend->Delete(*lpData);
    }
    std::lock_guard lock(shell.mutex);
    // Searched again because another thread may have changed the table while it was unlocked,
    // which also makes an earlier iterator unusable.
    auto it = Find(shell.icons, *lpData);
    if (dwMessage == NIM_ADD) {
        if (it != shell.icons.end()) return 0;
        shell.icons.push_back(*lpData);
    } else {
        if (it == shell.icons.end()) return 0;
        shell.icons.erase(it);
    }
    return 1;
}
