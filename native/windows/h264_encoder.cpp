#include "windows/h264_encoder.h"

#include <mfapi.h>
#include <mferror.h>

#include <algorithm>
#include <cstring>

#include "portable/last_error.h"
#include "windows/runtime.h"
#include "windows/text.h"

namespace wf_windows {
namespace {

// Codec properties, from the SDK's values (its named GUIDs need __uuidof of undeclared types).
const GUID kRateControlMode = {STATIC_CODECAPI_AVEncCommonRateControlMode};
const GUID kMeanBitRate = {STATIC_CODECAPI_AVEncCommonMeanBitRate};
const GUID kLowLatencyMode = {STATIC_CODECAPI_AVLowLatencyMode};
const GUID kGopSize = {STATIC_CODECAPI_AVEncMPVGOPSize};
const GUID kBPictureCount = {STATIC_CODECAPI_AVEncMPVDefaultBPictureCount};
const GUID kForceKeyFrame = {STATIC_CODECAPI_AVEncVideoForceKeyFrame};

constexpr UINT32 kProfileHigh = 100, kProfileMain = 77;

VARIANT Unsigned(UINT32 value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = value;
  return v;
}

// The attributes both media types share.
bool DescribePicture(IMFMediaType* type, const GUID& subtype, int width, int height,
                     int frame_rate) {
  return SUCCEEDED(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video)) &&
         SUCCEEDED(type->SetGUID(MF_MT_SUBTYPE, subtype)) &&
         SUCCEEDED(MFSetAttributeSize(type, MF_MT_FRAME_SIZE, static_cast<UINT32>(width),
                                      static_cast<UINT32>(height))) &&
         SUCCEEDED(
             MFSetAttributeRatio(type, MF_MT_FRAME_RATE, static_cast<UINT32>(frame_rate), 1)) &&
         SUCCEEDED(MFSetAttributeRatio(type, MF_MT_PIXEL_ASPECT_RATIO, 1, 1)) &&
         SUCCEEDED(type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive)) &&
         SUCCEEDED(type->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235)) &&
         SUCCEEDED(type->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT709));
}

bool StartMediaFoundation() {
  static bool started = false;  // never shut down; a failed start is tried again next time
  if (!started) started = SUCCEEDED(MFStartup(MF_VERSION, MFSTARTUP_LITE));
  if (!started) {
    wf_set_error("Media Foundation is missing (Windows N edition needs the Media Feature Pack)");
  }
  return started;
}

}  // namespace

bool H264Encoder::Open(int width, int height, int frame_rate, int bitrate, bool software_only) {
  width_ = width;
  height_ = height;
  frame_rate_ = frame_rate > 0 ? frame_rate : 30;
  if (!StartMediaFoundation()) return false;
  const MFT_REGISTER_TYPE_INFO input = {MFMediaType_Video, MFVideoFormat_NV12};
  const MFT_REGISTER_TYPE_INFO output = {MFMediaType_Video, MFVideoFormat_H264};
  for (int pass = software_only ? 1 : 0; pass < 2; ++pass) {
    const bool hardware = pass == 0;
    // Transforms registered by this process count too: the agent registers none, its tests
    // register a stand-in encoder.
    const UINT32 flags =
        (hardware ? MFT_ENUM_FLAG_HARDWARE : MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_ASYNCMFT) |
        MFT_ENUM_FLAG_SORTANDFILTER | MFT_ENUM_FLAG_LOCALMFT;
    IMFActivate** candidates = nullptr;
    UINT32 count = 0;
    if (FAILED(
            MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, flags, &input, &output, &candidates, &count))) {
      continue;
    }
    bool started = false;
    for (UINT32 i = 0; i < count; ++i) {
      if (!started) started = Activate(candidates[i], hardware, bitrate);
      candidates[i]->Release();
    }
    CoTaskMemFree(candidates);
    if (started) return true;
  }
  wf_set_error("no H.264 encoder on this PC would start at %dx%d", width, height);
  return false;
}

bool H264Encoder::Activate(IMFActivate* candidate, bool hardware, int bitrate) {
  Close();
  if (FAILED(candidate->ActivateObject(IID_PPV_ARGS(&transform_)))) return false;
  wchar_t* friendly = nullptr;
  UINT32 length = 0;
  if (SUCCEEDED(candidate->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &friendly, &length))) {
    name_ = Utf8(friendly);
    CoTaskMemFree(friendly);
  } else {
    name_.clear();
  }
  if (name_.empty()) name_ = "H.264 encoder";
  name_ += hardware ? " (hardware)" : " (software)";

  Com<IMFAttributes> attributes;
  if (SUCCEEDED(transform_->GetAttributes(&attributes)) && attributes) {
    UINT32 async = 0;
    if (SUCCEEDED(attributes->GetUINT32(MF_TRANSFORM_ASYNC, &async)) && async != 0) {
      async_ = true;
      attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1);
    }
    attributes->SetUINT32(MF_LOW_LATENCY, 1);
  }
  if (Configure(bitrate)) return true;
  Close();
  return false;
}

bool H264Encoder::Configure(int bitrate) {
  DWORD inputs = 0, outputs = 0;
  if (SUCCEEDED(transform_->GetStreamCount(&inputs, &outputs)) && inputs == 1 && outputs == 1 &&
      FAILED(transform_->GetStreamIDs(1, &input_id_, 1, &output_id_))) {
    input_id_ = output_id_ = 0;
  }
  Com<IMFMediaType> output;
  if (FAILED(MFCreateMediaType(&output)) ||
      !DescribePicture(output.Get(), MFVideoFormat_H264, width_, height_, frame_rate_) ||
      FAILED(output->SetUINT32(MF_MT_AVG_BITRATE, static_cast<UINT32>(bitrate))) ||
      FAILED(output->SetUINT32(MF_MT_MPEG2_PROFILE, kProfileHigh))) {
    return false;
  }
  if (FAILED(transform_->SetOutputType(output_id_, output.Get(), 0))) {
    output->SetUINT32(MF_MT_MPEG2_PROFILE, kProfileMain);
    if (FAILED(transform_->SetOutputType(output_id_, output.Get(), 0))) return false;
  }
  Com<IMFMediaType> input;
  if (FAILED(MFCreateMediaType(&input)) ||
      !DescribePicture(input.Get(), MFVideoFormat_NV12, width_, height_, frame_rate_) ||
      FAILED(transform_->SetInputType(input_id_, input.Get(), 0))) {
    return false;
  }
  // mingw declares no __uuidof for ICodecAPI, so the interface is asked for by its IID.
  if (SUCCEEDED(transform_->QueryInterface(IID_ICodecAPI, &codec_))) {
    SetCodecValue(kRateControlMode, Unsigned(eAVEncCommonRateControlMode_CBR));
    SetCodecValue(kMeanBitRate, Unsigned(static_cast<UINT32>(bitrate)));
    VARIANT on;
    VariantInit(&on);
    on.vt = VT_BOOL;
    on.boolVal = VARIANT_TRUE;
    SetCodecValue(kLowLatencyMode, on);
    SetCodecValue(kGopSize, Unsigned(static_cast<UINT32>(frame_rate_) * 3600));  // hourly
    SetCodecValue(kBPictureCount, Unsigned(0));
  }
  MFT_OUTPUT_STREAM_INFO info = {};
  if (SUCCEEDED(transform_->GetOutputStreamInfo(output_id_, &info))) {
    output_size_ = info.cbSize;
    provides_samples_ = (info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES |
                                         MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) != 0;
  }
  output_size_ = std::max<UINT32>(output_size_, static_cast<UINT32>(width_ * height_));
  if (async_ && FAILED(transform_.As(&events_))) return false;
  if (FAILED(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0))) return false;
  transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
  ReadHeader();
  return true;
}

void H264Encoder::SetCodecValue(const GUID& property, VARIANT value) {
  codec_->SetValue(&property, &value);
}

void H264Encoder::ReadHeader() {
  Com<IMFMediaType> type;
  UINT32 size = 0;
  if (FAILED(transform_->GetOutputCurrentType(output_id_, &type)) ||
      FAILED(type->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size)) || size < 1 || size > 4096) {
    return;
  }
  header_.resize(size);
  if (FAILED(type->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, header_.data(), size, nullptr))) {
    header_.clear();
  }
}

int H264Encoder::Encode(const uint8_t* nv12, bool key_frame) {
  key_ = false;
  got_output_ = false;
  const DWORD bytes = static_cast<DWORD>(width_) * static_cast<DWORD>(height_) * 3 / 2;
  Com<IMFSample> sample;
  Com<IMFMediaBuffer> buffer;
  BYTE* data = nullptr;
  if (FAILED(MFCreateSample(&sample)) || FAILED(MFCreateMemoryBuffer(bytes, &buffer)) ||
      FAILED(buffer->Lock(&data, nullptr, nullptr))) {
    wf_set_error("the video encoder refused a picture (0x%08lx)",
                 static_cast<unsigned long>(E_OUTOFMEMORY));
    return -1;
  }
  std::memcpy(data, nv12, bytes);
  buffer->Unlock();
  buffer->SetCurrentLength(bytes);
  sample->AddBuffer(buffer.Get());
  // Time stamps count pictures, not wall-clock time.
  const LONGLONG duration = 10000000 / frame_rate_;
  sample->SetSampleTime(sample_time_);
  sample->SetSampleDuration(duration);
  sample_time_ += duration;
  if (key_frame && codec_) SetCodecValue(kForceKeyFrame, Unsigned(1));

  if (async_) {
    Pump(0);
    const double wait_start = NowMs();
    while (need_input_ == 0) {
      if (NowMs() - wait_start >= 500) {
        wf_set_error("the video encoder stopped taking pictures");
        return -1;
      }
      Pump(5);
    }
    const HRESULT result = transform_->ProcessInput(input_id_, sample.Get(), 0);
    if (FAILED(result)) {
      wf_set_error("the video encoder refused a picture (0x%08lx)",
                   static_cast<unsigned long>(result));
      return -1;
    }
    --need_input_;
    const double input_time = NowMs();
    while (!got_output_ && NowMs() - input_time < 60) Pump(2);
    return got_output_ ? 1 : 0;
  }
  HRESULT result = transform_->ProcessInput(input_id_, sample.Get(), 0);
  if (result == MF_E_NOTACCEPTING) {
    while (Collect()) {
    }
    result = transform_->ProcessInput(input_id_, sample.Get(), 0);
  }
  if (FAILED(result)) {
    wf_set_error("the video encoder refused a picture (0x%08lx)",
                 static_cast<unsigned long>(result));
    return -1;
  }
  // What the drain collected is an earlier picture's access unit; this picture's comes out with
  // the next call instead of being appended to it as if both were one picture.
  if (!got_output_) Collect();
  return got_output_ ? 1 : 0;
}

void H264Encoder::Pump(double ms) {
  double deadline = NowMs() + ms;
  for (;;) {
    Com<IMFMediaEvent> event;
    const HRESULT result = events_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event);
    if (result == MF_E_NO_EVENTS_AVAILABLE) {
      if (NowMs() >= deadline) return;
      Sleep(1);
      continue;
    }
    if (FAILED(result)) return;
    MediaEventType type = MEUnknown;
    event->GetType(&type);
    if (type == METransformNeedInput) {
      ++need_input_;
    } else if (type == METransformHaveOutput) {
      Collect();
    }
    if (ms > 0 && (got_output_ || need_input_ > 0)) deadline = 0;
  }
}

bool H264Encoder::Collect() {
  Com<IMFSample> ours;
  if (!provides_samples_) {
    Com<IMFMediaBuffer> buffer;
    if (FAILED(MFCreateSample(&ours)) || FAILED(MFCreateMemoryBuffer(output_size_, &buffer))) {
      return false;
    }
    ours->AddBuffer(buffer.Get());
  }
  MFT_OUTPUT_DATA_BUFFER out = {};
  out.dwStreamID = output_id_;
  out.pSample = ours.Get();
  DWORD status = 0;
  const HRESULT result = transform_->ProcessOutput(0, 1, &out, &status);
  if (out.pEvents != nullptr) out.pEvents->Release();
  Com<IMFSample> sample = ours;
  if (provides_samples_ && out.pSample != nullptr) sample.Attach(out.pSample);
  if (result == MF_E_TRANSFORM_STREAM_CHANGE) {
    Com<IMFMediaType> type;
    if (SUCCEEDED(transform_->GetOutputAvailableType(output_id_, 0, &type))) {
      transform_->SetOutputType(output_id_, type.Get(), 0);
    }
    ReadHeader();
    return false;
  }
  if (FAILED(result) || !sample) return false;
  Com<IMFMediaBuffer> contiguous;
  BYTE* data = nullptr;
  DWORD length = 0;
  if (FAILED(sample->ConvertToContiguousBuffer(&contiguous)) ||
      FAILED(contiguous->Lock(&data, nullptr, &length))) {
    return false;
  }
  if (!got_output_) output_.clear();
  output_.insert(output_.end(), data, data + length);
  contiguous->Unlock();
  if (!(got_output_ && key_))
    key_ = MFGetAttributeUINT32(sample.Get(), MFSampleExtension_CleanPoint, 0) != 0;
  got_output_ = true;
  if (header_.empty()) ReadHeader();
  return true;
}

void H264Encoder::SetBitrate(int bitrate) {
  if (codec_) SetCodecValue(kMeanBitRate, Unsigned(static_cast<UINT32>(bitrate)));
}

void H264Encoder::Close() {
  if (transform_) {
    transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
    transform_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
    Com<IMFShutdown> shutdown;
    if (SUCCEEDED(transform_.As(&shutdown))) shutdown->Shutdown();
  }
  codec_.Reset();
  events_.Reset();
  transform_.Reset();
  async_ = false;
  provides_samples_ = false;
  input_id_ = output_id_ = 0;
  need_input_ = 0;
  header_.clear();
}

}  // namespace wf_windows
