// Pointer shapes from XFixes: change detection by serial, straight alpha from premultiplied
// ARGB cursors, shapes changed by other programs (xsetroot), the size limit and the scale.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

// Before the X headers, whose macros (Status, None) clash with our names.
#include "desktop_fixture.h"

#include <X11/Xatom.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>

namespace wayfern::testing {
namespace {

struct Shape {
  bool returned = false;
  int32_t visible = -1, width = 0, height = 0, hot_x = 0, hot_y = 0;
  double scale = 0;
  std::vector<uint8_t> bgra;
};

Shape Ask(uint64_t* serial) {
  Shape shape;
  const uint8_t* pixels = wf_cursor_shape(serial, &shape.width, &shape.height, &shape.hot_x,
                                          &shape.hot_y, &shape.visible, &shape.scale);
  if (pixels != nullptr) {
    shape.returned = true;
    shape.bgra.assign(pixels, pixels + static_cast<std::size_t>(shape.width) * shape.height * 4);
  }
  return shape;
}

// Waits until a shape newer than *serial is reported.
Shape AskUntilNew(uint64_t* serial) {
  Shape shape;
  WaitFor([&] {
    shape = Ask(serial);
    return shape.returned;
  });
  return shape;
}

// An ARGB cursor on the root window, made by a client of the test's own that stays connected
// while the cursor is in use.
class RootCursor {
 public:
  RootCursor() : display_(XOpenDisplay(nullptr)) {}
  ~RootCursor() {
    if (display_ == nullptr) return;
    XUndefineCursor(display_, DefaultRootWindow(display_));
    if (cursor_ != 0) XFreeCursor(display_, cursor_);
    XCloseDisplay(display_);
  }
  // Every pixel is the given premultiplied ARGB value except the top-left one, which is opaque.
  bool Set(int width, int height, uint32_t argb, int hot_x = 1, int hot_y = 2) {
    if (display_ == nullptr) return false;
    XcursorImage* image = XcursorImageCreate(width, height);
    if (image == nullptr) return false;
    image->xhot = hot_x;
    image->yhot = hot_y;
    for (int i = 0; i < width * height; ++i) image->pixels[i] = argb;
    image->pixels[0] = 0xFF102030;
    Cursor cursor = XcursorImageLoadCursor(display_, image);
    XcursorImageDestroy(image);
    if (cursor == 0) return false;
    XDefineCursor(display_, DefaultRootWindow(display_), cursor);
    if (cursor_ != 0) XFreeCursor(display_, cursor_);
    cursor_ = cursor;
    XSync(display_, False);
    return true;
  }
  Display* display() const { return display_; }

 private:
  Display* display_;
  Cursor cursor_ = 0;
};

using CursorTest = DesktopTest;

TEST_F(CursorTest, SerialTellsWhetherTheShapeChanged) {
  uint64_t serial = 0;
  Shape first = AskUntilNew(&serial);
  ASSERT_TRUE(first.returned);
  EXPECT_EQ(first.visible, 1);
  EXPECT_GE(first.width, 1);
  EXPECT_LE(first.width, 256);
  EXPECT_EQ(first.bgra.size(), static_cast<std::size_t>(first.width) * first.height * 4);
  EXPECT_NE(serial, 0u);
  // Unchanged: no pixels, still visible.
  Shape again = Ask(&serial);
  EXPECT_FALSE(again.returned);
  EXPECT_EQ(again.visible, 1);
  // A new caller gets the current shape even though it has not changed.
  uint64_t fresh = 0;
  Shape late = Ask(&fresh);
  ASSERT_TRUE(late.returned);
  EXPECT_EQ(fresh, serial);
  EXPECT_EQ(late.bgra, first.bgra);
}

TEST_F(CursorTest, ShapesSetByOtherProgramsAreSeen) {
  RootCursor cursor;
  uint64_t serial = 0;
  AskUntilNew(&serial);
  ASSERT_TRUE(cursor.Set(16, 16, 0xFF000000));
  Shape mine = AskUntilNew(&serial);
  ASSERT_TRUE(mine.returned);
  EXPECT_EQ(mine.width, 16);
  // xsetroot has ended when it returns, and the X server refuses the image of a cursor whose
  // creator has gone (XFixes answers BadAccess) although it is on the screen: the standard
  // arrow stands in for it, visible, and keeps its serial while it stands in.
  uint64_t arrow_serial = 0;
  for (const char* name : {"watch", "xterm"}) {
    const uint64_t before = serial;
    ASSERT_TRUE(RunChecked({"xsetroot", "-cursor_name", name}).ok());
    Shape shape;
    const bool moved = WaitFor(
        [&] {
          shape = Ask(&serial);
          return serial != before || shape.visible == 0;
        },
        std::chrono::milliseconds(arrow_serial == 0 ? 5000 : 300));
    EXPECT_EQ(shape.visible, 1) << name;
    if (arrow_serial == 0) {
      ASSERT_TRUE(moved) << name;
      ASSERT_TRUE(shape.returned) << name;
      EXPECT_EQ(shape.width, 12);
      EXPECT_EQ(shape.height, 19);
      EXPECT_EQ(shape.hot_x, 0);
      EXPECT_EQ(shape.hot_y, 0);
      // The tip is black and opaque, the inside white, the outside transparent.
      EXPECT_EQ(shape.bgra[0], 0);
      EXPECT_EQ(shape.bgra[3], 255);
      const std::size_t inside = (5 * 12 + 2) * 4, outside = (0 * 12 + 11) * 4;
      EXPECT_EQ(shape.bgra[inside], 255);
      EXPECT_EQ(shape.bgra[inside + 3], 255);
      EXPECT_EQ(shape.bgra[outside + 3], 0);
      arrow_serial = serial;
    } else {
      EXPECT_FALSE(moved) << name << ": the arrow again is no new shape";
      EXPECT_EQ(serial, arrow_serial);
    }
  }
  // The same shape coming back from a live client is a new shape again.
  ASSERT_TRUE(cursor.Set(16, 16, 0xFF000000));
  const uint64_t before = serial;
  Shape back = AskUntilNew(&serial);
  ASSERT_TRUE(back.returned);
  EXPECT_GT(serial, before);
  EXPECT_EQ(back.bgra, mine.bgra);
}

TEST_F(CursorTest, PremultipliedPixelsComeOutStraight) {
  RootCursor cursor;
  uint64_t serial = 0;
  AskUntilNew(&serial);
  ASSERT_TRUE(cursor.Set(24, 16, 0x80404040, 3, 5));  // (64, 64, 64) at alpha 128
  Shape shape = AskUntilNew(&serial);
  ASSERT_TRUE(shape.returned);
  EXPECT_EQ(shape.width, 24);
  EXPECT_EQ(shape.height, 16);
  EXPECT_EQ(shape.hot_x, 3);
  EXPECT_EQ(shape.hot_y, 5);
  EXPECT_EQ((std::array<uint8_t, 4>{shape.bgra[0], shape.bgra[1], shape.bgra[2], shape.bgra[3]}),
            (std::array<uint8_t, 4>{0x30, 0x20, 0x10, 0xFF}));
  for (std::size_t i = 4; i < shape.bgra.size(); i += 4) {
    ASSERT_EQ((std::array<uint8_t, 4>{shape.bgra[i], shape.bgra[i + 1], shape.bgra[i + 2],
                                      shape.bgra[i + 3]}),
              (std::array<uint8_t, 4>{127, 127, 127, 128}))
        << i / 4;
  }
}

TEST_F(CursorTest, OversizedShapesCountAsNone) {
  RootCursor cursor;
  uint64_t serial = 0;
  AskUntilNew(&serial);
  ASSERT_TRUE(cursor.Set(257, 16, 0xFFFFFFFF));
  Shape shape;
  EXPECT_TRUE(WaitFor([&] {
    shape = Ask(&serial);
    return shape.visible == 0;
  }));
  EXPECT_FALSE(shape.returned);
  ASSERT_TRUE(cursor.Set(256, 256, 0xFFFFFFFF));
  shape = AskUntilNew(&serial);
  EXPECT_TRUE(shape.returned);
  EXPECT_EQ(shape.visible, 1);
  EXPECT_EQ(shape.width, 256);
}

TEST_F(CursorTest, ScaleFollowsXftDpi) {
  uint64_t serial = 0;
  Shape shape = Ask(&serial);
  EXPECT_EQ(shape.scale, 1.0);
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const Atom resources = XInternAtom(display, "RESOURCE_MANAGER", False);
  const char text[] = "Xcursor.size:\t24\nXft.dpi:\t144\n";
  XChangeProperty(display, DefaultRootWindow(display), resources, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text), sizeof text - 1);
  XSync(display, False);
  EXPECT_TRUE(WaitFor([&] { return Ask(&serial).scale == 1.5; }));
  XDeleteProperty(display, DefaultRootWindow(display), resources);
  XSync(display, False);
  EXPECT_TRUE(WaitFor([&] { return Ask(&serial).scale == 1.0; }));
  XCloseDisplay(display);
}

TEST_F(CursorTest, NullOutputsAreAllowed) {
  EXPECT_NE(wf_cursor_shape(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr)
      << "no serial counts as serial 0";
}

}  // namespace
}  // namespace wayfern::testing
