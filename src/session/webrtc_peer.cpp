// The Peer on GStreamer 1.22 webrtcbin. Our own RTP packets enter through one appsrc per track;
// the viewer's RTCP is read from rtpbin's internal session. Workarounds for this version are
// explained where they are made.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "host/rate_control.h"
#include "session/callback_gate.h"
#include "session/ice_servers.h"
#include "session/link_watch.h"
#include "session/message_assembler.h"
#include "session/path_text.h"
#include "session/peer.h"
#include "session/rtcp_feedback.h"
#include "session/video_track.h"

namespace wayfern::host {
namespace {

constexpr const char* kAbsSendTimeUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
constexpr const char* kPlayoutDelayUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
// The ids our offer proposes; the answer's are the ones used.
constexpr int kAbsSendTimeOfferID = 3;
constexpr int kPlayoutDelayOfferID = 4;

struct H264Format {
  int payloadType;
  const char* profileLevelID;
};
constexpr H264Format kH264Formats[] = {{102, "640c34"}, {104, "42e034"}};

// Without max-message-size in the offer both sides stay at 65536; with it Chromium allows
// 262144, the most either side sends in one message.
constexpr std::size_t kDefaultMessageSize = 65536;
constexpr std::size_t kLargestMessage = 262144;
constexpr guint64 kAudioBacklogLimit = 64001;
constexpr auto kWatchInterval = std::chrono::milliseconds(200);
// A NACKed packet is resent from the track's 1024-packet history with the bytes first sent, on
// the same SSRC and sequence number. srtpenc refuses a repeat unless allowed, and a packet older
// than its replay window even then, which stops RTP for the rest of the session; a window wider
// than the history takes every resend.
constexpr guint kReplayWindow = 2048;
// Sender reports once a second (rtpsession's default minimum is 5 s): viewers take round trip
// and lip sync from them.
constexpr guint64 kRtcpInterval = GST_SECOND;
// What a track's appsrc may hold when the stack stops taking packets: about two seconds at the
// highest target, instead of growing without bound.
constexpr guint64 kQueuedVideoLimit = 4 * 1024 * 1024;

void StartGStreamer() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    // dtlsdec makes the process's one certificate (RSA 2048, up to a second) when first created;
    // every later webrtcbin reuses it.
    if (GstElement* dtls = gst_element_factory_make("dtlsdec", nullptr)) gst_object_unref(dtls);
  });
}

std::string DtlsStateName(GstWebRTCDTLSTransportState state) {
  switch (state) {
    case GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW:
      return "new";
    case GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED:
      return "closed";
    case GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED:
      return "failed";
    case GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTING:
      return "connecting";
    case GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED:
      return "connected";
  }
  return "";
}

// An SRTP packet, not SRTCP (RTCP's packet types 192-223 share the mux), DTLS or STUN.
bool EncryptedVideo(GstBuffer* buffer) {
  guint8 head[2];
  if (gst_buffer_extract(buffer, 0, head, 2) != 2 || head[0] >> 6 != 2) return false;
  guint8 type = head[1] & 0x7f;
  return type < 64 || type > 95;
}

std::string IceStateName(GstWebRTCICEConnectionState state) {
  switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
      return "new";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      return "checking";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
      return "connected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      return "completed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      return "failed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      return "disconnected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      return "closed";
  }
  return "";
}

// One structure per payload type. The literal a-rtcp-fb field is the only way to get goog-remb
// into the SDP (rtcp-fb-goog-remb is ignored), transport-cc must be refused explicitly, and the
// a=ssrc lines Chromium routes by come only from the ssrc field.
GstCaps* CodecPreferences(std::uint32_t ssrc) {
  GstCaps* caps = gst_caps_new_empty();
  for (const auto& format : kH264Formats) {
    std::string remb = std::to_string(format.payloadType) + " goog-remb";
    gst_caps_append_structure(
        caps, gst_structure_new(
                  "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                  G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT,
                  format.payloadType, "packetization-mode", G_TYPE_STRING, "1", "profile-level-id",
                  G_TYPE_STRING, format.profileLevelID, "level-asymmetry-allowed", G_TYPE_STRING,
                  "1", "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli", G_TYPE_BOOLEAN,
                  TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-transport-cc",
                  G_TYPE_BOOLEAN, FALSE, "a-rtcp-fb", G_TYPE_STRING, remb.c_str(),
                  ("extmap-" + std::to_string(kAbsSendTimeOfferID)).c_str(), G_TYPE_STRING,
                  kAbsSendTimeUri, ("extmap-" + std::to_string(kPlayoutDelayOfferID)).c_str(),
                  G_TYPE_STRING, kPlayoutDelayUri, "ssrc", G_TYPE_UINT, ssrc, nullptr));
  }
  return caps;
}

// What one video section of the answer settled.
struct AnsweredVideo {
  int payloadType = 0;
  std::uint8_t absSendTimeID = 0;
  std::uint8_t playoutDelayID = 0;
};

int ParseSmallNumber(const char* text, int limit) {
  if (!text || !g_ascii_isdigit(*text)) return -1;
  char* end = nullptr;
  guint64 value = g_ascii_strtoull(text, &end, 10);
  if (value > static_cast<guint64>(limit)) return -1;
  return static_cast<int>(value);
}

bool HasAttribute(const GstSDPMedia* media, const char* key) {
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    if (g_strcmp0(gst_sdp_media_get_attribute(media, i)->key, key) == 0) return true;
  }
  return false;
}

// The first format of the section that is one of our H.264 payload types, and the ids of the
// two extensions; nullopt when the section refuses video or offers none of ours. Only a
// receiving section answers our sending one; webrtcbin 1.22 refuses any other direction only
// after it has already moved to the stable state, which spoils the peer for a good answer.
std::optional<AnsweredVideo> ReadVideoSection(const GstSDPMedia* media) {
  if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0) return std::nullopt;
  if (gst_sdp_media_get_port(media) == 0 || !HasAttribute(media, "recvonly")) {
    return std::nullopt;
  }
  AnsweredVideo video;
  for (guint i = 0; i < gst_sdp_media_formats_len(media) && !video.payloadType; ++i) {
    int type = ParseSmallNumber(gst_sdp_media_get_format(media, i), 127);
    std::string rtpmap = std::to_string(type) + " H264/90000";
    for (const auto& format : kH264Formats) {
      if (type != format.payloadType) continue;
      for (guint j = 0; j < gst_sdp_media_attributes_len(media); ++j) {
        const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, j);
        if (g_strcmp0(attribute->key, "rtpmap") == 0 && attribute->value &&
            g_ascii_strcasecmp(attribute->value, rtpmap.c_str()) == 0) {
          video.payloadType = type;
        }
      }
    }
  }
  if (!video.payloadType) return std::nullopt;
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, i);
    if (g_strcmp0(attribute->key, "extmap") != 0 || !attribute->value) continue;
    std::string_view value = attribute->value;
    int id = ParseSmallNumber(attribute->value, 14);
    if (id < 1) continue;
    if (value.ends_with(" ") || value.find(' ') == std::string_view::npos) continue;
    std::string_view uri = value.substr(value.find(' ') + 1);
    if (uri.find(' ') != std::string_view::npos) uri = uri.substr(0, uri.find(' '));
    if (uri == kAbsSendTimeUri) video.absSendTimeID = static_cast<std::uint8_t>(id);
    if (uri == kPlayoutDelayUri) video.playoutDelayID = static_cast<std::uint8_t>(id);
  }
  return video;
}

std::size_t ReadMaxMessageSize(const GstSDPMessage* sdp) {
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
    if (g_strcmp0(gst_sdp_media_get_media(media), "application") != 0) continue;
    const char* value = gst_sdp_media_get_attribute_val(media, "max-message-size");
    if (!value || !g_ascii_isdigit(*value)) return kDefaultMessageSize;
    guint64 size = g_ascii_strtoull(value, nullptr, 10);
    // 0 means no limit; webrtcbin never sends more than kLargestMessage at once.
    if (size == 0 || size > kLargestMessage) return kLargestMessage;
    return static_cast<std::size_t>(size);
  }
  return kDefaultMessageSize;
}

// The reply of a finished promise, or the error it carries.
util::Result<const GstStructure*> PromiseReply(GstPromise* promise, const char* what) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    return util::Error{std::string("The WebRTC stack did not ") + what + "."};
  }
  const GstStructure* reply = gst_promise_get_reply(promise);
  GError* error = nullptr;
  if (reply && gst_structure_has_field(reply, "error")) {
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = std::string("The WebRTC stack could not ") + what +
                       (error ? std::string(": ") + error->message : std::string()) + ".";
    if (error) g_error_free(error);
    return util::Error{text};
  }
  return reply;
}

util::Status SetDescription(GstElement* webrtc, const char* signal,
                            GstWebRTCSessionDescription* description, const char* what) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc, signal, description, promise);
  auto reply = PromiseReply(promise, what);
  gst_promise_unref(promise);
  if (!reply) return reply.error();
  return util::Ok();
}

// Candidates are "candidate:<foundation> <component> <transport> <priority> <address> ...".
bool MulticastDnsCandidate(const std::string& candidate) {
  gchar** fields = g_strsplit(candidate.c_str(), " ", 6);
  bool local = g_strv_length(fields) >= 5 && g_str_has_suffix(fields[4], ".local");
  g_strfreev(fields);
  return local;
}

PathEnd EndOf(NiceCandidate* candidate) {
  PathEnd end;
  if (!candidate) return end;
  end.relayed = candidate->type == NICE_CANDIDATE_TYPE_RELAYED;
  end.host = candidate->type == NICE_CANDIDATE_TYPE_HOST;
  char text[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&candidate->addr, text);
  end.address = text;
  return end;
}

class WebRtcPeer;

struct PendingCandidate {
  std::string candidate;
  std::uint16_t line = 0;
};

struct TrackSlot {
  std::unique_ptr<RtpVideoTrack> track;
  GstElement* appsrc = nullptr;  // our own reference
};

class WebRtcPeer final : public Peer {
 public:
  explicit WebRtcPeer(PeerOptions options)
      : options_(std::move(options)),
        clock_(options_.clock ? *options_.clock : util::SystemClock()),
        textAssembler_(kLargestMessage),
        dataAssembler_(kLargestMessage) {}

  ~WebRtcPeer() override {
    Close();
    for (auto& slot : tracks_) gst_object_unref(slot.appsrc);
  }

  util::Status Init();

  util::Result<VideoTrack*> AddDisplayTrack(const std::string& id) override;
  util::Status AddAudioChannel() override;
  void SendAudio(util::ByteView packet) override;
  void Send(const util::Json& message) override;
  bool ControlOpen() const override { return controlOpen_.load() && !closed_.load(); }
  std::size_t MaxMessageSize() const override { return maxMessageSize_.load(); }
  util::Result<std::string> MakeOffer() override;
  util::Status AcceptAnswer(const std::string& sdp) override;
  void AddCandidate(const util::Json& message) override;
  std::string Path() override {
    std::lock_guard lock(pathMu_);
    return path_;
  }
  bool Connected() const override { return connected_.load(); }
  void Close() override;

 private:
  GstWebRTCDataChannel* createChannel(const char* label, GstStructure* options);
  void watchDtls();
  bool dropOnWire(GstBuffer* buffer);
  void addToStack(const PendingCandidate& candidate);
  void applyAnswer(const GstSDPMessage* sdp, const std::vector<AnsweredVideo>& videos);
  void watchRtcp();
  void onRtcp(GstBuffer* buffer);
  void onControlPiece(util::ByteView piece, bool text);
  void traffic();
  void report(std::optional<std::string> text);  // linkMu_ held
  void watchLink();

  static void iceCandidateThunk(GstElement*, guint line, gchar* candidate, gpointer self);
  static void iceStateThunk(GObject*, GParamSpec*, gpointer self);
  static void selectedPairThunk(NiceAgent*, guint, guint, NiceCandidate* local,
                                NiceCandidate* remote, gpointer self);
  static void channelOpenThunk(GstWebRTCDataChannel* channel, gpointer self);
  static void channelCloseThunk(GstWebRTCDataChannel* channel, gpointer self);
  static void stringThunk(GstWebRTCDataChannel* channel, gchar* text, gpointer self);
  static void dataThunk(GstWebRTCDataChannel* channel, GBytes* data, gpointer self);
  static void rtcpThunk(GObject*, GstBuffer* buffer, gpointer self);
  static void dtlsStateThunk(GObject* transport, GParamSpec*, gpointer self);
  static void elementAddedThunk(GstBin*, GstBin*, GstElement* element, gpointer self);
  static GstPadProbeReturn wireProbeThunk(GstPad*, GstPadProbeInfo* info, gpointer self);
  static GstBusSyncReply busThunk(GstBus*, GstMessage* message, gpointer self);

  PeerOptions options_;
  util::Clock& clock_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  NiceAgent* agent_ = nullptr;
  GObject* rtpSession_ = nullptr;
  GObject* dtls_ = nullptr;
  std::atomic<std::uint64_t> wirePackets_{0};  // for the drop hook
  GstWebRTCDataChannel* control_ = nullptr;
  GstWebRTCDataChannel* audio_ = nullptr;
  std::atomic<bool> controlOpen_{false};
  std::atomic<bool> audioOpen_{false};
  std::vector<TrackSlot> tracks_;
  CallbackGate gate_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> connected_{false};
  std::atomic<std::size_t> maxMessageSize_{kDefaultMessageSize};

  std::mutex mu_;  // haveRemote_, pending_
  bool haveRemote_ = false;
  std::vector<PendingCandidate> pending_;

  std::mutex midsMu_;
  std::vector<std::string> mids_;  // of our offer's sections, by index
  std::set<guint> videoSections_;  // indexes of our offer's video sections

  // Text and binary messages each have their own: a small binary message was seen to arrive
  // between the pieces of a large text.
  std::mutex assemblerMu_;
  MessageAssembler textAssembler_;
  MessageAssembler dataAssembler_;

  std::mutex pathMu_;
  std::string path_ = "unknown";

  std::mutex linkMu_;  // watch_, reports_, stopWatch_
  std::condition_variable linkChanged_;
  LinkWatch watch_;
  std::deque<std::string> reports_;
  bool stopWatch_ = false;
  std::thread watcher_;
};

util::Status WebRtcPeer::Init() {
  pipeline_ = gst_pipeline_new(nullptr);
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (!webrtc_) {
    return util::Error{"The WebRTC stack is missing: GStreamer's webrtcbin could not be made."};
  }
  g_signal_connect(webrtc_, "deep-element-added", G_CALLBACK(elementAddedThunk), this);
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
  gst_bus_set_sync_handler(bus, busThunk, this, nullptr);
  gst_object_unref(bus);

  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  StackIceServers servers = ToStackIceServers(options_.ice);
  if (!servers.stun.empty()) g_object_set(webrtc_, "stun-server", servers.stun.c_str(), nullptr);
  for (const auto& turn : servers.turn) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc_, "add-turn-server", turn.c_str(), &added);
  }

  // libnice gathers no loopback candidates by itself, and once one address is added it uses
  // only the added ones: so every interface address goes in, and 127.0.0.1 as well, for a
  // viewer on this same computer.
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  if (ice) {
    g_object_get(ice, "agent", &agent_, nullptr);
    gst_object_unref(ice);
  }
  if (agent_) {
    GList* ips = nice_interfaces_get_local_ips(FALSE);
    ips = g_list_append(ips, g_strdup("127.0.0.1"));
    for (GList* ip = ips; ip; ip = ip->next) {
      NiceAddress address;
      nice_address_init(&address);
      if (nice_address_set_from_string(&address, static_cast<const char*>(ip->data))) {
        nice_agent_add_local_address(agent_, &address);
      }
    }
    g_list_free_full(ips, g_free);
    g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(selectedPairThunk), this);
  }

  g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(iceCandidateThunk), this);
  g_signal_connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(iceStateThunk), this);
  // Data channels can be made only once the pipeline plays.
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return util::Error{"The WebRTC stack did not start."};
  }
  control_ = createChannel("control", nullptr);
  if (!control_) return util::Error{"The WebRTC stack could not make the control channel."};
  watcher_ = std::thread([this] { watchLink(); });
  return util::Ok();
}

GstWebRTCDataChannel* WebRtcPeer::createChannel(const char* label, GstStructure* options) {
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(webrtc_, "create-data-channel", label, options, &channel);
  if (options) gst_structure_free(options);
  if (!channel) return nullptr;
  g_signal_connect(channel, "on-open", G_CALLBACK(channelOpenThunk), this);
  g_signal_connect(channel, "on-close", G_CALLBACK(channelCloseThunk), this);
  g_signal_connect(channel, "on-message-string", G_CALLBACK(stringThunk), this);
  g_signal_connect(channel, "on-message-data", G_CALLBACK(dataThunk), this);
  return channel;
}

util::Result<VideoTrack*> WebRtcPeer::AddDisplayTrack(const std::string& id) {
  if (closed_.load()) return util::Error{"The connection is closed."};
  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  if (!appsrc) return util::Error{"The WebRTC stack could not make a video source."};
  g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE,
               "max-bytes", kQueuedVideoLimit, "leaky-type", GST_APP_LEAKY_TYPE_DOWNSTREAM,
               nullptr);
  gst_bin_add(GST_BIN(pipeline_), appsrc);
  GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
  GstPad* source = gst_element_get_static_pad(appsrc, "src");
  bool linked = sink && gst_pad_link(source, sink) == GST_PAD_LINK_OK;
  gst_object_unref(source);
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  if (linked) g_object_get(sink, "transceiver", &transceiver, nullptr);
  if (sink) gst_object_unref(sink);
  if (!transceiver) {
    gst_bin_remove(GST_BIN(pipeline_), appsrc);
    return util::Error{"The WebRTC stack could not add a video track."};
  }
  std::uint32_t ssrc;
  {
    std::random_device seed;
    do {
      ssrc = std::uniform_int_distribution<std::uint32_t>()(seed);
    } while (ssrc == 0 || std::any_of(tracks_.begin(), tracks_.end(),
                                      [&](const TrackSlot& s) { return s.track->SSRC() == ssrc; }));
  }
  GstCaps* preferences = CodecPreferences(ssrc);
  g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
               "codec-preferences", preferences, nullptr);
  gst_caps_unref(preferences);
  gst_object_unref(transceiver);
  gst_element_sync_state_with_parent(appsrc);

  gst_object_ref(appsrc);
  RtpVideoTrack::Options trackOptions;
  trackOptions.id = id;
  trackOptions.ssrc = ssrc;
  trackOptions.rate = options_.rate;
  trackOptions.clock = &clock_;
  trackOptions.connected = &connected_;
  trackOptions.sink = [appsrc](util::ByteView packet) {
    GstBuffer* buffer = gst_buffer_new_memdup(packet.data(), packet.size());
    return gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer) == GST_FLOW_OK;
  };
  tracks_.push_back({std::make_unique<RtpVideoTrack>(std::move(trackOptions)), appsrc});
  return static_cast<VideoTrack*>(tracks_.back().track.get());
}

util::Status WebRtcPeer::AddAudioChannel() {
  if (closed_.load()) return util::Error{"The connection is closed."};
  audio_ = createChannel("audio", gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, FALSE,
                                                    "max-retransmits", G_TYPE_INT, 0, nullptr));
  if (!audio_) return util::Error{"The WebRTC stack could not make the audio channel."};
  return util::Ok();
}

void WebRtcPeer::SendAudio(util::ByteView packet) {
  if (!audio_ || !audioOpen_.load()) return;
  gate_.Run([&] {
    guint64 waiting = 0;
    g_object_get(audio_, "buffered-amount", &waiting, nullptr);
    if (waiting >= kAudioBacklogLimit) return;
    GBytes* bytes = g_bytes_new(packet.data(), packet.size());
    GError* error = nullptr;
    if (!gst_webrtc_data_channel_send_data_full(audio_, bytes, &error) && error) {
      g_error_free(error);
    }
    g_bytes_unref(bytes);
  });
}

void WebRtcPeer::Send(const util::Json& message) {
  if (!control_ || !controlOpen_.load()) return;
  std::string text = util::DumpJson(message);
  gate_.Run([&] {
    GError* error = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(control_, text.c_str(), &error) && error) {
      options_.logf("host: a control message of %d bytes was not sent: %v", text.size(),
                    error->message);
      g_error_free(error);
    }
  });
}

util::Result<std::string> WebRtcPeer::MakeOffer() {
  if (closed_.load()) return util::Error{"The connection is closed."};
  // on-negotiation-needed may fire before the channels exist, so the offer is made here.
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
  auto reply = PromiseReply(promise, "make the offer");
  GstWebRTCSessionDescription* offer = nullptr;
  if (reply) {
    gst_structure_get(*reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  }
  gst_promise_unref(promise);
  if (!reply) return reply.error();
  if (!offer) return util::Error{"The WebRTC stack made no offer."};
  std::vector<std::string> mids;
  std::set<guint> videoSections;
  for (guint i = 0; i < gst_sdp_message_medias_len(offer->sdp); ++i) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(offer->sdp, i));
    const char* mid = gst_sdp_media_get_attribute_val(media, "mid");
    mids.emplace_back(mid ? mid : "");
    if (g_strcmp0(gst_sdp_media_get_media(media), "video") == 0) videoSections.insert(i);
    // webrtcbin offers no max-message-size, which holds both sides to 65536 bytes; it accepts
    // the line added by hand.
    if (g_strcmp0(gst_sdp_media_get_media(media), "application") == 0 &&
        !gst_sdp_media_get_attribute_val(media, "max-message-size")) {
      gst_sdp_media_add_attribute(media, "max-message-size",
                                  std::to_string(kLargestMessage).c_str());
    }
  }
  {
    std::lock_guard lock(midsMu_);
    mids_ = mids;
    videoSections_ = videoSections;
  }
  gchar* text = gst_sdp_message_as_text(offer->sdp);
  std::string sdp = text;
  g_free(text);
  util::Status applied = SetDescription(webrtc_, "set-local-description", offer, "apply the offer");
  gst_webrtc_session_description_free(offer);
  if (!applied) return applied.error();
  return sdp;
}

util::Status WebRtcPeer::AcceptAnswer(const std::string& sdp) {
  if (closed_.load()) return util::Error{"The connection is closed."};
  {
    std::lock_guard lock(mu_);
    if (haveRemote_) return util::Error{"The answer was already applied."};
  }
  std::size_t sections;
  std::set<guint> videoSections;
  {
    std::lock_guard lock(midsMu_);
    sections = mids_.size();
    videoSections = videoSections_;
  }
  if (sections == 0) return util::Error{"No offer was made."};
  if (sdp.empty()) return util::Error{"The answer is empty."};
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                   static_cast<guint>(sdp.size()), message) != GST_SDP_OK ||
      gst_sdp_message_medias_len(message) != sections) {
    gst_sdp_message_free(message);
    return util::Error{"The answer does not match the offer."};
  }
  // webrtcbin lays the tracks' sections out in the order the tracks were added.
  std::vector<AnsweredVideo> videos;
  guint index = 0;
  for (std::size_t i = 0; i < tracks_.size(); ++i, ++index) {
    while (index < sections && videoSections.count(index) == 0) ++index;
    std::optional<AnsweredVideo> video;
    if (index < sections) video = ReadVideoSection(gst_sdp_message_get_media(message, index));
    if (!video) {
      gst_sdp_message_free(message);
      return util::Error{"The answer accepts no H.264 video we offered."};
    }
    videos.push_back(*video);
  }
  GstSDPMessage* copy = nullptr;
  gst_sdp_message_copy(message, &copy);
  GstWebRTCSessionDescription* answer =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, copy);
  util::Status applied =
      SetDescription(webrtc_, "set-remote-description", answer, "apply the answer");
  gst_webrtc_session_description_free(answer);
  if (applied) applyAnswer(message, videos);
  gst_sdp_message_free(message);
  if (!applied) return applied;

  std::vector<PendingCandidate> held;
  {
    std::lock_guard lock(mu_);
    haveRemote_ = true;
    held.swap(pending_);
  }
  for (const auto& candidate : held) addToStack(candidate);
  return util::Ok();
}

void WebRtcPeer::applyAnswer(const GstSDPMessage* sdp, const std::vector<AnsweredVideo>& videos) {
  maxMessageSize_.store(ReadMaxMessageSize(sdp));
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    auto& slot = tracks_[i];
    // Fixed caps only now: given before the offer, they would narrow it to one payload type.
    GstCaps* caps = gst_caps_new_simple(
        "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
        "H264", "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT, videos[i].payloadType,
        "ssrc", G_TYPE_UINT, slot.track->SSRC(), nullptr);
    gst_app_src_set_caps(GST_APP_SRC(slot.appsrc), caps);
    gst_caps_unref(caps);
    slot.track->Negotiated(static_cast<std::uint8_t>(videos[i].payloadType),
                           videos[i].absSendTimeID, videos[i].playoutDelayID);
  }
  watchDtls();
  watchRtcp();
}

// Every section shares the one bundled DTLS transport; the first transceiver's sender holds it.
void WebRtcPeer::watchDtls() {
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_signal_emit_by_name(webrtc_, "get-transceiver", 0, &transceiver);
  GstWebRTCRTPSender* sender = nullptr;
  if (transceiver) g_object_get(transceiver, "sender", &sender, nullptr);
  GstWebRTCDTLSTransport* transport = nullptr;
  if (sender) g_object_get(sender, "transport", &transport, nullptr);
  if (sender) gst_object_unref(sender);
  if (transceiver) gst_object_unref(transceiver);
  if (!transport) {
    // Without the transport's state the link would never read as up.
    options_.logf("host: the WebRTC stack gave no DTLS transport to watch");
    std::lock_guard lock(linkMu_);
    report(watch_.OnStackError());
    return;
  }
  dtls_ = G_OBJECT(transport);
  g_signal_connect(dtls_, "notify::state", G_CALLBACK(dtlsStateThunk), this);
  // The handshake may have ended before the handler was in place.
  dtlsStateThunk(dtls_, nullptr, this);
}

// The viewer's RTCP for every video stream passes rtpbin's one bundled session.
void WebRtcPeer::watchRtcp() {
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
  if (!rtpbin) return;
  GObject* session = nullptr;
  g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
  gst_object_unref(rtpbin);
  if (!session) {
    options_.logf("host: the viewer's RTCP cannot be read; no feedback will reach the video");
    return;
  }
  rtpSession_ = session;
  g_object_set(rtpSession_, "rtcp-min-interval", kRtcpInterval, nullptr);
  g_signal_connect(rtpSession_, "on-receiving-rtcp", G_CALLBACK(rtcpThunk), this);
}

void WebRtcPeer::AddCandidate(const util::Json& message) {
  std::string candidate = util::JsonString(message, "candidate");
  if (candidate.empty()) return;
  // Multicast DNS is off: a name we would have to resolve is never used.
  if (MulticastDnsCandidate(candidate)) return;
  PendingCandidate entry{std::move(candidate), 0};
  if (util::JsonNumberIfPresent(message, "line")) {
    entry.line = static_cast<std::uint16_t>(util::JsonInt(message, "line"));
  }
  {
    std::lock_guard lock(mu_);
    if (!haveRemote_) {
      pending_.push_back(std::move(entry));
      return;
    }
  }
  addToStack(entry);
}

void WebRtcPeer::addToStack(const PendingCandidate& candidate) {
  gate_.Run([&] {
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(candidate.line),
                          candidate.candidate.c_str());
  });
}

void WebRtcPeer::Close() {
  if (closed_.exchange(true)) return;
  connected_.store(false);
  gate_.Close();
  {
    std::lock_guard lock(linkMu_);
    stopWatch_ = true;
  }
  linkChanged_.notify_all();
  if (watcher_.joinable()) {
    if (watcher_.get_id() == std::this_thread::get_id()) {
      watcher_.detach();
    } else {
      watcher_.join();
    }
  }
  if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_NULL);
  if (rtpSession_) {
    g_signal_handlers_disconnect_by_data(rtpSession_, this);
    g_object_unref(rtpSession_);
    rtpSession_ = nullptr;
  }
  if (dtls_) {
    g_signal_handlers_disconnect_by_data(dtls_, this);
    g_object_unref(dtls_);
    dtls_ = nullptr;
  }
  for (GstWebRTCDataChannel** channel : {&control_, &audio_}) {
    if (!*channel) continue;
    g_signal_handlers_disconnect_by_data(*channel, this);
    gst_object_unref(*channel);
    *channel = nullptr;
  }
  if (agent_) {
    g_signal_handlers_disconnect_by_data(agent_, this);
    g_object_unref(agent_);
    agent_ = nullptr;
  }
  if (pipeline_) {
    g_signal_handlers_disconnect_by_data(webrtc_, this);
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    webrtc_ = nullptr;
  }
}

void WebRtcPeer::onRtcp(GstBuffer* buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  std::vector<RtcpEvent> events;
  util::Status parsed = ParseRtcp(util::ByteView(map.data, map.size), events);
  gst_buffer_unmap(buffer, &map);
  traffic();
  if (!parsed) return;
  bool estimated = false;
  for (const auto& event : events) {
    if (event.kind == RtcpEvent::Kind::Estimate) {
      // One estimate covers every stream it names; the rate control is the session's.
      if (!estimated) options_.rate->OnREMB(event.bitrate);
      estimated = true;
      continue;
    }
    for (auto& slot : tracks_) {
      if (slot.track->SSRC() == event.ssrc) slot.track->OnFeedback(event);
    }
  }
}

void WebRtcPeer::onControlPiece(util::ByteView piece, bool text) {
  traffic();
  std::optional<util::Json> message;
  {
    std::lock_guard lock(assemblerMu_);
    message = (text ? textAssembler_ : dataAssembler_).Add(piece);
  }
  if (message && OnControl) OnControl(std::move(*message));
}

void WebRtcPeer::traffic() {
  std::lock_guard lock(linkMu_);
  report(watch_.OnTraffic(clock_.Now()));
}

void WebRtcPeer::report(std::optional<std::string> text) {
  if (!text) return;
  reports_.push_back(std::move(*text));
  linkChanged_.notify_all();
}

// Every link-state report leaves from this one thread, in the order the states were reached.
void WebRtcPeer::watchLink() {
  std::unique_lock lock(linkMu_);
  while (!stopWatch_) {
    linkChanged_.wait_for(lock, kWatchInterval, [&] { return stopWatch_ || !reports_.empty(); });
    if (stopWatch_) break;
    report(watch_.OnTick(clock_.Now()));
    std::deque<std::string> due;
    due.swap(reports_);
    bool quiet = watch_.Reported() == "disconnected";
    lock.unlock();
    if (quiet) {
      gate_.Run([&] {
        for (auto& slot : tracks_) slot.track->Probe();
      });
    }
    for (auto& text : due) {
      gate_.Run([&] {
        connected_.store(text == "connected");
        if (OnState) OnState(text);
      });
    }
    lock.lock();
  }
}

void WebRtcPeer::iceCandidateThunk(GstElement*, guint line, gchar* candidate, gpointer self) {
  auto* peer = static_cast<WebRtcPeer*>(self);
  if (!candidate || !*candidate) return;
  peer->gate_.Run([&] {
    std::string mid;
    {
      std::lock_guard lock(peer->midsMu_);
      if (line < peer->mids_.size()) mid = peer->mids_[line];
    }
    if (peer->OnLocalCandidate) {
      peer->OnLocalCandidate({{"candidate", candidate}, {"mid", mid}, {"line", line}});
    }
  });
}

void WebRtcPeer::iceStateThunk(GObject* webrtc, GParamSpec*, gpointer self) {
  auto* peer = static_cast<WebRtcPeer*>(self);
  GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "ice-connection-state", &state, nullptr);
  std::lock_guard lock(peer->linkMu_);
  peer->report(peer->watch_.OnIce(LinkStateText(IceStateName(state)), peer->clock_.Now()));
}

void WebRtcPeer::dtlsStateThunk(GObject* transport, GParamSpec*, gpointer self) {
  auto* peer = static_cast<WebRtcPeer*>(self);
  GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
  g_object_get(transport, "state", &state, nullptr);
  peer->gate_.Run([&] {
    std::lock_guard lock(peer->linkMu_);
    peer->report(peer->watch_.OnDtls(DtlsStateName(state), peer->clock_.Now()));
  });
}

void WebRtcPeer::elementAddedThunk(GstBin*, GstBin*, GstElement* element, gpointer self) {
  auto* peer = static_cast<WebRtcPeer*>(self);
  GstElementFactory* factory = gst_element_get_factory(element);
  const char* name = factory ? GST_OBJECT_NAME(factory) : "";
  // Safe only because a repeat is the same bytes under the same index (see kReplayWindow).
  if (g_strcmp0(name, "srtpenc") == 0) {
    g_object_set(element, "allow-repeat-tx", TRUE, "replay-window-size", kReplayWindow, nullptr);
  } else if (g_strcmp0(name, "nicesink") == 0 && peer->options_.dropEveryNth > 0) {
    GstPad* pad = gst_element_get_static_pad(element, "sink");
    gst_pad_add_probe(
        pad,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        wireProbeThunk, peer, nullptr);
    gst_object_unref(pad);
  }
}

bool WebRtcPeer::dropOnWire(GstBuffer* buffer) {
  return EncryptedVideo(buffer) &&
         (wirePackets_.fetch_add(1) + 1) % static_cast<std::uint64_t>(options_.dropEveryNth) == 0;
}

GstPadProbeReturn WebRtcPeer::wireProbeThunk(GstPad*, GstPadProbeInfo* info, gpointer self) {
  auto* peer = static_cast<WebRtcPeer*>(self);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    return peer->dropOnWire(GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_DROP
                                                             : GST_PAD_PROBE_OK;
  }
  GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
  GstBufferList* kept = gst_buffer_list_new_sized(gst_buffer_list_length(list));
  for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
    GstBuffer* buffer = gst_buffer_list_get(list, i);
    if (!peer->dropOnWire(buffer)) gst_buffer_list_add(kept, gst_buffer_ref(buffer));
  }
  gst_buffer_list_unref(list);
  GST_PAD_PROBE_INFO_DATA(info) = kept;
  return GST_PAD_PROBE_OK;
}

void WebRtcPeer::selectedPairThunk(NiceAgent*, guint, guint, NiceCandidate* local,
                                   NiceCandidate* remote, gpointer self) {
  auto* peer = static_cast<WebRtcPeer*>(self);
  std::string path = PathText(EndOf(local), EndOf(remote));
  std::lock_guard lock(peer->pathMu_);
  peer->path_ = path;
}

void WebRtcPeer::channelOpenThunk(GstWebRTCDataChannel* channel, gpointer self) {
  auto* peer = static_cast<WebRtcPeer*>(self);
  peer->gate_.Run([&] {
    if (channel == peer->audio_) {
      peer->audioOpen_.store(true);
      return;
    }
    peer->controlOpen_.store(true);
    if (peer->OnControlOpen) peer->OnControlOpen();
  });
}

void WebRtcPeer::channelCloseThunk(GstWebRTCDataChannel* channel, gpointer self) {
  auto* peer = static_cast<WebRtcPeer*>(self);
  (channel == peer->audio_ ? peer->audioOpen_ : peer->controlOpen_).store(false);
}

void WebRtcPeer::stringThunk(GstWebRTCDataChannel* channel, gchar* text, gpointer self) {
  auto* peer = static_cast<WebRtcPeer*>(self);
  peer->gate_.Run([&] {
    if (channel == peer->control_ && text) {
      peer->onControlPiece(util::AsBytes(text), true);
    } else {
      peer->traffic();
    }
  });
}

void WebRtcPeer::dataThunk(GstWebRTCDataChannel* channel, GBytes* data, gpointer self) {
  auto* peer = static_cast<WebRtcPeer*>(self);
  peer->gate_.Run([&] {
    if (channel == peer->control_ && data) {
      gsize size = 0;
      auto* bytes = static_cast<const std::uint8_t*>(g_bytes_get_data(data, &size));
      peer->onControlPiece(util::ByteView(bytes, size), false);
    } else {
      peer->traffic();
    }
  });
}

void WebRtcPeer::rtcpThunk(GObject*, GstBuffer* buffer, gpointer self) {
  auto* peer = static_cast<WebRtcPeer*>(self);
  peer->gate_.Run([&] { peer->onRtcp(buffer); });
}

GstBusSyncReply WebRtcPeer::busThunk(GstBus*, GstMessage* message, gpointer self) {
  auto* peer = static_cast<WebRtcPeer*>(self);
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    peer->options_.logf("host: WebRTC stack: %v", error ? error->message : "unknown error");
    if (error) g_error_free(error);
    // An error stops the pipeline's streaming for good: the link cannot carry media any more.
    peer->gate_.Run([&] {
      std::lock_guard lock(peer->linkMu_);
      peer->report(peer->watch_.OnStackError());
    });
  }
  // A dropped message is the handler's to free; kept, each would hold its source alive.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

}  // namespace

util::Result<std::unique_ptr<Peer>> NewPeer(PeerOptions options) {
  if (!options.rate) return util::Error{"A peer needs the session's rate control."};
  StartGStreamer();
  auto peer = std::make_unique<WebRtcPeer>(std::move(options));
  util::Status started = peer->Init();
  if (!started) return started.error();
  return std::unique_ptr<Peer>(std::move(peer));
}

void PreparePeers() { StartGStreamer(); }

}  // namespace wayfern::host
