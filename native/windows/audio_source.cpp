// Loopback capture of the default playback device through WASAPI, as 48 kHz stereo floats
// whatever the device's own mix format (Windows converts).
#include "windows/audio_source.h"

#include <ks.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>
#include <wrl/client.h>

#include <cstring>
#include <memory>
#include <new>

#include "portable/last_error.h"
#include "wf.h"
#include "windows/runtime.h"

using Microsoft::WRL::ComPtr;

struct WFAudio {
  ComPtr<IMMDeviceEnumerator> enumerator;
  ComPtr<IMMDevice> device;
  ComPtr<IAudioClient> client;
  ComPtr<IAudioCaptureClient> capture;
};

namespace {

constexpr DWORD kStreamFlags = AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                               AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
static_assert(kStreamFlags == 0x88020000);

WAVEFORMATEXTENSIBLE StereoFloat() {
  WAVEFORMATEXTENSIBLE format = {};
  format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  format.Format.nChannels = 2;
  format.Format.nSamplesPerSec = 48000;
  format.Format.nAvgBytesPerSec = 384000;
  format.Format.nBlockAlign = 8;
  format.Format.wBitsPerSample = 32;
  format.Format.cbSize = 22;
  format.Samples.wValidBitsPerSample = 32;
  format.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
  format.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  return format;
}

bool Failed(HRESULT result, const char* text) {
  if (SUCCEEDED(result)) return false;
  wf_set_error("%s (0x%08lx)", text, static_cast<unsigned long>(result));
  return true;
}

}  // namespace

namespace wf_windows {

WFAudio* AudioSourceReading(IAudioCaptureClient* capture) {
  auto* audio = new (std::nothrow) WFAudio;
  if (audio != nullptr) audio->capture = capture;
  return audio;
}

}  // namespace wf_windows

extern "C" WFAudio* wf_audio_open(void) {
  wf_windows::EnsureCom();
  std::unique_ptr<WFAudio> audio(new (std::nothrow) WFAudio);
  if (!audio) return nullptr;
  HRESULT result = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                    IID_PPV_ARGS(&audio->enumerator));
  if (SUCCEEDED(result)) {
    result = audio->enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &audio->device);
  }
  if (Failed(result, "this PC has no sound output")) return nullptr;
  result = audio->device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                   reinterpret_cast<void**>(audio->client.GetAddressOf()));
  if (Failed(result, "could not open the sound output")) return nullptr;
  WAVEFORMATEXTENSIBLE format = StereoFloat();
  result = audio->client->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, 2000000, 0,
                                     &format.Format, nullptr);
  if (SUCCEEDED(result)) result = audio->client->GetService(IID_PPV_ARGS(&audio->capture));
  if (SUCCEEDED(result)) result = audio->client->Start();
  if (Failed(result, "could not capture the PC's sound")) return nullptr;
  return audio.release();
}

extern "C" int32_t wf_audio_read(WFAudio* audio, float* buffer, int32_t capacity) {
  wf_windows::EnsureCom();
  int32_t total = 0;
  int empty_waits = 4;
  for (;;) {
    UINT32 packet = 0;
    if (Failed(audio->capture->GetNextPacketSize(&packet), "sound capture stopped")) return -1;
    if (packet == 0 || total + static_cast<int64_t>(packet) > capacity) {
      if (total > 0) return total;
      Sleep(5);
      if (--empty_waits == 0) return 0;
      continue;
    }
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    if (Failed(audio->capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr),
               "sound capture stopped")) {
      return -1;
    }
    auto* out = reinterpret_cast<uint8_t*>(buffer) + static_cast<size_t>(total) * 8;
    if (flags & AUDCLNT_BUFFERFLAGS_SILENT) {
      std::memset(out, 0, static_cast<size_t>(frames) * 8);
    } else {
      std::memcpy(out, data, static_cast<size_t>(frames) * 8);
    }
    audio->capture->ReleaseBuffer(frames);
    total += static_cast<int32_t>(frames);
  }
}

extern "C" void wf_audio_close(WFAudio* audio) {
  if (audio == nullptr) return;
  if (audio->client) audio->client->Stop();
  delete audio;
}
