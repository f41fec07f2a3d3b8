// The notification-area stand-in: which Shell_NotifyIconA calls the shell accepts, how a
// notification finds the window that owns an icon, the tip's decoding, and the test backend's
// restart and fault injection.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/Failure.h"
#include "platform/RecordingNotifyBackend.h"
#include "platform/notify/NotifyIcon.h"

namespace {

using cvb::notify::RecordingNotifyBackend;

// Value-initialising the record zeroes szTip, and strncpy copies at most one byte less than the
// field, so the tip ends in a NUL however long `tip` is. A test that needs another callback
// message changes the record afterwards.
NOTIFYICONDATAA Record(HWND hWnd, uint32_t uID, const char* tip = "tip") {
    NOTIFYICONDATAA record{};
    record.cbSize = sizeof record;
    record.hWnd = hWnd;
    record.uID = uID;
    record.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    record.uCallbackMessage = WM_MOUSEMOVE;
    record.hIcon = 7;
    std::strncpy(record.szTip, tip, sizeof record.szTip - 1);
    return record;
}

// The record outlives the call it is passed to.
const NOTIFYICONDATAA* Addr(const NOTIFYICONDATAA& record) {
    // A temporary bound to the parameter lives until the end of the full expression, so
    // Addr(Record(...)) is good as a call argument. Storing the pointer in a variable would leave
    // it dangling.
    return &record;
}

class NotifyIcon : public ::testing::Test {
protected:
    // The shell's icon table and the installed backend outlive a single test. An icon left by an
    // earlier test would turn a first NIM_ADD of the same hWnd and uID into a refusal.
    void SetUp() override { cvb::notify::ResetShell(); }
    void TearDown() override {
        // The window procedures capture locals of the test body by reference, and those are gone
        // by now. Unregistering keeps a later message from calling into them.
        for (HWND hWnd : m_windows) cvb::notify::UnregisterWindow(hWnd);
        cvb::notify::ResetShell();
    }

    // A window for this test only: unregistered when the test ends.
    HWND Window(cvb::notify::WindowProc proc) {
        m_windows.push_back(cvb::notify::RegisterWindow(std::move(proc)));
        return m_windows.back();
    }

private:
    std::vector<HWND> m_windows;
};

TEST_F(NotifyIcon, CallsTheShellAcceptsAndRefuses) {
    RecordingNotifyBackend backend;
    // Three records that share a window or an id in pairs: (1,1), (1,2) and (2,1). Only the pair
    // as a whole identifies an icon, so all three can be added. No window is registered for them,
    // which the shell does not mind.
    const NOTIFYICONDATAA a = Record(1, 1), b = Record(1, 2), c = Record(2, 1);
    NOTIFYICONDATAA wrongSize = Record(3, 1);
    wrongSize.cbSize = 504;  // a later, longer form of the record
    const struct {
        const char* what;
        uint32_t message;
        const NOTIFYICONDATAA* record;
        BOOL answer;
    } cases[] = {
        {"add", NIM_ADD, &a, 1},
        {"same hWnd and uID again", NIM_ADD, &a, 0},
        {"same window, other uID", NIM_ADD, &b, 1},
        {"other window, same uID", NIM_ADD, &c, 1},
        {"record of another size", NIM_ADD, &wrongSize, 0},
        {"no record", NIM_ADD, nullptr, 0},
        {"NIM_MODIFY is not offered", 1, &a, 0},
        {"delete", NIM_DELETE, &a, 1},
        {"delete again", NIM_DELETE, &a, 0},
        {"delete what was never added", NIM_DELETE, &wrongSize, 0},
    };
    // The rows run in order against one shell, so their answers depend on the rows before. Three
    // adds and one delete are accepted, which makes 4 recorded calls.
    size_t accepted = 0;
    for (const auto& item : cases) {
        EXPECT_EQ(Shell_NotifyIconA(item.message, item.record), item.answer) << item.what;
        if (item.answer) ++accepted;
    }
    // Only accepted calls reach the backend.
    ASSERT_EQ(backend.Calls().size(), accepted);
    std::vector<std::pair<HWND, uint32_t>> left;
    for (const NOTIFYICONDATAA& icon : cvb::notify::AddedIcons())
        left.push_back({icon.hWnd, icon.uID});
    // The delete of (1,1) leaves the other icon of window 1 and the icon of window 2, in the order
    // they were added.
    EXPECT_EQ(left, (std::vector<std::pair<HWND, uint32_t>>{{1, 2}, {2, 1}}));
    EXPECT_EQ(backend.Icons().size(), 2u);
}

TEST_F(NotifyIcon, DeleteFindsTheIconByWindowAndIdAlone) {
    RecordingNotifyBackend backend;
    ASSERT_EQ(Shell_NotifyIconA(NIM_ADD, Addr(Record(4, 1, "first"))), 1);
    EXPECT_EQ(Shell_NotifyIconA(NIM_DELETE, Addr(Record(4, 1, "another tip"))), 1);
    EXPECT_TRUE(cvb::notify::AddedIcons().empty());
}

TEST_F(NotifyIcon, NotificationsReachTheWindowThatOwnsTheIcon) {
    RecordingNotifyBackend backend;
    std::vector<std::pair<uint32_t, int32_t>> first, second;
    HWND one = Window([&](uint32_t m, int32_t l) { first.push_back({m, l}); });
    HWND two = Window([&](uint32_t m, int32_t l) { second.push_back({m, l}); });
    ASSERT_NE(one, 0u);
    ASSERT_NE(one, two);
    NOTIFYICONDATAA record = Record(two, 1);
    // Differs from the WM_MOUSEMOVE that Record sets, so the expected 0x401 shows that the message
    // number comes from the icon's own record.
    record.uCallbackMessage = 0x401;
    ASSERT_EQ(Shell_NotifyIconA(NIM_ADD, &record), 1);

    // InjectNotification walks the backend's list of icons, while DeliverToIcons goes through the
    // shell. Both end in the same window, with 514 for the left button and 517 for the right one.
    EXPECT_EQ(backend.InjectNotification(WM_LBUTTONUP), 1u);
    EXPECT_EQ(cvb::notify::DeliverToIcons(WM_RBUTTONUP), 1u);
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second, (std::vector<std::pair<uint32_t, int32_t>>{{0x401, 514}, {0x401, 517}}));

    // A window that has gone gets nothing, and nothing breaks.
    cvb::notify::UnregisterWindow(two);
    // The icon is still listed by the backend, but sending to the unregistered window fails, so it
    // is not counted.
    EXPECT_EQ(backend.InjectNotification(WM_LBUTTONUP), 0u);
    EXPECT_FALSE(cvb::notify::SendMessageTo(two, WM_MOUSEMOVE, 514));
    EXPECT_EQ(second.size(), 2u);
}

TEST_F(NotifyIcon, AWindowMayDeleteItsIconWhileNotified) {
    RecordingNotifyBackend backend;
    HWND window = 0;
    // The lambda captures `window` by reference because the handle is known only once Window
    // returns. By the time a notification arrives it holds the registered value.
    window =
        Window([&](uint32_t, int32_t) { Shell_NotifyIconA(NIM_DELETE, Addr(Record(window, 1))); });
    ASSERT_EQ(Shell_NotifyIconA(NIM_ADD, Addr(Record(window, 1))), 1);
    // The delete happens inside the delivery. InjectNotification loops over a copy of its icons,
    // so erasing one meanwhile is harmless, and the icon still counts as notified.
    EXPECT_EQ(backend.InjectNotification(WM_LBUTTONUP), 1u);
    EXPECT_TRUE(backend.Icons().empty());
    EXPECT_TRUE(cvb::notify::AddedIcons().empty());
}

TEST_F(NotifyIcon, ARestartedShellForgetsEveryIcon) {
    RecordingNotifyBackend backend;
    int notified = 0;
    HWND window = Window([&](uint32_t, int32_t) { ++notified; });
    ASSERT_EQ(Shell_NotifyIconA(NIM_ADD, Addr(Record(window, 1))), 1);
    backend.RestartShell();
    EXPECT_TRUE(backend.Icons().empty());
    EXPECT_TRUE(cvb::notify::AddedIcons().empty());
    EXPECT_EQ(backend.InjectNotification(WM_LBUTTONUP), 0u);
    EXPECT_EQ(cvb::notify::DeliverToIcons(WM_LBUTTONUP), 0u);
    EXPECT_EQ(notified, 0);
    // The owner's later delete is answered FALSE and harms nothing.
    EXPECT_EQ(Shell_NotifyIconA(NIM_DELETE, Addr(Record(window, 1))), 0);
}

TEST_F(NotifyIcon, ABackendFailureReachesTheCallerAndChangesNothing) {
    RecordingNotifyBackend backend;
    // The backend clears the pending failure before it throws and before it records anything. That
    // is why no call is listed below and why the same add succeeds when repeated.
    backend.FailNextCall("The shell refused the icon");
    try {
        Shell_NotifyIconA(NIM_ADD, Addr(Record(5, 1)));
        ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.Description(), "The shell refused the icon");
    }
    EXPECT_TRUE(cvb::notify::AddedIcons().empty());
    EXPECT_TRUE(backend.Calls().empty());
    EXPECT_EQ(Shell_NotifyIconA(NIM_ADD, Addr(Record(5, 1))), 1);
}

TEST_F(NotifyIcon, WithoutABackendIconsAreKeptButNotShown) {
    std::vector<int32_t> codes;
    // SetUp left no backend installed, so delivery here rests on the shell's own table alone.
    HWND window = Window([&](uint32_t, int32_t code) { codes.push_back(code); });
    ASSERT_EQ(Shell_NotifyIconA(NIM_ADD, Addr(Record(window, 1))), 1);
    EXPECT_EQ(cvb::notify::DeliverToIcons(WM_LBUTTONUP), 1u);
    EXPECT_EQ(codes, std::vector<int32_t>{514});
}

TEST_F(NotifyIcon, BackendsRestoreTheOneTheyReplaced) {
    {
        RecordingNotifyBackend outer;
        {
            // The destructors run innermost first, and each puts back the backend remembered at
            // construction: `inner` gives way to `outer`, and `outer` to none.
            RecordingNotifyBackend inner;
            EXPECT_EQ(cvb::notify::Backend(), &inner);
        }
        EXPECT_EQ(cvb::notify::Backend(), &outer);
    }
    EXPECT_EQ(cvb::notify::Backend(), nullptr);
}

TEST(NotifyIconTip, IsDecodedUpToItsNulAndNeverPastTheField) {
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    NOTIFYICONDATAA record = Record(1, 1);
    std::strcpy(record.szTip, "mis Corvane Control.  Do NOT stop this process!");
    EXPECT_EQ(cvb::notify::TipText(record), "mis Corvane Control.  Do NOT stop this process!");
    std::strcpy(record.szTip, "Caf\xc3\xa9");
    EXPECT_EQ(cvb::notify::TipText(record), "Caf\xc3\xa9");
    // Fills the whole field, terminator included. The expected 64 characters are the size of
    // szTip, so decoding has to stop at the end of the field by itself.
    std::memset(record.szTip, 'x', sizeof record.szTip);  // no NUL at all
    EXPECT_EQ(cvb::notify::TipText(record), std::string(64, 'x'));
}

}  // namespace
