/*
 * Stands in for a Media Foundation H.264 encoder that answers with fixed bytes instead of
 * encoding. RegisterFakeEncoder clears the log, stores the wanted behaviour and registers a class
 * factory for this process, through which the encoder search creates a FakeTransform. The
 * transform needs its output type before its input type and holds at most one picture between
 * ProcessInput and ProcessOutput; in asynchronous mode it also announces its needs as events. Log
 * and behaviour are globals without a lock, shared by the transforms and read by the tests through
 * FakeLog.
 */
#include "fake_encoder.h"

#include <codecapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>
#include <wrl/client.h>

#include <cstring>

#include "com_object.h"

using Microsoft::WRL::ComPtr;

namespace wf_test {

const std::vector<uint8_t> kFakeHeader = {0, 0, 0, 1, 0x67, 0x64, 0, 0x1f, 0, 0, 0, 1, 0x68, 0xee};
const std::vector<uint8_t> kFakeChangedHeader = {0,    0, 0, 1, 0x67, 0x4d, 0,
                                                 0x28, 0, 0, 0, 1,    0x68, 0xce};
const std::vector<uint8_t> kFakeIdr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
const std::vector<uint8_t> kFakePicture = {0, 0, 0, 1, 0x41, 0x9a, 0x02};

namespace {

// {8f1c3a52-6b0e-4d7e-9a41-1c2d3e4f5a6b}
const CLSID kFakeClsid = {
    0x8f1c3a52, 0x6b0e, 0x4d7e, {0x9a, 0x41, 0x1c, 0x2d, 0x3e, 0x4f, 0x5a, 0x6b}};

FakeEncoderLog log;
// late_once and stream_change are cleared when they take effect, so they work once per
// registration, not once per transform.
FakeEncoderBehaviour behaviour;

// Turns property ids into words so that tests can compare the settings as plain text. An unlisted
// property is logged as "other" and so still shows up in a comparison.
std::string CodecName(const GUID& property) {
  const struct {
    GUID guid;
    const char* name;
  } names[] = {
      {{STATIC_CODECAPI_AVEncCommonRateControlMode}, "rate control"},
      {{STATIC_CODECAPI_AVEncCommonMeanBitRate}, "mean bitrate"},
      {{STATIC_CODECAPI_AVLowLatencyMode}, "low latency"},
      {{STATIC_CODECAPI_AVEncMPVGOPSize}, "gop"},
      {{STATIC_CODECAPI_AVEncMPVDefaultBPictureCount}, "b pictures"},
      {{STATIC_CODECAPI_AVEncVideoForceKeyFrame}, "force key"},
  };
  for (const auto& n : names) {
    if (IsEqualGUID(n.guid, property)) return n.name;
  }
  return "other";
}

class FakeTransform : public ComObject<IMFTransform>,
                      public ICodecAPI,
                      public IMFMediaEventGenerator {
 public:
  FakeTransform() {
    // A null events_ marks synchronous mode from here on; the other methods test the pointer and
    // not the behaviour flag.
    if (behaviour.asynchronous) MFCreateEventQueue(&events_);
  }

  // IUnknown, for all three interfaces
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    // The ICodecAPI and event parts sit at other addresses inside the object than the IMFTransform
    // part, so each needs its own cast. The event interface is offered only when there is a queue
    // behind it.
    if (IsEqualIID(iid, IID_ICodecAPI)) {
      *out = static_cast<ICodecAPI*>(this);
    } else if (IsEqualIID(iid, IID_IMFMediaEventGenerator) && events_) {
      *out = static_cast<IMFMediaEventGenerator*>(this);
    } else {
      return Answer(iid, IID_IMFTransform, out);
    }
    AddRef();
    return S_OK;
  }
  // The three bases each declare AddRef and Release. These overrides serve them all and lead to
  // the one counter in ComObject, so the object lives until the last reference through whichever
  // interface is gone.
  STDMETHODIMP_(ULONG) AddRef() override { return ComObject::AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return ComObject::Release(); }

  // IMFTransform
  STDMETHODIMP GetStreamLimits(DWORD* a, DWORD* b, DWORD* c, DWORD* d) override {
    *a = *b = *c = *d = 1;
    return S_OK;
  }
  STDMETHODIMP GetStreamCount(DWORD* inputs, DWORD* outputs) override {
    *inputs = *outputs = 1;
    return S_OK;
  }
  STDMETHODIMP GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO* info) override {
    *info = {};
    return S_OK;
  }
  STDMETHODIMP GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO* info) override {
    *info = {};
    // Enough for the longest canned picture. The flags stay zero, which tells the caller to bring
    // its own output sample; ProcessOutput rejects a null one.
    info->cbSize = 1024;
    return S_OK;
  }
  STDMETHODIMP GetAttributes(IMFAttributes** attributes) override {
    // Made on the first request and then shared, so an unlock the caller writes here is what
    // ProcessMessage reads later.
    if (!attributes_) {
      MFCreateAttributes(&attributes_, 4);
      if (events_) attributes_->SetUINT32(MF_TRANSFORM_ASYNC, 1);
    }
    *attributes = attributes_.Get();
    attributes_->AddRef();
    return S_OK;
  }
  STDMETHODIMP GetInputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  STDMETHODIMP GetOutputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
  STDMETHODIMP DeleteInputStream(DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP GetInputAvailableType(DWORD, DWORD, IMFMediaType**) override {
    // Offers no input types, so the caller has to build the NV12 type itself.
    return MF_E_NO_MORE_TYPES;
  }
  // After a stream change the one available type carries the second header.
  STDMETHODIMP GetOutputAvailableType(DWORD, DWORD index, IMFMediaType** type) override {
    // Nothing to offer until an output type was accepted, since the offered type is a copy of that
    // one with only the header replaced.
    if (index != 0 || !output_type_) return MF_E_NO_MORE_TYPES;
    MFCreateMediaType(type);
    output_type_->CopyAllItems(*type);
    (*type)->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, kFakeChangedHeader.data(),
                     static_cast<UINT32>(kFakeChangedHeader.size()));
    return S_OK;
  }
  STDMETHODIMP SetInputType(DWORD, IMFMediaType* type, DWORD) override {
    GUID subtype = {};
    type->GetGUID(MF_MT_SUBTYPE, &subtype);
    // Refuses input until the output type is set, which enforces the order in which the caller
    // must configure the transform.
    if (!IsEqualGUID(subtype, MFVideoFormat_NV12) || !output_type_) return MF_E_INVALIDMEDIATYPE;
    // The logged size is also working state: ProcessInput uses it to work out how many bytes a
    // picture has.
    MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &log.width, &log.height);
    input_type_ = type;
    return S_OK;
  }
  STDMETHODIMP SetOutputType(DWORD, IMFMediaType* type, DWORD) override {
    const UINT32 profile = MFGetAttributeUINT32(type, MF_MT_MPEG2_PROFILE, 0);
    // Logged before the refusal, so a rejected High still appears, as in the list 100, 77.
    log.profiles_offered.push_back(profile);
    if (behaviour.refuse_high_profile && profile == 100) return MF_E_INVALIDMEDIATYPE;
    // Stores a copy, so later changes to the caller's type object do not reach the transform.
    MFCreateMediaType(&output_type_);
    type->CopyAllItems(output_type_.Get());
    UINT32 size = 0;
    // A type that already has a header keeps it. That is how the changed header survives when the
    // caller sets the type it got from GetOutputAvailableType; a type built from scratch gets the
    // first header.
    if (FAILED(type->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size))) {
      output_type_->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, kFakeHeader.data(),
                            static_cast<UINT32>(kFakeHeader.size()));
    }
    return S_OK;
  }
  STDMETHODIMP GetInputCurrentType(DWORD, IMFMediaType** type) override {
    if (!input_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    *type = input_type_.Get();
    (*type)->AddRef();
    return S_OK;
  }
  STDMETHODIMP GetOutputCurrentType(DWORD, IMFMediaType** type) override {
    if (!output_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    *type = output_type_.Get();
    (*type)->AddRef();
    return S_OK;
  }
  STDMETHODIMP GetInputStatus(DWORD, DWORD* flags) override {
    *flags = pending_ ? 0 : MFT_INPUT_STATUS_ACCEPT_DATA;
    return S_OK;
  }
  STDMETHODIMP GetOutputStatus(DWORD* flags) override {
    *flags = pending_ ? MFT_OUTPUT_STATUS_SAMPLE_READY : 0;
    return S_OK;
  }
  STDMETHODIMP SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
  STDMETHODIMP ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }
  STDMETHODIMP ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR) override {
    if (message == MFT_MESSAGE_NOTIFY_START_OF_STREAM && events_) {
      // Looked up only at this moment, so an unlock set afterwards would not be logged.
      log.unlocked = MFGetAttributeUINT32(attributes_.Get(), MF_TRANSFORM_ASYNC_UNLOCK, 0) != 0;
      // The first request for input. Later ones follow an accepted picture, so with starve a
      // caller that waits to be asked waits in vain.
      if (!behaviour.starve) Queue(METransformNeedInput);
    }
    return S_OK;
  }
  STDMETHODIMP ProcessInput(DWORD, IMFSample* sample, DWORD) override {
    // Only one picture fits; the caller has to fetch the output before it feeds the next one.
    if (pending_) return MF_E_NOTACCEPTING;
    LONGLONG time = 0, duration = 0;
    sample->GetSampleTime(&time);
    sample->GetSampleDuration(&duration);
    log.sample_times.push_back(time);
    log.sample_durations.push_back(duration);
    ComPtr<IMFMediaBuffer> buffer;
    BYTE* data = nullptr;
    if (SUCCEEDED(sample->ConvertToContiguousBuffer(&buffer)) &&
        SUCCEEDED(buffer->Lock(&data, nullptr, nullptr))) {
      log.first_luma.push_back(data[0]);
      // An NV12 picture has a full luma plane and half as many chroma bytes: 64 * 48 * 3 / 2 =
      // 4608.
      log.last_picture.assign(data, data + log.width * log.height * 3 / 2);
      buffer->Unlock();
    }
    // Keeps a key request that SetValue made earlier and adds the first picture, which is a key
    // without being asked for.
    key_ = key_ || first_;
    first_ = false;
    pending_ = true;
    if (events_) {
      // Output is announced before the next request for input, so a caller that follows the events
      // in order empties the transform first and is not turned away by ProcessInput.
      Queue(METransformHaveOutput);
      Queue(METransformNeedInput);
    }
    return S_OK;
  }
  STDMETHODIMP ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* out,
                             DWORD* status) override {
    *status = 0;
    if (!pending_) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    if (count != 1 || out->pSample == nullptr) return E_INVALIDARG;
    // pending_ stays true here and in the stream change below, so the picture is only delayed and
    // comes out on a later call.
    if (behaviour.late_once) {
      behaviour.late_once = false;
      return MF_E_TRANSFORM_NEED_MORE_INPUT;
    }
    if (behaviour.stream_change) {
      behaviour.stream_change = false;
      return MF_E_TRANSFORM_STREAM_CHANGE;
    }
    const std::vector<uint8_t>& bytes = key_ ? kFakeIdr : kFakePicture;
    ComPtr<IMFMediaBuffer> buffer;
    BYTE* data = nullptr;
    out->pSample->GetBufferByIndex(0, &buffer);
    buffer->Lock(&data, nullptr, nullptr);
    std::memcpy(data, bytes.data(), bytes.size());
    buffer->Unlock();
    // The caller's buffer may be far larger than the 7 or 8 bytes written; this length tells it
    // how many are valid.
    buffer->SetCurrentLength(static_cast<DWORD>(bytes.size()));
    // Marks key pictures in the way Media Foundation encoders do, so the caller need not parse the
    // bytes.
    out->pSample->SetUINT32(MFSampleExtension_CleanPoint, key_ ? 1 : 0);
    pending_ = false;
    // Cleared only after delivery, so one request yields one key picture.
    key_ = false;
    return S_OK;
  }

  // ICodecAPI
  STDMETHODIMP IsSupported(const GUID*) override { return S_OK; }
  STDMETHODIMP IsModifiable(const GUID*) override { return S_OK; }
  STDMETHODIMP GetParameterRange(const GUID*, VARIANT*, VARIANT*, VARIANT*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP GetParameterValues(const GUID*, VARIANT**, ULONG*) override { return E_NOTIMPL; }
  STDMETHODIMP GetDefaultValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
  STDMETHODIMP SetValue(const GUID* property, VARIANT* value) override {
    const std::string name = CodecName(*property);
    const long number =
        value->vt == VT_BOOL ? (value->boolVal ? 1 : 0) : static_cast<long>(value->ulVal);
    log.codec_values.push_back(name + "=" + std::to_string(number));
    // Takes effect on the next picture delivered, whatever the value passed.
    if (name == "force key") key_ = true;
    return S_OK;
  }
  STDMETHODIMP RegisterForEvent(const GUID*, LONG_PTR) override { return E_NOTIMPL; }
  STDMETHODIMP UnregisterForEvent(const GUID*) override { return E_NOTIMPL; }
  STDMETHODIMP SetAllDefaults() override { return E_NOTIMPL; }
  STDMETHODIMP SetValueWithNotify(const GUID*, VARIANT*, GUID**, ULONG*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP SetAllDefaultsWithNotify(GUID**, ULONG*) override { return E_NOTIMPL; }
  STDMETHODIMP GetAllSettings(IStream*) override { return E_NOTIMPL; }
  STDMETHODIMP SetAllSettings(IStream*) override { return E_NOTIMPL; }
  STDMETHODIMP SetAllSettingsWithNotify(IStream*, GUID**, ULONG*) override { return E_NOTIMPL; }

  // IMFMediaEventGenerator
  STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** event) override {
    return events_->GetEvent(flags, event);
  }
  STDMETHODIMP BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override {
    return events_->BeginGetEvent(callback, state);
  }
  STDMETHODIMP EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override {
    return events_->EndGetEvent(result, event);
  }
  STDMETHODIMP QueueEvent(MediaEventType type, REFGUID extended, HRESULT status,
                          const PROPVARIANT* value) override {
    return events_->QueueEventParamVar(type, extended, status, value);
  }

 private:
  void Queue(MediaEventType type) { events_->QueueEventParamVar(type, GUID_NULL, S_OK, nullptr); }

  ComPtr<IMFMediaEventQueue> events_;  // asynchronous mode only
  ComPtr<IMFAttributes> attributes_;
  ComPtr<IMFMediaType> input_type_, output_type_;
  bool pending_ = false;  // a picture waits to come out
  bool key_ = false, first_ = true;
};

class Factory : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The factory is a static object, so its counts are fixed numbers and releasing it does not
  // delete anything.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* transform = new FakeTransform;
    const HRESULT result = transform->QueryInterface(iid, out);
    // The new transform starts with one reference and the query adds the caller's. Dropping the
    // first leaves the caller as sole owner or, if the query failed, deletes the object.
    transform->Release();
    return result;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
} factory;

// Nonzero once the class object is registered, which keeps later registrations from repeating that
// step.
DWORD cookie = 0;

}  // namespace

void RegisterFakeEncoder(const wchar_t* name, FakeEncoderBehaviour wanted) {
  log = FakeEncoderLog{};
  behaviour = wanted;
  // Hardware and starving encoders are driven by events, so either wish switches asynchronous mode
  // on even if the test did not ask for it.
  behaviour.asynchronous = wanted.asynchronous || wanted.hardware || wanted.starve;
  MFStartup(MF_VERSION, MFSTARTUP_LITE);
  if (cookie == 0) {
    CoRegisterClassObject(kFakeClsid, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  }
  const MFT_REGISTER_TYPE_INFO input = {MFMediaType_Video, MFVideoFormat_NV12};
  const MFT_REGISTER_TYPE_INFO output = {MFMediaType_Video, MFVideoFormat_H264};
  // Decides in which search the encoder turns up: hardware gets both the hardware and the
  // asynchronous flag, starve alone only the asynchronous one, and the default is synchronous.
  const UINT32 flags = wanted.hardware          ? MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_ASYNCMFT
                       : behaviour.asynchronous ? MFT_ENUM_FLAG_ASYNCMFT
                                                : MFT_ENUM_FLAG_SYNCMFT;
  MFTRegisterLocalByCLSID(kFakeClsid, MFT_CATEGORY_VIDEO_ENCODER, name, flags, 1, &input, 1,
                          &output);
}

// Takes back only the transform's registration; the class object and its cookie stay for the next
// RegisterFakeEncoder. The log is left as it was.
void UnregisterFakeEncoder() { MFTUnregisterLocalByCLSID(kFakeClsid); }

FakeEncoderLog& FakeLog() { return log; }

}  // namespace wf_test
