#include "h264_clip.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

namespace wayfern::testing {

std::vector<EncodedPicture> EncodeClip(const ClipOptions& options) {
  gst_init(nullptr, nullptr);
  std::string description =
      "videotestsrc num-buffers=" + std::to_string(options.pictures) +
      " pattern=" + options.pattern + " foreground-color=" + std::to_string(options.argb) +
      " ! video/x-raw,format=I420,width=" + std::to_string(options.width) +
      ",height=" + std::to_string(options.height) +
      ",framerate=30/1 ! x264enc tune=zerolatency speed-preset=ultrafast bframes=0 bitrate=" +
      std::to_string(options.kbps) + " key-int-max=" + std::to_string(options.keyInterval) +
      " ! video/x-h264,profile=constrained-baseline,stream-format=byte-stream,alignment=au"
      " ! appsink name=out sync=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (error) {
    g_error_free(error);
    if (pipeline) gst_object_unref(pipeline);
    return {};
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::vector<EncodedPicture> pictures;
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      pictures.push_back({util::Bytes(map.data, map.data + map.size),
                          !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)});
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return pictures;
}

}  // namespace wayfern::testing
