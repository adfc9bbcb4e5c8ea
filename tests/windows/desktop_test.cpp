// The small desktop services under wine: clipboard text with its change counter and the X11
// clipboard, pointer shapes of both kinds, prompts answered by a helper thread, power requests
// (with counting stand-ins, wine has none) and the elevation check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_window.h"
#include "wf.h"
#include "windows/power.h"

namespace {

// Copies the text into a std::string and hands the buffer from wf_clip_get back through wf_free,
// so the tests have nothing to release. Null becomes "<null>", which keeps a missing text apart
// from an empty one.
std::string ClipText() {
  char* text = wf_clip_get();
  if (text == nullptr) return "<null>";
  std::string copy = text;
  wf_free(text);
  return copy;
}

TEST(ClipboardTest, TextRoundTripsWithItsSequenceNumber) {
  struct Case {
    const char* name;
    std::string set, want;
  } cases[] = {
      {"plain", "hello", "hello"},
      {"CR LF kept as given", "one\r\ntwo\r\n", "one\r\ntwo\r\n"},
      {"non-ASCII", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
       "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"ends at the first NUL", std::string("ab\0cd", 5), "ab"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    // Read before the set. The test asks only that the number differs afterwards, not that it
    // grows by one.
    const uint32_t before = wf_clip_seq();
    // c_str() passes no length, so the five bytes of "ab\0cd" arrive as a pointer to a text that
    // stops after "ab".
    EXPECT_EQ(wf_clip_set(c.set.c_str()), 1) << c.name;
    EXPECT_NE(wf_clip_seq(), before) << c.name;
    EXPECT_EQ(ClipText(), c.want) << c.name;
  }
  EXPECT_EQ(wf_clip_set(nullptr), 1) << "null is the empty text";
  // An empty text must read back as a non-null string; "<null>" would fail here.
  EXPECT_EQ(ClipText(), "");
}

TEST(ClipboardTest, APictureAloneIsNoText) {
  ASSERT_TRUE(OpenClipboard(nullptr));
  // Drops the text an earlier test left behind, so that the bitmap is the only thing put there.
  EmptyClipboard();
  HDC screen = GetDC(nullptr);
  // Once SetClipboardData succeeds the system owns the bitmap, which is why the test does not
  // delete it.
  SetClipboardData(CF_BITMAP, CreateCompatibleBitmap(screen, 4, 4));
  ReleaseDC(nullptr, screen);
  CloseClipboard();
  EXPECT_EQ(wf_clip_get(), nullptr);
}

TEST(ClipboardTest, AClipboardHeldElsewhereGivesUpAfterAbout100ms) {
  std::atomic<bool> held{false};
  std::thread holder([&] {
    // wine lets two windowless openers share the clipboard; a program's window does not.
    HWND owner = CreateWindowExW(0, L"STATIC", L"holder", 0, 0, 0, 1, 1, HWND_MESSAGE, nullptr,
                                 nullptr, nullptr);
    if (!OpenClipboard(owner)) return;
    // Set only after the open succeeded, so the clock below starts with the clipboard already
    // taken.
    held = true;
    // Longer than the 350 ms upper bound below, so a set that simply waited for the holder to
    // finish would be caught.
    Sleep(400);
    CloseClipboard();
    DestroyWindow(owner);
  });
  while (!held) Sleep(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wf_clip_set("late"), 0);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  // The lower bound shows that the call retried for a while instead of giving up at once.
  EXPECT_GE(waited, 90);
  EXPECT_LT(waited, 350);
  // The checks above are EXPECTs, which carry on after a failure; destroying a thread that was not
  // joined would end the process.
  holder.join();
}

TEST(ClipboardTest, RoundTripWithTheX11Clipboard) {
  // The process id keeps parallel runs apart. The shell writes the file under its Unix name and
  // the test reads it through wine's Z: drive, so /tmp/a.txt is opened as Z:\tmp\a.txt.
  const std::string file = "/tmp/wayfern-clip-" + std::to_string(GetCurrentProcessId()) + ".txt";
  std::string windows_path = "Z:" + file;
  for (char& c : windows_path) c = c == '/' ? '\\' : c;

  ASSERT_EQ(wf_clip_set("from Windows \xc3\xa9"), 1);
  std::string seen;
  // wine takes the X selection a moment later.
  for (int i = 0; i < 40 && seen != "from Windows \xc3\xa9"; ++i) {
    Sleep(50);
    // The redirection truncates the file on each try, so a reading from an earlier round cannot
    // linger.
    wf_test::RunUnix("xclip -selection clipboard -o > " + file + " 2>/dev/null");
    std::ifstream in(windows_path, std::ios::binary);
    std::stringstream read;
    read << in.rdbuf();
    seen = read.str();
  }
  EXPECT_EQ(seen, "from Windows \xc3\xa9");
  DeleteFileA(windows_path.c_str());

  // Taken before the X side claims the clipboard, so that the last check sees the change this
  // causes.
  const uint32_t before = wf_clip_seq();
  // The doubled backslashes leave \303\274 for printf to decode; in octal these are the UTF-8
  // bytes c3 bc that the loop below waits for.
  wf_test::RunUnix("printf 'from X \\303\\274' | xclip -selection clipboard -i");
  std::string got;
  // Polls for about two seconds, 100 rounds of 20 ms, because the new X selection is not visible
  // at once.
  for (int i = 0; i < 100 && got != "from X \xc3\xbc"; ++i) {
    Sleep(20);
    got = ClipText();
  }
  EXPECT_EQ(got, "from X \xc3\xbc");
  EXPECT_NE(wf_clip_seq(), before);
}

// Pointer shapes need a window of ours under the pointer, so that the cursor we set is current.
class CursorTest : public ::testing::Test {
 protected:
  // One window serves the whole suite. The pointer is moved to 200, 200 before the first test sets
  // a cursor.
  static void SetUpTestSuite() {
    shared = new wf_test::TestWindow;
    wf_input move = {WF_INPUT_MOVE, 200, 200, 0, 0, 0, 0, 0, 0};
    wf_inject(&move, 1);
    shared->Pump(100);
  }
  static void TearDownTestSuite() { delete shared; }

  // Makes cursor current and asks for its shape with a stale serial.
  const uint8_t* Show(HCURSOR cursor, int32_t* width, int32_t* height, int32_t* visible) {
    shared->cursor = cursor;
    SetCursor(cursor);
    shared->Pump(30);
    int32_t hot_x = 0, hot_y = 0;
    double scale = 0;
    const uint8_t* pixels =
        wf_cursor_shape(&serial, width, height, &hot_x, &hot_y, visible, &scale);
    // Checked on null results too: a shape that yields no pixels must still report a scale of 1.0.
    EXPECT_EQ(scale, 1.0);
    last_hot_x = hot_x;
    last_hot_y = hot_y;
    return pixels;
  }

  // A monochrome cursor from rows of characters: '.' transparent, 'w' white, 'b' black,
  // 'i' inverting.
  static HCURSOR Monochrome(int size, const std::vector<std::string>& rows) {
    // CreateCursor wants rows padded to 16 bits: 32 pixels take 47 / 16 * 2 = 4 bytes, 300 pixels
    // take 315 / 16 * 2 = 38.
    const int row_bytes = (size + 15) / 16 * 2;
    // AND bits of one with XOR bits of zero leave the screen as it is, so pixels that rows does
    // not mention stay transparent.
    std::vector<uint8_t> and_plane(static_cast<size_t>(row_bytes) * size, 0xFF);
    std::vector<uint8_t> xor_plane(static_cast<size_t>(row_bytes) * size, 0x00);
    for (int y = 0; y < static_cast<int>(rows.size()); ++y) {
      for (int x = 0; x < static_cast<int>(rows[y].size()); ++x) {
        const char c = rows[y][x];
        // The leftmost pixel is the highest bit: x = 10 lands in byte 1 with the bit 0x80 >> 2 =
        // 0x20.
        const uint8_t bit = static_cast<uint8_t>(0x80 >> (x % 8));
        uint8_t& a = and_plane[static_cast<size_t>(y) * row_bytes + x / 8];
        uint8_t& o = xor_plane[static_cast<size_t>(y) * row_bytes + x / 8];
        // The AND and XOR bits together choose the look: 0 and 0 is black, 0 and 1 white, 1 and 0
        // transparent, 1 and 1 inverting. Hence 'w' touches both planes, 'b' and 'i' one each.
        if (c == 'w' || c == 'b') a &= static_cast<uint8_t>(~bit);
        if (c == 'w' || c == 'i') o |= bit;
      }
    }
    return CreateCursor(GetModuleHandleW(nullptr), 1, 2, size, size, and_plane.data(),
                        xor_plane.data());
  }

  static inline wf_test::TestWindow* shared = nullptr;
  // GoogleTest builds a new fixture for each test, so this starts at 0 there; wf_cursor_shape then
  // updates it, and passing it again means "already seen".
  uint64_t serial = 0;
  int last_hot_x = -1, last_hot_y = -1;
};

// Returns the four bytes in memory order, which is blue, green, red, alpha. Rows follow each other
// without padding: at width 32, pixel (4, 3) starts at byte (3 * 32 + 4) * 4 = 400.
std::vector<int> Pixel(const uint8_t* pixels, int width, int x, int y) {
  const uint8_t* p = pixels + (static_cast<size_t>(y) * width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST_F(CursorTest, MonochromeShapesShowInvertingPixelsFramedInBlack) {
  HCURSOR cursor = Monochrome(32, {
                                      "ww......",
                                      "bb......",
                                      "........",
                                      "....i...",
                                  });
  ASSERT_NE(cursor, nullptr);
  int32_t width = 0, height = 0, visible = 0;
  const uint8_t* pixels = Show(cursor, &width, &height, &visible);
  ASSERT_NE(pixels, nullptr);
  EXPECT_EQ(visible, 1);
  ASSERT_EQ(width, 32);
  ASSERT_EQ(height, 32);
  EXPECT_EQ(last_hot_x, 1);
  EXPECT_EQ(last_hot_y, 2);
  using P = std::vector<int>;
  EXPECT_EQ(Pixel(pixels, width, 0, 0), (P{255, 255, 255, 255}));
  EXPECT_EQ(Pixel(pixels, width, 1, 1), (P{0, 0, 0, 255}));
  EXPECT_EQ(Pixel(pixels, width, 7, 0), (P{0, 0, 0, 0}));
  EXPECT_EQ(Pixel(pixels, width, 4, 3), (P{255, 255, 255, 255})) << "inverting: white";
  // Four diagonal neighbours and the left one of the inverting pixel at (4, 3). The check of (6,
  // 3) after the loop, two pixels away, shows that the outline is one pixel wide.
  for (auto [x, y] : {std::pair{3, 2}, {5, 2}, {3, 4}, {5, 4}, {3, 3}}) {
    EXPECT_EQ(Pixel(pixels, width, x, y), (P{0, 0, 0, 255})) << "outline at " << x << "," << y;
  }
  EXPECT_EQ(Pixel(pixels, width, 6, 3), (P{0, 0, 0, 0}));

  // Unchanged: no pixels for the serial just received, but still visible.
  int32_t hot_x = 0, hot_y = 0;
  double scale = 0;
  EXPECT_EQ(wf_cursor_shape(&serial, &width, &height, &hot_x, &hot_y, &visible, &scale), nullptr);
  EXPECT_EQ(visible, 1);
  uint64_t fresh = 0;
  EXPECT_NE(wf_cursor_shape(&fresh, &width, &height, &hot_x, &hot_y, &visible, &scale), nullptr)
      << "a new caller gets the current shape";

  // ShowCursor moves a display counter, and the pointer is hidden while it is below zero, so the
  // TRUE call further down has to balance this one.
  ShowCursor(FALSE);
  // fresh is up to date since the call before, so null is expected whether the pointer is hidden
  // or shown; only visible tells the two apart.
  EXPECT_EQ(wf_cursor_shape(&fresh, &width, &height, &hot_x, &hot_y, &visible, &scale), nullptr);
  EXPECT_EQ(visible, 0);
  ShowCursor(TRUE);
  EXPECT_EQ(wf_cursor_shape(&fresh, &width, &height, &hot_x, &hot_y, &visible, &scale), nullptr);
  EXPECT_EQ(visible, 1);
  DestroyCursor(cursor);
}

TEST_F(CursorTest, ColourShapesWithPremultipliedAlphaComeOutStraight) {
  constexpr int kSize = 32;
  BITMAPV5HEADER header = {};
  header.bV5Size = sizeof header;
  header.bV5Width = kSize;
  // A negative height makes the rows run from the top down, so pixels32[0] is the top left pixel
  // and pixels32[1] is (1, 0).
  header.bV5Height = -kSize;
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_RGB;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                    &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  ASSERT_NE(colour, nullptr);
  auto* pixels32 = static_cast<uint32_t*>(bits);
  for (int i = 0; i < kSize * kSize; ++i) pixels32[i] = 0;
  pixels32[0] = 0x80404040;  // (64, 64, 64) premultiplied at alpha 128
  // Opaque, so the colour must pass unchanged; three different channel values also pin down the
  // byte order, 0x30 for blue coming first.
  pixels32[1] = 0xFF102030;
  HBITMAP mask = CreateBitmap(kSize, kSize, 1, 1, nullptr);
  // FALSE makes this a cursor and not an icon, so the hot spot 3, 4 counts.
  ICONINFO info = {FALSE, 3, 4, mask, colour};
  HCURSOR cursor = CreateIconIndirect(&info);
  ASSERT_NE(cursor, nullptr);
  int32_t width = 0, height = 0, visible = 0;
  const uint8_t* pixels = Show(cursor, &width, &height, &visible);
  ASSERT_NE(pixels, nullptr);
  ASSERT_EQ(width, kSize);
  EXPECT_EQ(last_hot_x, 3);
  EXPECT_EQ(last_hot_y, 4);
  using P = std::vector<int>;
  // Undoing the premultiplication gives 64 * 255 / 128 = 127.5, expected here rounded down to 127.
  EXPECT_EQ(Pixel(pixels, width, 0, 0), (P{127, 127, 127, 128}));
  EXPECT_EQ(Pixel(pixels, width, 1, 0), (P{0x30, 0x20, 0x10, 255}));
  EXPECT_EQ(Pixel(pixels, width, 2, 0), (P{0, 0, 0, 0}));
  DestroyCursor(cursor);
  // CreateIconIndirect works on copies of the bitmaps, so both remain the test's to delete.
  DeleteObject(colour);
  DeleteObject(mask);
}

TEST_F(CursorTest, TheStockArrowAndOversizedShapes) {
  int32_t width = 0, height = 0, visible = 0;
  // A stock cursor is shared by the system and must not be destroyed, unlike the ones made by
  // Monochrome.
  const uint8_t* pixels = Show(LoadCursorW(nullptr, IDC_ARROW), &width, &height, &visible);
  ASSERT_NE(pixels, nullptr);
  EXPECT_GE(width, 16);
  EXPECT_LE(width, 256);
  bool opaque = false;
  for (int i = 0; i < width * height; ++i) opaque = opaque || pixels[i * 4 + 3] == 255;
  EXPECT_TRUE(opaque);

  HCURSOR huge = Monochrome(300, {"ww", "bb"});
  ASSERT_NE(huge, nullptr);
  EXPECT_EQ(Show(huge, &width, &height, &visible), nullptr);
  EXPECT_EQ(visible, 0) << "a 300-pixel pointer counts as none";
  DestroyCursor(huge);
}

// Posts command to the message box titled title once it shows, after checking that the box's
// default button (focused, so the one Enter presses) is want_default.
std::thread Answer(const wchar_t* title, WPARAM command, UINT want_default) {
  // The lambda copies the title pointer, not the text, so callers must pass a string that outlives
  // the thread, such as a literal.
  return std::thread([=] {
    HWND box = nullptr;
    for (int i = 0; i < 500 && box == nullptr; ++i) {
      Sleep(10);
      // #32770 is the window class of Windows dialog boxes, message boxes included. The search
      // lasts about five seconds at most.
      box = FindWindowW(L"#32770", title);
    }
    ASSERT_NE(box, nullptr);
    GUITHREADINFO gui = {};
    gui.cbSize = sizeof gui;
    HWND wanted = GetDlgItem(box, static_cast<int>(want_default));
    // The box can be found before its button has the focus, so this polls for up to about a
    // second.
    for (int i = 0; i < 100 && gui.hwndFocus != wanted; ++i) {
      Sleep(10);
      // Focus belongs to the thread that owns the box, not to this helper, so that thread is the
      // one to ask.
      GetGUIThreadInfo(GetWindowThreadProcessId(box, nullptr), &gui);
    }
    EXPECT_EQ(gui.hwndFocus, wanted);
    PostMessageW(box, WM_COMMAND, command, 0);
  });
}

TEST(PromptTest, OnlyYesAnswersYesAndNoIsTheDefault) {
  std::thread yes = Answer(L"Wayfern \u2713", IDYES, IDNO);
  EXPECT_EQ(wf_ask("Wayfern \xe2\x9c\x93", "Let the viewer in?", 90000), 1);
  // Joined before the next prompt, so that two helpers do not look for the same title at once.
  yes.join();
  std::thread no = Answer(L"Wayfern \u2713", IDNO, IDNO);
  EXPECT_EQ(wf_ask("Wayfern \xe2\x9c\x93", "Let the viewer in?", 90000), 0);
  no.join();
  std::thread untimed = Answer(L"Wayfern \u2713", IDYES, IDNO);
  EXPECT_EQ(wf_ask("Wayfern \xe2\x9c\x93", "Without a time-out?", 0), 1);
  untimed.join();
  std::thread ok = Answer(L"Wayfern", IDOK, IDOK);
  wf_notify("Wayfern", "Started.");
  ok.join();
}

// Counting stand-ins for the power requests.
struct PowerCalls {
  int creates = 0;
  std::vector<std::string> calls;
} power_calls;

HANDLE WINAPI CountCreate(REASON_CONTEXT* reason) {
  ++power_calls.creates;
  EXPECT_STREQ(reason->Reason.SimpleReasonString, L"Wayfern is keeping this computer reachable");
  // The first creation fails in the way the real function does. The value 42 is only a marker:
  // CountSet and CountClear ignore their handle.
  return power_calls.creates == 1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(42);
}
BOOL WINAPI CountSet(HANDLE, POWER_REQUEST_TYPE type) {
  power_calls.calls.push_back(type == PowerRequestSystemRequired ? "set system" : "set display");
  return TRUE;
}
BOOL WINAPI CountClear(HANDLE, POWER_REQUEST_TYPE type) {
  power_calls.calls.push_back(type == PowerRequestSystemRequired ? "clear system"
                                                                 : "clear display");
  return TRUE;
}

TEST(PowerTest, OnlyChangesReachWindows) {
  wf_keep_awake(1, 1);  // wine has no power requests: nothing happens, nothing breaks
  wf_wake_display();

  const wf_windows::PowerApi counting = {CountCreate, CountSet, CountClear};
  wf_windows::UsePowerApi(&counting);
  wf_keep_awake(1, 0);  // the first creation fails: no request, the next call tries again
  EXPECT_TRUE(power_calls.calls.empty());
  // Creates the request and sets system; the repeat after it changes nothing and adds no entry.
  // Then (1, 1) sets display, (0, 1) clears system and (0, 0) clears display.
  wf_keep_awake(1, 0);
  wf_keep_awake(1, 0);
  wf_keep_awake(1, 1);
  wf_keep_awake(0, 1);
  wf_keep_awake(0, 0);
  wf_windows::UsePowerApi(nullptr);
  // One failed creation and one that worked; the later calls reuse the second.
  EXPECT_EQ(power_calls.creates, 2);
  const std::vector<std::string> want = {"set system", "set display", "clear system",
                                         "clear display"};
  EXPECT_EQ(power_calls.calls, want);
}

TEST(ElevationTest, WineReportsAnElevatedToken) { EXPECT_EQ(wf_is_elevated(), 1); }

TEST(InitTest, TheProcessBecomesDpiAware) {
  wf_init();
  EXPECT_TRUE(IsProcessDPIAware());
}

}  // namespace
