/*
 * Checks how access units in start-code form are turned into RTP payloads: single units, STAP-A
 * aggregates and FU-A fragments. Nal and UnitOf build the input, and Describe turns the resulting
 * payloads into short text lines, so most expectations are plain lists of strings. The packetizer
 * keeps parameter sets from one call to the next; the table tests therefore create a new one for
 * every row, while the holding test reuses one on purpose. One test compares the actual header
 * bytes, which the text form leaves out in part.
 */
#include "session/h264_packetizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h264_units.h"

namespace wayfern::host {
namespace {

using test::Nal;
using test::UnitOf;

// One line per payload: "NAL t:size", "STAP-A t:size t:size", "FU-A t S|-|E size".
std::vector<std::string> Describe(std::span<const RtpPayload> payloads) {
  std::vector<std::string> lines;
  for (const RtpPayload& payload : payloads) {
    // A payload is the first prefixSize bytes of its prefix followed by its body. Joining them
    // gives the bytes as they would be sent.
    std::vector<std::uint8_t> bytes(payload.prefix.begin(),
                                    payload.prefix.begin() + payload.prefixSize);
    bytes.insert(bytes.end(), payload.body.begin(), payload.body.end());
    const int type = bytes.at(0) & 0x1F;
    if (type == 24) {
      std::string line = "STAP-A";
      // Walks the size and unit pairs after the one-byte aggregate header. For "7:10 8:4" the
      // sizes are read at offsets 1 and 13, and the walk ends at 19, the payload's length.
      for (std::size_t at = 1; at + 2 <= bytes.size();) {
        const std::size_t size = std::size_t{bytes[at]} << 8 | bytes[at + 1];
        line += " " + std::to_string(bytes.at(at + 2) & 0x1F) + ":" + std::to_string(size);
        at += 2 + size;
      }
      lines.push_back(line);
    } else if (type == 28) {
      // The second byte of a fragment has the start bit 0x80, the end bit 0x40 and the type of the
      // original unit. The printed size leaves out these two header bytes.
      const std::uint8_t fu = bytes.at(1);
      const char* edge = (fu & 0x80) ? "S" : (fu & 0x40) ? "E" : "-";
      lines.push_back("FU-A " + std::to_string(fu & 0x1F) + " " + edge + " " +
                      std::to_string(bytes.size() - 2));
    } else {
      lines.push_back("NAL " + std::to_string(type) + ":" + std::to_string(bytes.size()));
    }
  }
  return lines;
}

struct Case {
  const char* name;
  std::vector<util::Bytes> nals;
  std::vector<std::string> want;
  bool threeByteCodes = false;
};

TEST(H264Packetizer, SplitsAccessUnits) {
  // The sizes follow from a limit of 1200 bytes. A fragment has two header bytes and leaves out
  // the unit's own header: 1201 bytes become 1198 + 2, and 3000 become 1198 + 1198 + 603. An
  // aggregate costs one byte plus two per unit, so sets of 1000 and 195 bytes make exactly 1200,
  // while 700 and 600 do not fit and go singly.
  const std::vector<Case> cases = {
      {"key frame with delimiter",
       {Nal(9, 2), Nal(7, 10), Nal(8, 4), Nal(5, 100)},
       {"STAP-A 7:10 8:4", "NAL 5:100"}},
      {"three-byte start codes",
       {Nal(7, 10), Nal(8, 4), Nal(5, 100)},
       {"STAP-A 7:10 8:4", "NAL 5:100"},
       true},
      {"NAL of exactly the MTU", {Nal(1, 1200)}, {"NAL 1:1200"}},
      {"one byte over the MTU", {Nal(1, 1201)}, {"FU-A 1 S 1198", "FU-A 1 E 2"}},
      {"large key frame",
       {Nal(7, 10), Nal(8, 4), Nal(5, 3000)},
       {"STAP-A 7:10 8:4", "FU-A 5 S 1198", "FU-A 5 - 1198", "FU-A 5 E 603"}},
      {"filler and delimiter not sent", {Nal(9, 2), Nal(1, 50), Nal(12, 40)}, {"NAL 1:50"}},
      {"only a delimiter", {Nal(9, 2)}, {}},
      {"several slices", {Nal(1, 30), Nal(1, 40)}, {"NAL 1:30", "NAL 1:40"}},
      {"parameter sets too large to aggregate",
       {Nal(7, 700), Nal(8, 600), Nal(5, 20)},
       {"NAL 7:700", "NAL 8:600", "NAL 5:20"}},
      {"aggregate of exactly the MTU",
       {Nal(7, 1000), Nal(8, 195), Nal(5, 20)},
       {"STAP-A 7:1000 8:195", "NAL 5:20"}},
      {"SPS alone goes singly", {Nal(7, 10), Nal(5, 20)}, {"NAL 7:10", "NAL 5:20"}},
      {"the later SPS replaces the earlier",
       {Nal(7, 10), Nal(7, 12), Nal(8, 4), Nal(5, 20)},
       {"STAP-A 7:12 8:4", "NAL 5:20"}},
      {"SEI after the parameter sets",
       {Nal(7, 10), Nal(8, 4), Nal(6, 8), Nal(5, 20)},
       {"STAP-A 7:10 8:4", "NAL 6:8", "NAL 5:20"}},
      {"parameter sets twice in one unit",
       {Nal(7, 10), Nal(8, 4), Nal(5, 20), Nal(7, 11), Nal(8, 5), Nal(5, 1300)},
       {"STAP-A 7:10 8:4", "NAL 5:20", "STAP-A 7:11 8:5", "FU-A 5 S 1198", "FU-A 5 E 101"}},
  };
  for (const Case& c : cases) {
    // A new packetizer per row keeps parameter sets held from one row out of the next.
    H264Packetizer packetizer;
    EXPECT_EQ(Describe(packetizer.Packetize(UnitOf(c.nals, c.threeByteCodes))), c.want) << c.name;
  }
}

TEST(H264Packetizer, StapAAndFragmentBytes) {
  H264Packetizer packetizer;
  // The three units differ in NRI, so their header bytes are 0x67, 0x28 and 0x65; the aggregate's
  // 0x78 is the higher NRI 0x60 with type 24.
  const util::Bytes sps = Nal(7, 5, 0x60), pps = Nal(8, 3, 0x20), idr = Nal(5, 1500, 0x60);
  const util::Bytes unit = UnitOf({sps, pps, idr});
  const auto payloads = packetizer.Packetize(unit);
  // One aggregate, then the 1499 bytes after the slice header in two fragments of 1198 and 301.
  ASSERT_EQ(payloads.size(), 3u);

  // STAP-A header takes the higher NRI; each unit follows its 16-bit size.
  util::Bytes stap = {0x78, 0, 5};
  stap.insert(stap.end(), sps.begin(), sps.end());
  stap.insert(stap.end(), {0, 3});
  stap.insert(stap.end(), pps.begin(), pps.end());
  // The aggregate lies wholly in the body, whereas a fragment's two header bytes are in the
  // prefix.
  EXPECT_EQ(payloads[0].prefixSize, 0);
  EXPECT_EQ(util::Bytes(payloads[0].body.begin(), payloads[0].body.end()), stap);

  // FU indicator keeps F and NRI with type 28; the FU header carries the unit's type.
  EXPECT_EQ(payloads[1].prefix[0], 0x7C);
  // Type 5 with the start bit gives 0x85; with the end bit on the last fragment it gives 0x45.
  EXPECT_EQ(payloads[1].prefix[1], 0x85);
  EXPECT_EQ(payloads[2].prefix[1], 0x45);
  // No fragment body contains the unit's header byte, so it is put back first, as a receiver would
  // do from the FU headers.
  util::Bytes rebuilt = {idr[0]};
  for (const auto& fragment : payloads.subspan(1)) {
    rebuilt.insert(rebuilt.end(), fragment.body.begin(), fragment.body.end());
  }
  EXPECT_EQ(rebuilt, idr);
}

// A unit of parameter sets alone yields no payload. The sets go out ahead of the next unit's slice
// and are not repeated for the one after.
TEST(H264Packetizer, HoldsParameterSetsForTheNextUnit) {
  H264Packetizer packetizer;
  EXPECT_TRUE(packetizer.Packetize(UnitOf({Nal(9, 2), Nal(7, 10), Nal(8, 4)})).empty());
  EXPECT_EQ(Describe(packetizer.Packetize(UnitOf({Nal(5, 100)}))),
            (std::vector<std::string>{"STAP-A 7:10 8:4", "NAL 5:100"}));
  EXPECT_EQ(Describe(packetizer.Packetize(UnitOf({Nal(1, 100)}))),
            (std::vector<std::string>{"NAL 1:100"}));
}

TEST(H264Packetizer, OddInput) {
  struct Odd {
    const char* name;
    util::Bytes unit;
    std::vector<std::string> want;
  };
  util::Bytes slice = Nal(1, 6);
  util::Bytes garbageFirst = {0xAA, 0xBB, 0, 0, 1};
  garbageFirst.insert(garbageFirst.end(), slice.begin(), slice.end());
  // Three start codes in a row, the last with four bytes, so the units between them are empty and
  // must yield no payloads.
  util::Bytes emptyUnits = {0, 0, 1, 0, 0, 1, 0, 0, 0, 1};
  emptyUnits.insert(emptyUnits.end(), slice.begin(), slice.end());
  const std::vector<Odd> cases = {
      {"empty", {}, {}},
      {"no start code", slice, {}},
      {"start code only", {0, 0, 0, 1}, {}},
      {"bytes before the first start code", garbageFirst, {"NAL 1:6"}},
      {"empty units between start codes", emptyUnits, {"NAL 1:6"}},
      {"one-byte unit at the end", {0, 0, 1, 0x41}, {"NAL 1:1"}},
      {"zeros at the end stay in the unit", {0, 0, 1, 0x41, 0, 0}, {"NAL 1:3"}},
  };
  for (const Odd& c : cases) {
    H264Packetizer packetizer;
    EXPECT_EQ(Describe(packetizer.Packetize(c.unit)), c.want) << c.name;
  }
}

TEST(H264Packetizer, SmallerMtu) {
  // With a limit of 100, the sets would need 1 + 2 + 60 + 2 + 40 = 105 bytes and go singly; the
  // slice's 200 bytes after its header split into 98 + 98 + 4.
  H264Packetizer packetizer(100);
  EXPECT_EQ(Describe(packetizer.Packetize(UnitOf({Nal(7, 60), Nal(8, 40), Nal(1, 201)}))),
            (std::vector<std::string>{"NAL 7:60", "NAL 8:40", "FU-A 1 S 98", "FU-A 1 - 98",
                                      "FU-A 1 E 4"}));
}

}  // namespace
}  // namespace wayfern::host
