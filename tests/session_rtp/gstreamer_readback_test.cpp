// Our packets read back by GStreamer, an implementation that was not written against ours: the
// H.264 depayloader for the payloads, the RTP buffer reader for header and extensions.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <vector>

#include "h264_units.h"
#include "session/h264_packetizer.h"
#include "session/rtp_packet.h"

// GLib drops a block that its library constructor allocated (tests/lsan.supp). GLib has no frame
// pointers, so only the slow unwinder sees that the allocation comes from there.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace wayfern::host {
namespace {

using test::Nal;
using test::UnitOf;

// The units of a byte stream whose units do not end in a zero byte.
std::vector<util::Bytes> SplitStream(const util::Bytes& stream) {
  // A start is the index just past a 00 00 01 code. A four-byte code matches at its last three
  // bytes, so both lengths are found.
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at + 3 <= stream.size(); ++at) {
    if (stream[at] == 0 && stream[at + 1] == 0 && stream[at + 2] == 1) starts.push_back(at + 3);
  }
  std::vector<util::Bytes> nals;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // A unit runs up to the three bytes of the next code. Before a four-byte code that leaves one
    // extra zero on the unit, which the loop below strips; a unit that really ended in zero would
    // be shortened too.
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] - 3 : stream.size();
    util::Bytes nal(stream.begin() + starts[i], stream.begin() + end);
    while (!nal.empty() && nal.back() == 0) nal.pop_back();
    nals.push_back(nal);
  }
  return nals;
}

// Sends five access units through packetizer, RTP writer and depayloader, then compares the units
// that come out with those that went in.
TEST(H264Depayloader, ReadsWhatThePacketizerWrote) {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=src format=time caps=\"application/x-rtp,media=video,clock-rate=90000,"
      "encoding-name=H264,payload=96\" ! rtph264depay ! "
      "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=sink sync=false",
      &error);
  ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  // Neither set ends in a zero byte, as SplitStream needs.
  const util::Bytes sps = {0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0, 0x47, 0xFE, 0xC8};
  const util::Bytes pps = {0x68, 0xCE, 0x3C, 0x80};
  // The slice sizes sit on both sides of the 1200-byte payload limit: 1199 and 1200 fit whole,
  // 1201 needs two fragments.
  const std::vector<std::vector<util::Bytes>> units = {
      {Nal(9, 2), sps, pps, Nal(6, 30), Nal(5, 5000)},
      {Nal(9, 2), Nal(1, 800)},
      {Nal(1, 1200), Nal(1, 2500), Nal(12, 100)},
      {Nal(1, 1201)},
      {sps, pps, Nal(5, 1199)},
  };
  std::vector<util::Bytes> want;
  H264Packetizer packetizer;
  // The first access unit takes seven packets (one aggregate, the SEI, five fragments), so the
  // numbers run from 65530 to 65535 and then to 0 within it.
  std::uint16_t sequence = 65530;  // wraps inside the stream
  for (std::size_t i = 0; i < units.size(); ++i) {
    for (const util::Bytes& nal : units[i]) {
      const int type = nal[0] & 0x1F;
      // Delimiters (9) and filler (12) are dropped by the packetizer, so they are not expected
      // back.
      if (type != 9 && type != 12) want.push_back(nal);
    }
    const util::Bytes unit = UnitOf(units[i]);
    const auto payloads = packetizer.Packetize(unit);
    for (std::size_t k = 0; k < payloads.size(); ++k) {
      // The marker goes on the last payload of the access unit. All its packets share one
      // timestamp; 3000 ticks of the 90 kHz clock are 1/30 s, matching the buffer time below.
      RtpHeader header{96, k + 1 == payloads.size(), sequence++,
                       static_cast<std::uint32_t>(i * 3000), 0x1234};
      std::uint8_t packet[kMaxRtpPacketSize];
      const std::size_t size = WriteRtpPacket(packet, header, {}, payloads[k]);
      ASSERT_GT(size, 0u);
      GstBuffer* buffer = gst_buffer_new_memdup(packet, size);
      GST_BUFFER_PTS(buffer) = i * GST_SECOND / 30;
      // The push takes ownership of the buffer, so there is no unref here.
      ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src), buffer), GST_FLOW_OK);
    }
  }
  // End of stream makes the depayloader finish the last unit and lets the pull loop below end
  // without waiting for its timeout.
  gst_app_src_end_of_stream(GST_APP_SRC(src));

  util::Bytes stream;
  int samples = 0;
  // Null means end of stream or five seconds without a sample, so a stalled pipeline fails the
  // checks below instead of hanging.
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND)) {
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    stream.insert(stream.end(), map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
    ++samples;
  }
  // With alignment=au in the caps, one sample is one access unit.
  EXPECT_EQ(samples, static_cast<int>(units.size()));
  EXPECT_EQ(SplitStream(stream), want);

  // An element must be in the NULL state before its last reference goes. The by-name lookups
  // returned references of their own, released here as well.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}

TEST(RtpBufferReader, ReadsHeaderAndExtensions) {
  gst_init(nullptr, nullptr);
  const util::Bytes body = {0x65, 1, 2, 3};
  const RtpHeader header{104, true, 0xFFFE, 0x89ABCDEF, 0x01020304};
  // Element 3 carries one 24-bit value; element 5 carries two 12-bit values packed into three
  // bytes, 0x123 and 0x456 giving 12 34 56.
  const RtpExtensions extensions{3, 0xABCDEF, 5, 0x123, 0x456};
  std::uint8_t packet[kMaxRtpPacketSize];
  const std::size_t size = WriteRtpPacket(packet, header, extensions, RtpPayload{{}, 0, body});
  ASSERT_GT(size, 0u);

  GstBuffer* buffer = gst_buffer_new_memdup(packet, size);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  // Mapping parses the RTP header and fails on a malformed one. It must be undone before the
  // buffer is released.
  ASSERT_TRUE(gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp));
  EXPECT_EQ(gst_rtp_buffer_get_payload_type(&rtp), 104);
  EXPECT_TRUE(gst_rtp_buffer_get_marker(&rtp));
  EXPECT_EQ(gst_rtp_buffer_get_seq(&rtp), 0xFFFE);
  EXPECT_EQ(gst_rtp_buffer_get_timestamp(&rtp), 0x89ABCDEFu);
  EXPECT_EQ(gst_rtp_buffer_get_ssrc(&rtp), 0x01020304u);
  EXPECT_EQ(gst_rtp_buffer_get_payload_len(&rtp), body.size());

  // Copies out the first element with the given id, or returns an empty vector if there is none.
  // The pointer GStreamer hands back lies inside the mapped packet, hence the copy.
  auto element = [&](std::uint8_t id) {
    gpointer data = nullptr;
    guint length = 0;
    if (!gst_rtp_buffer_get_extension_onebyte_header(&rtp, id, 0, &data, &length)) {
      return util::Bytes{};
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return util::Bytes(bytes, bytes + length);
  };
  EXPECT_EQ(element(3), (util::Bytes{0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(element(5), (util::Bytes{0x12, 0x34, 0x56}));
  // Id 4 was not written, so the reader must not find it between 3 and 5.
  EXPECT_TRUE(element(4).empty());
  gst_rtp_buffer_unmap(&rtp);
  gst_buffer_unref(buffer);
}

}  // namespace
}  // namespace wayfern::host
