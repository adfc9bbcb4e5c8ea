// The keyboard-layout queries on a German layout, which test-windows.sh sets on the X server
// before this program starts (wine reads the X keymap at start-up): Y and Z change places and
// "@" and the euro sign need AltGr. (wine finds no keys for the umlauts, so they stay out.)
#include <gtest/gtest.h>

#include "wf.h"

namespace {

TEST(GermanLayoutTest, CharactersAndKeys) {
  struct Case {
    uint16_t ch;
    int32_t scan, shift;
  } cases[] = {
      {'z', 0x15, 0}, {'y', 0x2C, 0}, {'Z', 0x15, 1}, {'@', 0, 0}, {0x20AC, 0, 0},  // AltGr: none
  };
  for (const Case& c : cases) {
    int32_t shift = -1;
    EXPECT_EQ(wf_char_key(c.ch, &shift), c.scan) << c.ch;
    if (c.scan != 0) {
      EXPECT_EQ(shift, c.shift) << c.ch;
    }
  }
  EXPECT_EQ(wf_key_char(0x15, 0, 0), 'z');
  EXPECT_EQ(wf_key_char(0x2C, 0, 1), 'Y');
  EXPECT_EQ(wf_key_char(0x10, 0, 0), 'q');
  EXPECT_EQ(wf_key_char(0x0D, 0, 0), 0) << "the acute accent is a dead key";
}

}  // namespace
